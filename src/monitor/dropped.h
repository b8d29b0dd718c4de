// Re-opening a record file dropped into the window: it is read token by token, system records are
// slimmed to what the charts draw and to the picked processes, each kind is capped at 60,000
// records and the largest kinds are thinned until the view fits 64 MiB of JSON; the view is
// written as a copy the page fetches.
//
// A record file may be 4 GiB large, so it is read twice as a stream: the first pass counts each
// kind's records, the second keeps only the records the even-step thinning will show, as compact
// text. Numbers keep their exact digits throughout.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace tovrax::monitor {

inline constexpr int64_t kMaxDropFileSize = int64_t(4) << 30;  // a file of exactly this size is read
inline constexpr int64_t kViewSizeBudget = int64_t(64) << 20;
inline constexpr size_t kMaxViewPoints = 60000;
inline constexpr size_t kMinShrinkPoints = 3000;
inline constexpr int kSizePasses = 3;
// Header members are held whole; a header larger than this is refused.
inline constexpr int64_t kMaxHeaderBytes = int64_t(256) << 20;

// Names in a system record (as the system listener writes them).
inline constexpr std::string_view kSystemTimeMember = "timestamp";
inline constexpr std::string_view kSystemProcessesMember = "processes";
// What the view keeps of a system record's sub-objects.
struct SlimEntry {
  std::string_view member;
  std::array<std::string_view, 10> fields;  // empty entries end the list
};
inline constexpr std::array<SlimEntry, 3> kSlimTable = {{
    {"sysCPUInfo", {"timeStamp", "totalLoad"}},
    {"sysMemInfo",
     {"timeStamp", "physMemSize", "freeMemory", "usedMemory", "cachedFiles", "swapUsed", "appMemory", "wiredMemory",
      "compressed"}},
    {"sysDiskInfo", {"timeStamp", "dataRead", "dataWritten", "readOps", "writeOps"}},
}};
// Members kept of a process in a system record (those the system listener records, the static
// table's pidKeys), and of an entry of the top-level process list.
inline constexpr std::array<std::string_view, 6> kProcessEntryKeys = {"pid", "Pid", "cpuUsage", "physFootprint",
                                                                       "memResidentSize", "threadCount"};
inline constexpr std::array<std::string_view, 6> kProcessListKeys = {"pid", "Pid", "name", "Name", "CFBundleIdentifier",
                                                                      "CFBundleDisplayName"};

// The file is above kMaxDropFileSize.
struct RecordFileError {
  int64_t size = 0;
  int64_t limit = 0;
};

struct DropFileStats {
  int64_t fileSize = 0;
  bool sampled = false;  // some kind was thinned
  bool trimmed = false;  // some system record was slimmed
  std::map<std::string, int64_t> totalPoints;
  std::map<std::string, int64_t> keptPoints;

  static constexpr auto fields() {
    return std::tuple{
        rec::field("fileSize", &DropFileStats::fileSize), rec::field("sampled", &DropFileStats::sampled),
        rec::field("trimmed", &DropFileStats::trimmed), rec::field("totalPoints", &DropFileStats::totalPoints),
        rec::field("keptPoints", &DropFileStats::keptPoints)};
  }
};

// One kind of the view: its records as compact JSON texts, or none for a null member.
using KindRecords = std::optional<std::vector<std::string>>;
using RecordsByKind = std::map<std::string, KindRecords>;

struct DroppedView {
  std::vector<std::pair<std::string, std::string>> header;  // name, compact JSON value, in file order
  RecordsByKind kinds;                                       // only the kinds the file holds
  DropFileStats stats;
};

Result<DroppedView> readDroppedMonitorFile(const std::string& path, const std::vector<int64_t>& pids,
                                           int64_t maxHeaderBytes = kMaxHeaderBytes);
// Writes the view as one JSON document into the view folder; keeps this process's two newest.
Result<std::string> writeMonitorViewCopy(const DroppedView& view);

// The even-step choice of k of n records: the first and the last are always kept.
std::vector<size_t> evenStepIndices(size_t n, size_t k);
// Caps every kind at kMaxViewPoints, then shrinks the largest kinds until the view fits `budget`.
void thinRecords(RecordsByKind& kinds, int64_t budget, DropFileStats& stats);
// Bytes of a kind's JSON encoding with the encoder's trailing newline.
int64_t encodedSize(const KindRecords& records);

// What the page gets for a dropped file: the view copy's path, the file's folder, its screenshot
// index (or null) and the statistics. `screenIndex` receives the decoded index, if any.
Result<Json> openDroppedRecording(const std::string& path, const std::vector<int64_t>& pids,
                                  std::vector<Json>* screenIndex = nullptr);

}  // namespace tovrax::monitor
