/*
 * Turns raw device samples into the JSON records of the monitor, with no device or clock access of
 * its own: times come in as arguments. The free functions mostly map one input to one output,
 * while the rate, network, energy and frame types carry state from one sample to the next and so
 * need their calls in time order. Process rows are joined by pid through a table that can grow as
 * new pids appear. Counters that are absent or out of range end up as 0 in the memory figures, so
 * a bad sample still gives a complete record.
 */
#include "monitor/listener_logic.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/numbers.h"
#include "monitor/monitor_protocol.h"
#include "tables/device.h"

namespace tovrax::monitor {

namespace p = protocol;

// ---------- values

Json archiveToJson(const plist::ArchiveValue& v) {
  if (v.empty()) return nullptr;
  if (const auto* s = v.asString()) return *s;
  if (const auto* b = v.get<bool>()) return *b;
  if (const auto* d = v.get<double>()) return *d;
  if (const auto* f = v.get<float>()) return double(*f);
  // Stored as unsigned, so a value above 2^63 - 1 stays positive in the JSON.
  if (const auto* u = v.get<uint64_t>()) return *u;
  if (auto i = v.asInt()) return *i;
  if (auto u = v.asUint()) return *u;
  if (const auto* l = v.asList()) {
    Json out = Json::array();
    for (const auto& e : *l) out.push_back(archiveToJson(e));
    return out;
  }
  if (const auto* d = v.asDict()) {
    Json out = Json::object();
    for (const auto& [k, e] : *d) out[k] = archiveToJson(e);
    return out;
  }
  return plist::archiveValueText(v);
}

std::optional<uint64_t> parseIntValue(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return uint64_t(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The negated test also refuses NaN, and the upper bound is 2^64, beyond which the cast is
    // undefined. 12.9 gives 12; -0.5 gives none.
    if (!(d >= 0) || d >= 18446744073709551616.0) return std::nullopt;
    return uint64_t(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t i = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i, 10);
    // The whole text must be digits: "12a", " 12" and "+12" are refused. Texts are parsed as
    // signed, so one above 2^63 - 1 gives none although the same value as an unsigned number is
    // accepted.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || i < 0) return std::nullopt;
    return uint64_t(i);
  }
  return std::nullopt;
}

// ---------- memory and disk

int64_t pageRule(int64_t v) { return v >= 1 && v <= (int64_t(1) << 34) ? v * p::kDevicePageSize : 0; }

// The counter may hold pages or bytes, and its magnitude decides which. 262,144 is below 2^30 and
// is multiplied by the page size; 4,294,967,296 is taken as bytes and returned unchanged. Above
// 2^48 the value counts as invalid and gives 0.
int64_t pagesOrBytesRule(int64_t v) {
  if (v <= 0) return 0;
  if (v < (int64_t(1) << 30)) return v * p::kDevicePageSize;
  if (v <= (int64_t(1) << 48)) return v;
  return 0;
}

int64_t byteRule(int64_t v) { return v >= 1 && v <= (int64_t(1) << 48) ? v : 0; }

namespace {

// A missing counter reads as 0, which the range rules also return for invalid values, so a record
// does not tell the two apart.
int64_t counter(const Counters& c, std::string_view name) {
  auto it = c.find(std::string(name));
  return it == c.end() ? 0 : it->second;
}

// Sums and differences of counters stay finite for any input.
int64_t sat(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// Whole seconds and the remainder are converted apart to keep precision on long spans. The
// division by 1e9 relies on Duration counting nanoseconds.
double seconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return double(s.count()) + double((d - s).count()) / 1e9;
}

// llround has no defined result for infinity or NaN, so those become 0 first.
int64_t roundRate(double v) {
  if (!std::isfinite(v)) return 0;
  return int64_t(std::llround(v));  // halves away from zero
}

}  // namespace

std::pair<int64_t, int64_t> RateTracker::update(TimePoint tick, const Counters& counters) {
  auto r = counters.find(std::string(p::kAttrDiskRead));
  auto w = counters.find(std::string(p::kAttrDiskWritten));
  if (r == counters.end() || w == counters.end()) return {0, 0};
  // A counter that went down has restarted; older points would give a negative rate, so the
  // history begins again with this one.
  if (!history_.empty() && (history_.back().read > r->second || history_.back().write > w->second)) history_.clear();
  history_.push_back({tick, r->second, w->second});
  while (history_.size() > 1 && tick - history_[1].t >= std::chrono::seconds(3)) history_.erase(history_.begin());
  // The front is now the newest point at least 3 s old, or the oldest one while the history is
  // shorter. With updates at 0, 1, 2, 3 and 4 s, the last drops the point at 0 s and divides the
  // growth since 1 s by 3. A lone first point has no span and gives zero rates.
  double elapsed = seconds(tick - history_.front().t);
  if (elapsed <= 0) return {0, 0};
  return {roundRate(double(r->second - history_.front().read) / elapsed),
          roundRate(double(w->second - history_.front().write) / elapsed)};
}

Json buildMemInfo(int64_t ts, const Counters& c) {
  Json m = Json::object();
  m[p::kTimeStamp] = ts;
  m[p::kType] = p::kMemType;
  m[p::kFreeMemory] = pageRule(counter(c, p::kAttrFreePages));
  m[p::kCachedFiles] = pageRule(counter(c, p::kAttrFilePages));
  m[p::kPhysMemSize] = pagesOrBytesRule(counter(c, p::kAttrPhysMem));
  // The difference is formed in 128 bits and clamped, so extreme counters cannot overflow. With 5
  // internal and 8 purgeable pages the result is -3, which pageRule turns into 0.
  m[p::kAppMemory] = pageRule(sat(__int128(counter(c, p::kAttrInternalPages)) - counter(c, p::kAttrPurgeablePages)));
  m[p::kWiredMemory] = pageRule(counter(c, p::kAttrWiredPages));
  m[p::kCompressed] = pageRule(counter(c, p::kAttrCompressorPages));
  m[p::kUsedMemory] = pageRule(sat(__int128(counter(c, p::kAttrActivePages)) + counter(c, p::kAttrWiredPages)));
  m[p::kSwapUsed] = byteRule(counter(c, p::kAttrSwapUsage));
  return m;
}

Json buildSystemSample(int64_t ts, const CpuRecord& cpu, const Counters& counters, const Json& rows, int64_t readRate,
                       int64_t writeRate) {
  Json cpuInfo = Json::object();
  cpuInfo[p::kTimeStamp] = ts;
  cpuInfo[p::kType] = p::kCpuType;
  cpuInfo[p::kTotalLoad] = cpu.total;
  cpuInfo[p::kUserLoad] = cpu.user;
  cpuInfo[p::kSystemLoad] = cpu.system;
  cpuInfo[p::kNiceLoad] = cpu.nice;
  cpuInfo[p::kPerCpu] = cpu.perCpu;
  Json disk = Json::object();
  disk[p::kTimeStamp] = ts;
  disk[p::kType] = p::kDiskType;
  disk[p::kDataRead] = counter(counters, p::kAttrDiskRead);
  disk[p::kDataWritten] = counter(counters, p::kAttrDiskWritten);
  disk[p::kReadOps] = readRate;
  disk[p::kWriteOps] = writeRate;
  Json s = Json::object();
  s[p::kSampleTime] = ts;
  s[p::kCpuInfo] = std::move(cpuInfo);
  s[p::kMemInfo] = buildMemInfo(ts, counters);
  s[p::kDiskInfo] = std::move(disk);
  // The member is an array even when no rows were sampled, so readers can iterate over it without
  // a type check.
  s[p::kProcesses] = rows.is_array() ? rows : Json::array();
  return s;
}

namespace {

// Null, numeric zero and texts such as "0" or "0.0" count as zero. An empty or non-numeric text
// does not, nor does false, so those values are kept in the row.
bool isZero(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty() && d == 0;
  }
  return false;
}

// One row that is not an object disqualifies the whole list, while an empty list passes.
bool rowsAreMaps(const Json& rows) {
  if (!rows.is_array()) return false;
  for (const auto& r : rows)
    if (!r.is_object()) return false;
  return true;
}

}  // namespace

// Works on a copy and replaces only the process member; a sample whose rows are malformed is
// returned unchanged. Both spellings of the pid end up under "pid", the lower-case one winning
// when a row has both.
Json normalizeSysmonProcessTable(const Json& sample) {
  auto it = sample.find(std::string(p::kProcesses));
  if (it == sample.end() || !rowsAreMaps(*it)) return sample;
  const auto& keys = tables::pidKeys();  // "pid", "Pid", then the kept attributes
  Json out = sample;
  Json rows = Json::array();
  for (const auto& row : *it) {
    Json r = Json::object();
    if (row.contains("pid")) r["pid"] = row["pid"];
    else if (row.contains("Pid")) r["pid"] = row["Pid"];
    // Starts at 2 because the first two keys are the pid spellings handled above. Since zeros are
    // dropped, an absent attribute in the recorded row means either zero or not sampled.
    for (size_t k = 2; k < keys.size(); ++k) {
      if (keys[k].empty()) continue;
      auto v = row.find(keys[k]);
      if (v != row.end() && !isZero(*v)) r[keys[k]] = *v;
    }
    rows.push_back(std::move(r));
  }
  out[p::kProcesses] = std::move(rows);
  return out;
}

// Values are copied as found, zeros included. An empty list gives none just as a malformed one
// does, so a returned vector has at least one row.
std::optional<std::vector<Json>> collectProcessRows(const Json& sample) {
  auto it = sample.find(std::string(p::kProcesses));
  if (it == sample.end() || !rowsAreMaps(*it) || it->empty()) return std::nullopt;
  std::vector<Json> out;
  for (const auto& row : *it) {
    Json r = Json::object();
    for (const auto& k : tables::pidNameKeys()) {
      if (k.empty()) continue;
      if (auto v = row.find(k); v != row.end()) r[k] = *v;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---------- the process table

namespace {

std::string textOf(const Json& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<uint64_t> rowPid(const Json& row) {
  auto it = row.find(std::string(p::kRowPid));
  if (it == row.end()) return std::nullopt;
  return parseIntValue(*it);
}

}  // namespace

ProcessTable processTableOf(const Json& mapped) {
  ProcessTable t;
  if (!mapped.is_array()) return t;
  for (const auto& m : mapped) {
    if (!m.is_object() || !m.contains(std::string(p::kMappedPid))) continue;
    auto pid = parseIntValue(m[std::string(p::kMappedPid)]);
    if (!pid) continue;
    ProcRow row;
    // Fields are stored by their position in kProcRowFields, the order mergeProcessRows reads them
    // back in. A missing or non-text field becomes empty text, which the merge skips. For a
    // repeated pid the later row wins.
    for (size_t i = 0; i < row.size(); ++i) row[i] = textOf(m, p::kProcRowFields[i]);
    t[*pid] = std::move(row);
  }
  return t;
}

// Rows without a usable pid are passed over, as adoptNewPids cannot file them either. A pid that
// adoptNewPids could not match by name still counts as unknown afterwards.
bool hasUnknownPid(const ProcessTable& table, const Json& rows) {
  if (!rows.is_array()) return false;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    if (auto pid = rowPid(r); pid && !table.contains(*pid)) return true;
  }
  return false;
}

void adoptNewPids(ProcessTable& table, const Json& rows) {
  if (!rows.is_array()) return;
  std::optional<std::map<std::string, std::optional<ProcRow>>> byName;  // none: ambiguous
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    auto pid = rowPid(r);
    if (!pid || table.contains(*pid)) continue;
    // The name index is built once, at the first unknown pid, and holds copies of the entries.
    // Entries adopted later in this loop therefore do not feed back into it.
    if (!byName) {
      byName.emplace();
      for (const auto& [_, e] : table) {
        const auto& name = e[p::kProcRowNameField];
        const auto& id = e[p::kProcRowIdentityField];
        if (name.empty() || id.empty()) continue;
        auto [it, fresh] = byName->try_emplace(name, e);
        // Several processes of one app may share a name: the first entry stands for them. A second
        // identity under that name clears the entry for good, because the reset value fails the
        // middle test from then on.
        if (!fresh && it->second && (*it->second)[p::kProcRowIdentityField] != id) it->second.reset();
      }
    }
    // A row without a name looks up empty text, which the index cannot contain because unnamed
    // entries were skipped.
    auto it = byName->find(textOf(r, p::kRowName));
    if (it != byName->end() && it->second) table[*pid] = *it->second;
  }
}

Json mergeProcessRows(const Json& rows, const ProcessTable* table) {
  if (!rows.is_array() || rows.empty() || !table || table->empty()) return rows;
  Json out = Json::array();
  for (const auto& r : rows) {
    // Table fields overwrite members of the same name in the copy. Rows that are not objects or
    // have no table entry pass through, so count and order stay the same.
    Json row = r;
    if (r.is_object())
      if (auto pid = rowPid(r))
        if (auto e = table->find(*pid); e != table->end())
          for (size_t i = 0; i < e->second.size(); ++i)
            if (!e->second[i].empty()) row[p::kProcRowFields[i]] = e->second[i];
    out.push_back(std::move(row));
  }
  return out;
}

// ---------- GPU

Result<std::optional<uint64_t>> gpuTarget(const std::vector<int64_t>& pids) {
  if (pids.empty()) return fail("GPU monitor needs a process id, or -1 for the whole device");
  // Only the first pid is looked at. A negative one selects the whole device, returned as a
  // successful result holding no pid, which is distinct from the error above.
  if (pids.front() < 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(uint64_t(pids.front()));
}

Json buildGpuSample(int64_t ts, const GpuValues& v) {
  Json gpu = Json::object();
  gpu[p::kType] = p::kGpuType;
  gpu[p::kTimeStamp] = ts;
  gpu[p::kDeviceUtilization] = v.device;
  gpu[p::kRendererUtilization] = v.renderer;
  gpu[p::kTilerUtilization] = v.tiler;
  Json fps = Json::object();
  fps[p::kType] = p::kFpsType;
  fps[p::kTimeStamp] = ts;
  fps[p::kFps] = v.fps;
  Json s = Json::object();
  s[p::kSampleTime] = ts;
  s[p::kGpuInfo] = std::move(gpu);
  s[p::kFpsInfo] = std::move(fps);
  return s;
}

// ---------- network

void NetworkTraffic::onConnection(uint64_t serial, TimePoint now) {
  // A connection announced exactly 3 s after the start still counts as old. Marking it new makes
  // its first update count in full.
  if (now - start_ > std::chrono::seconds(3)) newConnections_.insert(serial);
}

void NetworkTraffic::onUpdate(uint64_t serial, uint64_t rxBytes, uint64_t txBytes, uint64_t rxPackets,
                              uint64_t txPackets) {
  auto last = last_.find(serial);
  bool isNew = newConnections_.erase(serial) > 0;
  // An old connection's first update only sets the baseline: 5,000 bytes add nothing, and 5,600 at
  // the next update add 600. A new connection reporting 5,000 first adds all 5,000.
  if (last == last_.end() && !isNew) {
    last_[serial] = {rxBytes, txBytes, rxPackets, txPackets};  // traffic from before the start
    return;
  }
  Counts before = last == last_.end() ? Counts{} : last->second;
  // Differences are unsigned, so a falling counter would wrap to a huge sum; it adds nothing
  // instead. After 900, a value of 200 adds 0 and becomes the baseline, and 260 then adds 60.
  auto add = [](uint64_t& sum, uint64_t now, uint64_t was) {
    if (now >= was) sum += now - was;
  };
  add(sums_.rxBytes, rxBytes, before.rxBytes);
  add(sums_.txBytes, txBytes, before.txBytes);
  add(sums_.rxPackets, rxPackets, before.rxPackets);
  add(sums_.txPackets, txPackets, before.txPackets);
  last_[serial] = {rxBytes, txBytes, rxPackets, txPackets};
}

Json NetworkTraffic::takeSample(int64_t ts) {
  Json s = Json::object();
  s[p::kSampleTime] = ts;
  s[p::kType] = p::kNetworkType;
  s[p::kRxBytes] = sums_.rxBytes;
  s[p::kTxBytes] = sums_.txBytes;
  s[p::kRxPackets] = sums_.rxPackets;
  s[p::kTxPackets] = sums_.txPackets;
  // Only the sums are cleared. The last totals of each connection stay, so the next second
  // continues from them.
  sums_ = {};
  return s;
}

// ---------- energy

std::vector<uint64_t> parseUintValue(const std::vector<std::string>& keys) {
  std::vector<uint64_t> out;
  for (std::string_view k : keys) {
    if (k.starts_with(p::kEnergyKeyPrefix)) k.remove_prefix(p::kEnergyKeyPrefix.size());
    if (k.ends_with(p::kEnergyKeySuffix)) k.remove_suffix(p::kEnergyKeySuffix.size());
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), v, 10);
    // What remains after stripping must be a whole decimal number that fits 64 bits, otherwise the
    // key is skipped.
    if (k.empty() || ec != std::errc() || end != k.data() + k.size()) continue;
    out.push_back(v);
  }
  return out;
}

namespace {

// A failed request counts as 0 named pids, the same as an empty reply, and leaves `named`
// untouched.
size_t namedPids(EnergySampler& s, const std::vector<uint64_t>& pids, std::vector<uint64_t>* named = nullptr) {
  auto keys = s.sampleKeys(pids);
  if (!keys) return 0;
  auto got = parseUintValue(*keys);
  if (named) *named = got;
  return got.size();
}

}  // namespace

// Expects sampling of `pids` to be running already, since it requests a sample before any start.
// On return the device is left set to the list in the result.
EnergySource chooseEnergySource(EnergySampler& sampler, std::vector<uint64_t> pids) {
  std::vector<uint64_t> named;
  size_t count = namedPids(sampler, pids, &named);
  if (pids.size() > 1 && count == 1) {
    std::vector<uint64_t> sampling = pids;
    // Asked for 10, 20 and 30 with only 20 named, this tries 10 alone and then 20 alone.
    // `sampling` tracks what was started last so that the next stop names the same list. The start
    // status is ignored because the sample that follows decides.
    for (uint64_t one : {pids.front(), named.front()}) {
      (void)sampler.stop(sampling);
      sampling = {one};
      (void)sampler.start(sampling);
      if (namedPids(sampler, sampling) > 0) return {true, sampling};
    }
    // Neither pid answers on its own: the whole list, which did answer, is sampled again.
    (void)sampler.stop(sampling);
    (void)sampler.start(pids);
    return {true, std::move(pids)};
  }
  return {count > 0, std::move(pids)};
}

std::optional<Json> DerivedEnergy::build(const Json& rows, TimePoint now) {
  if (!rows.is_array()) return std::nullopt;
  Json out = Json::object();
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    auto pidIt = r.find(std::string(p::kRowPid));
    if (pidIt == r.end() || !pidIt->is_number()) continue;
    auto pid = parseIntValue(*pidIt);
    if (!pid || !pids_.contains(*pid)) continue;
    auto v = r.find(std::string(p::kAttrCpuTime));
    if (v == r.end() || !v->is_number()) continue;
    double value = v->get<double>();
    double cost = 0;
    if (auto last = last_.find(*pid); last != last_.end()) {
      double elapsed = seconds(now - last->second.t);
      // CPU time is taken in nanoseconds, so the cost is a percentage of one core: 500,000,000
      // more over 1 s gives 50, over 2 s gives 25. The first sighting, a falling value or no
      // elapsed time gives 0.
      if (elapsed > 0 && value >= last->second.value) cost = (value - last->second.value) / elapsed / 1e9 * 100.0;
    }
    // Stored even when the value fell, so the next difference starts from the new level.
    last_[*pid] = {now, value};
    Json member = Json::object();
    member[p::kEnergyCost] = cost;
    member[p::kEnergyCpuCost] = cost;
    out[std::to_string(*pid)] = std::move(member);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---------- frame statistics

bool isFrameEvent(uint32_t id) {
  // Class is in bits 31-24, subclass in 23-16 and code in 15-2. The two lowest bits, which mark
  // start or end of an event, are not compared.
  return ((id >> 24) & 0xFF) == p::kFrameClass && ((id >> 16) & 0xFF) == p::kFrameSubclass &&
         ((id >> 2) & 0x3FFF) == p::kFrameCode;
}

void forEachTraceRecord(const Bytes& b, const std::function<void(uint64_t, uint32_t)>& f) {
  // A partial record at the end of the buffer is ignored.
  for (size_t off = 0; off + p::kTraceRecordSize <= b.size(); off += p::kTraceRecordSize) {
    uint64_t ticks = 0;
    uint32_t id = 0;
    // Assembled from the highest byte down, which reads little-endian data on any host and at any
    // alignment: bytes 01 02 followed by zeros give 513.
    for (int i = 7; i >= 0; --i) ticks = (ticks << 8) | b[off + size_t(i)];
    for (int i = 3; i >= 0; --i) id = (id << 8) | b[off + p::kTraceDebugIdOffset + size_t(i)];
    f(ticks, id);
  }
}

namespace {

// Floor rather than truncation keeps seconds even before 1970: half a second before the epoch is
// second -1.
int64_t unixSecond(HostTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Pairs a device tick with the host time at which it was seen; event times are computed as offsets
// from this pair.
void FrameStats::anchor(uint64_t ticks, HostTime now) {
  anchored = true;
  anchorTicks = ticks;
  anchorTime = now;
}

void FrameStats::addEvent(uint64_t ticks, bool isFrame, HostTime now, const Emit& emit) {
  // 0 is the mark for "no previous frame" in lastFrameTicks, so it cannot serve as a real time
  // stamp.
  if (ticks == 0) return;
  // A signed difference: an event slightly before the anchor lies slightly in the past, not
  // far in the future. The ticks come from the device: a time further than ~36 years from the
  // anchor is no time of its clock (and would overflow the host clock's nanoseconds), so it has
  // none and counts as a jump.
  auto eventTime = [&]() -> std::optional<HostTime> {
    constexpr int64_t kFar = int64_t{1} << 60;
    int64_t delta = int64_t(ticks - anchorTicks);
    auto nanos = wholeInt64(std::round(double(delta) * p::kTickNanos));
    if (!nanos || *nanos > kFar || *nanos < -kFar) return std::nullopt;
    return anchorTime + std::chrono::duration_cast<HostTime::duration>(std::chrono::nanoseconds(*nanos));
  };
  // Other events only move the window on, so a second without frames can still be reported. They
  // do not set the anchor, and one more than 5 s ahead of the host clock is ignored.
  if (!isFrame) {
    if (!anchored) return;
    auto at = eventTime();
    if (!at) return;
    HostTime t = *at;
    if (t - now <= std::chrono::seconds(5) && unixSecond(t) > windowSecond) {
      flush(emit);
      windowSecond = unixSecond(t);
    }
    return;
  }
  if (!anchored) {
    anchor(ticks, now);
    windowSecond = unixSecond(now);
  } else {
    auto at = eventTime();
    // The mapping has drifted or jumped, so this frame becomes the new anchor. The window moves
    // only forward, which avoids reporting the same second twice.
    if (!at || *at - now > std::chrono::seconds(5) || now - *at > std::chrono::seconds(60)) {
      anchor(ticks, now);
      if (windowSecond < unixSecond(now)) {
        flush(emit);
        windowSecond = unixSecond(now);
      }
      // Forgetting the previous frame and the interval history keeps the jump itself from being
      // counted as one long frame.
      lastFrameTicks = 0;
      lastFrameTimes = {};
    } else if (unixSecond(*at) > windowSecond) {
      // The flush comes before the window changes because it stamps the record with windowSecond,
      // and before this frame is counted, which puts the frame in the new window.
      flush(emit);
      windowSecond = unixSecond(*at);
    }
  }
  // The first frame only gives a starting point; `frames` counts completed intervals.
  if (lastFrameTicks == 0) {
    lastFrameTicks = ticks;
    return;
  }
  if (ticks <= lastFrameTicks) return;
  double interval = double(ticks - lastFrameTicks) * p::kTickNanos;
  if (lastFrameTimes[0] != 0 && lastFrameTimes[1] != 0 && lastFrameTimes[2] != 0) {
    double avg = (lastFrameTimes[0] + lastFrameTimes[1] + lastFrameTimes[2]) / 3;
    // A frame must be long both against the average of the last three and in absolute terms. After
    // three of 16.7 ms, one of 100 ms is a jank, and one of 130 ms is a jank and a big jank. After
    // three of 50 ms, one of 90 ms is neither, being under twice the average.
    if (interval > 2 * avg && interval > 83333333.33333333) {
      ++janks;
      jankTime += interval;
      if (interval > 3 * avg && interval > 125000000.0) ++bigJanks;
    }
  }
  // A janky interval enters the history too and raises the average for the next three frames.
  lastFrameTimes = {interval, lastFrameTimes[0], lastFrameTimes[1]};
  frameTime += interval;
  lastFrameTicks = ticks;
  ++frames;
}

void FrameStats::flush(const Emit& emit) {
  if (!firstWindowPassed) {
    firstWindowPassed = true;  // the first window is partial
  } else {
    Json r = Json::object();
    r[p::kTimeStamp] = windowSecond;
    r[p::kFrameTime] = double(windowSecond - startSecond);
    r[p::kFrameFps] = double(frames);
    r[p::kFrameJank] = janks;
    r[p::kFrameBigJank] = bigJanks;
    // Share of the window's frame time spent in janks, from 0 to 1: 100 ms out of 1,000 ms gives
    // 0.1. A window without frames gives 0 instead of dividing by zero.
    r[p::kFrameStutter] = frameTime > 0 ? jankTime / frameTime : 0.0;
    if (emit) emit(std::move(r));
  }
  // Reset even for the unreported first window. The last frame and its intervals are kept, so
  // measuring continues across the boundary.
  frames = janks = bigJanks = 0;
  jankTime = frameTime = 0;
}

// ---------- screenshots

std::chrono::milliseconds screenshotInterval(int64_t ms) {
  // A request of 50, 0 or a negative number gives 200 ms; 500 stays 500.
  return ms < kMinScreenshotInterval.count() ? kMinScreenshotInterval : std::chrono::milliseconds(ms);
}

Duration screenshotWait(std::chrono::milliseconds interval, Duration spent) {
  // With a 200 ms interval, a shot that took 150 ms leaves 50 ms, and one that took 300 ms leaves
  // no wait.
  Duration left = interval - spent;
  return left > Duration::zero() ? left : Duration::zero();
}

}  // namespace tovrax::monitor
