// What the monitor listeners compute from the device's samples, apart from the device and the
// clock: memory amounts and disk rates, the process table joined to sampled rows, the GPU records,
// the network sums of one second, the energy records and the frame statistics of the
// core-profile session. Each listener's worker feeds these; tests feed them directly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "plist/archive.h"

namespace tovrax::monitor {

using HostTime = std::chrono::system_clock::time_point;

// ---- values

// A device value as JSON: numbers, texts, lists and dictionaries as they are; anything else as
// its text.
Json archiveToJson(const plist::ArchiveValue& v);
// A non-negative process id from any integer, a non-negative float (truncated) or a decimal text.
std::optional<uint64_t> parseIntValue(const Json& v);

// ---- memory and disk

int64_t pageRule(int64_t v);
int64_t pagesOrBytesRule(int64_t v);
int64_t byteRule(int64_t v);

using Counters = std::map<std::string, int64_t>;

// The disk counters' per-second rates over the span from the newest point at least 3 s old.
class RateTracker {
 public:
  std::pair<int64_t, int64_t> update(TimePoint tick, const Counters& counters);

 private:
  struct Point {
    TimePoint t;
    int64_t read, write;
  };
  std::vector<Point> history_;
};

struct CpuRecord {
  double total = 0, user = 0, system = 0, nice = 0;
  Json perCpu = Json::array();
};

Json buildMemInfo(int64_t unixSeconds, const Counters& c);
Json buildSystemSample(int64_t unixSeconds, const CpuRecord& cpu, const Counters& counters, const Json& rows,
                       int64_t readRate, int64_t writeRate);
// The recorded form: process rows cut to the pid and the non-zero attributes the page reads.
Json normalizeSysmonProcessTable(const Json& sample);
// The process rows kept for the record file's header (pid, name, app fields); none without rows.
std::optional<std::vector<Json>> collectProcessRows(const Json& sample);

// ---- the process table

using ProcRow = std::array<std::string, 6>;  // the fields of protocol::kProcRowFields
using ProcessTable = std::map<uint64_t, ProcRow>;

// The table of an app-mapped process list (rows with "Pid"); rows without a valid pid are left out.
ProcessTable processTableOf(const Json& mapped);
// Rows under a pid the table does not know take the entry of an app of the same process name,
// when only one app has that name. The table grows in place.
void adoptNewPids(ProcessTable& table, const Json& rows);
// True when a row has a valid pid that the table lacks.
bool hasUnknownPid(const ProcessTable& table, const Json& rows);
// Copies of the rows, each joined with the non-empty fields of its table entry.
Json mergeProcessRows(const Json& rows, const ProcessTable* table);

// ---- GPU

// Whom the GPU monitor samples: one process (its pid) or the whole device (none); an error for an
// empty list.
Result<std::optional<uint64_t>> gpuTarget(const std::vector<int64_t>& pids);

struct GpuValues {
  int64_t device = 0, renderer = 0, tiler = 0, fps = 0;
};
Json buildGpuSample(int64_t unixSeconds, const GpuValues& v);

// ---- network

// The traffic of the connections during one second. Connections announced in the first 3 s
// existed before monitoring began: their traffic before the first update is not counted.
class NetworkTraffic {
 public:
  explicit NetworkTraffic(TimePoint start) : start_(start) {}
  void onConnection(uint64_t serial, TimePoint now);
  void onUpdate(uint64_t serial, uint64_t rxBytes, uint64_t txBytes, uint64_t rxPackets, uint64_t txPackets);
  // The second's sums as a sample; the sums start again from 0.
  Json takeSample(int64_t unixSeconds);

 private:
  struct Counts {
    uint64_t rxBytes = 0, txBytes = 0, rxPackets = 0, txPackets = 0;
  };
  TimePoint start_;
  std::set<uint64_t> newConnections_;
  std::map<uint64_t, Counts> last_;
  Counts sums_;
};

// ---- energy

// The pids of an energy reply's keys ("123" or "uint64{123}"); keys that do not parse are skipped.
std::vector<uint64_t> parseUintValue(const std::vector<std::string>& keys);

// The device's energy service, as the source choice uses it.
struct EnergySampler {
  virtual ~EnergySampler() = default;
  virtual Status start(const std::vector<uint64_t>& pids) = 0;
  virtual Status stop(const std::vector<uint64_t>& pids) = 0;
  // The keys of one sample's reply.
  virtual Result<std::vector<std::string>> sampleKeys(const std::vector<uint64_t>& pids) = 0;
};
struct EnergySource {
  bool direct = false;
  std::vector<uint64_t> pids;  // sampled from now on
};
// One sample decides: no data for the pids means the system monitor is used instead. When several
// pids were asked and the reply names one, each of the two single pids is tried in turn; when both
// fail, every pid is sampled again directly.
EnergySource chooseEnergySource(EnergySampler& sampler, std::vector<uint64_t> pids);

// Energy derived from the system monitor's process rows.
class DerivedEnergy {
 public:
  explicit DerivedEnergy(std::vector<uint64_t> pids) : pids_(pids.begin(), pids.end()) {}
  // The per-process members of an energy record, or none when no asked process is in the rows.
  std::optional<Json> build(const Json& rows, TimePoint now);

 private:
  struct Last {
    TimePoint t;
    double value;
  };
  std::set<uint64_t> pids_;
  std::map<uint64_t, Last> last_;
};

// ---- frame statistics

struct FrameStats {
  using Emit = std::function<void(Json)>;

  explicit FrameStats(int64_t startSecond) : startSecond(startSecond) {}
  void addEvent(uint64_t ticks, bool isFrame, HostTime now, const Emit& emit);
  void flush(const Emit& emit);

  int64_t startSecond;
  bool anchored = false;
  uint64_t anchorTicks = 0;
  HostTime anchorTime{};
  int64_t windowSecond = 0;
  bool firstWindowPassed = false;
  uint64_t lastFrameTicks = 0;
  std::array<double, 3> lastFrameTimes{};  // newest first, ns
  int frames = 0, janks = 0, bigJanks = 0;
  double jankTime = 0, frameTime = 0;

 private:
  void anchor(uint64_t ticks, HostTime now);
};

bool isFrameEvent(uint32_t debugId);
// Each whole 64-byte record of a trace buffer: its time stamp and debug id.
void forEachTraceRecord(const Bytes& buffer, const std::function<void(uint64_t ticks, uint32_t debugId)>& f);

// ---- screenshots

inline constexpr std::chrono::milliseconds kMinScreenshotInterval{200};
std::chrono::milliseconds screenshotInterval(int64_t requestedMs);
// The pause before the next shot: the interval less the time the last shot took, none when that
// is all spent.
Duration screenshotWait(std::chrono::milliseconds interval, Duration spent);

}  // namespace tovrax::monitor
