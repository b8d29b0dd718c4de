#include "powerlog/battery.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/numbers.h"
#include "base/text.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/query_names.h"

namespace tovrax::powerlog {

namespace fs = std::filesystem;

namespace {

const RowValue kNull{};
const RowValue& field(const RowMap& r, std::string_view key) {
  auto it = r.find(std::string(key));
  return it == r.end() ? kNull : it->second;
}
double num(const RowMap& r, std::string_view key) { return anyToFloat(field(r, key)); }
std::string text(const RowMap& r, std::string_view key) { return anyToString(field(r, key)); }
// JSON of a float; NaN and infinities (a device can store them) as null.
Json finite(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

Json batteryLevelData(PowerLogDB& day) {
  Json out = Json::array();
  for (const auto& r : queryTableRows(day, std::string(kBatteryUITable), true)) {
    Json o = Json::object();
    o[std::string(kTimestampColumn)] = toValidUtf8(text(r, kTimestampColumn));
    o[std::string(kLevelSecondColumn)] = toValidUtf8(text(r, kLevelSecondColumn));
    o[std::string(kLevelColumn)] = toValidUtf8(text(r, kLevelColumn));
    out.push_back(std::move(o));
  }
  return out;
}

Json batteryDetailData(PowerLogDB& day) {
  auto rows = queryTableRows(day, std::string(kBatteryTable), true);
  if (rows.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    o["timestamp"] = finite(num(r, kTimestampColumn));
    o["Level"] = finite(num(r, kLevelColumn));
    o["Voltage"] = finite(num(r, kVoltageColumn));
    o["InstantAmperage"] = finite(num(r, kAmperageColumn));
    o["Temperature"] = finite(num(r, kTemperatureColumn));
    o["IsCharging"] = toValidUtf8(text(r, kChargingColumn));
    o["ExternalConnected"] = toValidUtf8(text(r, kExternalColumn));
    out.push_back(std::move(o));
  }
  return out;
}

Json batterySaverData(PowerLogDB& day) {
  auto rows = queryTableRows(day, std::string(kLowPowerTable), false);
  if (rows.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    o["timestamp"] = finite(num(r, kTimestampColumn));
    o["Value"] = finite(num(r, kLowPowerValueColumn));
    out.push_back(std::move(o));
  }
  return out;
}

Rows collectShutdownRecords(const fs::path& dir, const std::string& date, const std::string& table,
                            double windowEnd) {
  Rows out;
  std::string next = shiftDayKey(date, 1);
  if (next.empty() || windowEnd <= 0) return out;
  std::error_code ec;
  std::vector<PowerLogFile> candidates;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto f = parsePowerLogFileName(dir, *it);
    if (f && *f && (*f)->dayKey > next) candidates.push_back(std::move(**f));
  }
  std::sort(candidates.begin(), candidates.end(), [](const PowerLogFile& a, const PowerLogFile& b) {
    return std::tie(a.dayKey, a.timeText) < std::tie(b.dayKey, b.timeText);
  });
  for (const auto& f : candidates) {
    auto src = openPowerLogDB(f);
    if (!src) continue;
    PowerLogDB one;
    one.sources.push_back(std::move(*src));
    auto rows = queryTableRows(one, table, false);
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    double latest = latestTimeOfSource(one, 0);
    one.close();
    if (latest > windowEnd) break;
  }
  return out;
}

std::vector<ShutdownEvent> computeShutdownEvents(const Rows& rows) {
  std::map<int64_t, ShutdownEvent> events;
  for (const auto& r : rows) {
    double s = num(r, kShutdownTimeColumn), b = num(r, kBootTimeColumn), v = num(r, kVoltageColumn),
           f = num(r, kShutdownFlagColumn);
    // NaN compares unequal to 0, so a NaN flag is skipped too; so are NaN times and voltages.
    if (!(f == 0) || !(v > 0) || !(s >= kReferenceTime) || !(b - s >= kMinOffSeconds)) continue;
    if (!std::isfinite(s) || !std::isfinite(b) || !std::isfinite(v)) continue;
    auto rounded = wholeInt64(std::round(s));  // halves away from zero
    if (!rounded) continue;
    int64_t key = *rounded;
    auto [it, fresh] = events.try_emplace(key, ShutdownEvent{s, b, v});
    if (!fresh) it->second.bootAt = std::min(it->second.bootAt, b);
  }
  std::vector<ShutdownEvent> out;
  for (auto& [_, e] : events) out.push_back(e);
  std::stable_sort(out.begin(), out.end(),
                   [](const ShutdownEvent& a, const ShutdownEvent& b) { return a.shutdownAt < b.shutdownAt; });
  return out;
}

std::vector<ShutdownEvent> dayShutdownEvents(PowerLogDB& day, const fs::path& dir, const std::string& date) {
  const std::string table(kShutdownTable);
  auto rows = queryTableRows(day, table, false);
  auto later = collectShutdownRecords(dir, date, table, day.windowEnd);
  rows.insert(rows.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
  return computeShutdownEvents(rows);
}

}  // namespace tovrax::powerlog
