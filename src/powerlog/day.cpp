#include "powerlog/day.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/query_names.h"
#include "workbench/registry.h"

namespace tovrax::powerlog {

namespace fs = std::filesystem;

namespace {

bool isRelative(double t) { return t > 0 && t < kReferenceTime; }
double shifted(double t, double offset) { return (offset > 0 && isRelative(t)) ? t + offset : t; }

// Midnight of a day key in a zone `offsetSeconds` east of UTC, as Unix time.
std::optional<double> midnightOf(const std::string& dayKey, int64_t offsetSeconds) {
  auto days = parseDayKey(dayKey);
  if (!days) return std::nullopt;
  return static_cast<double>(*days * 86400 - offsetSeconds);
}

// One row of (text, time) with the given bound values; none on error or no row.
std::optional<std::pair<std::optional<std::string>, double>> textTimeRow(const ReadOnlyDb& db, const std::string& sql,
                                                                         const std::vector<SqlArg>& args) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto* d = std::get_if<double>(&args[i])) sqlite3_bind_double(st, static_cast<int>(i + 1), *d);
    else if (auto* s = std::get_if<std::string>(&args[i]))
      sqlite3_bind_text(st, static_cast<int>(i + 1), s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  }
  std::optional<std::pair<std::optional<std::string>, double>> out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    std::optional<std::string> text;
    if (sqlite3_column_type(st, 0) != SQLITE_NULL) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      text = std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    double t = sqlite3_column_type(st, 1) == SQLITE_NULL ? 0 : sqlite3_column_double(st, 1);
    out = std::pair{std::move(text), t};
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

std::pair<std::string, std::vector<SqlArg>> PowerLogSource::windowArgs(double start, double end) const {
  if (offset > 0) return {std::string(kWindowClause4), {start - offset, end - offset, start, end}};
  return {std::string(kWindowClause2), {start, end}};
}

void PowerLogDB::close() {
  sources.clear();
  if (hold.owns_lock()) hold.unlock();
}

double PowerLogDB::latestDataTime() const {
  double latest = 0;
  for (const auto& s : sources) {
    for (auto table : kBoundTables) {
      auto n = s.db.count(kTableCountQuery, std::string(table));
      if (!n || *n == 0) continue;
      auto row = s.db.row(std::string(kLastTimePrefix) + quoteIdentifier(table));
      if (!row || row->empty() || !(*row)[0]) continue;
      latest = std::max(latest, shifted(*(*row)[0], s.offset));
    }
  }
  return latest;
}

bool PowerLogDB::readTimezoneRow() const {
  for (const auto& s : sources) {
    auto n = s.db.count(kTimeZoneCountQuery);
    if (n && *n > 0) return true;
  }
  return false;
}

double sourceTimeOffset(const ReadOnlyDb& db, const std::string& nameDate) {
  auto offset = readArchiveTimeOffset(db);
  if (!offset) return 0;
  auto [min, max] = readDataTimeBounds(db, kBoundTables);
  int64_t tz = 0;
  if (auto z = readArchiveTimezone(db)) tz = z->offsetSeconds;
  double now = static_cast<double>(std::time(nullptr));
  return shouldApplyTimeOffset(true, nameDate, tz, min, max, *offset, now) ? *offset : 0;
}

std::optional<PowerLogSource> openPowerLogDB(const PowerLogFile& file) {
  auto db = ReadOnlyDb::open(file.path);
  if (!db) return std::nullopt;
  // Failures are ignored: an older library without one of the settings still reads the file.
  for (auto stmt : kSetupStatements) sqlite3_exec(db->handle(), std::string(stmt).c_str(), nullptr, nullptr, nullptr);
  double offset = sourceTimeOffset(*db, file.dayKey);
  return PowerLogSource{std::move(*db), offset, file.path};
}

std::optional<PowerLogFile> bestFileForDay(const fs::path& dir, const std::string& dayKey,
                                           const std::vector<PowerLogFile>& files) {
  auto index = loadPowerLogIndex(dir);
  std::optional<PowerLogFile> best;
  bool bestFull = false;
  double bestMax = 0;
  for (const auto& f : files) {
    PowerLogTimeRange range;
    if (auto it = index.find(f.name); it != index.end()) {
      range = {it->second.offset, it->second.dataMin, it->second.dataMax};
    } else if (auto r = readPowerLogTimeRange(f.path)) {
      range = *r;
    } else {
      continue;
    }
    std::string first = formatDateKey(range.dataMin, range.offsetSeconds);
    std::string last = formatDateKey(range.dataMax, range.offsetSeconds);
    if (first.empty() || last.empty() || dayKey < first || dayKey > last) continue;
    bool full = first < dayKey && dayKey < last;
    bool take = false;
    if (!best) take = true;
    else if (full != bestFull) take = full;
    else if (range.dataMax != bestMax) take = range.dataMax > bestMax;
    else take = f.newerThan(*best);
    if (take) {
      best = f;
      bestFull = full;
      bestMax = range.dataMax;
    }
  }
  return best;
}

std::optional<PowerLogFile> newestArchiveFile(const std::vector<PowerLogFile>& files, const std::string& dayKey) {
  std::optional<PowerLogFile> out;
  for (const auto& f : files)
    if (f.dayKey == dayKey && (!out || f.newerThan(*out))) out = f;
  return out;
}

std::optional<std::pair<double, double>> localizeArchiveTime(const std::string& dayKey,
                                                             const std::vector<PowerLogFile>& files) {
  for (const auto& f : files) {
    auto r = readPowerLogTimeRange(f.path);
    if (!r) continue;
    auto m = midnightOf(dayKey, r->offsetSeconds);
    if (!m) return std::nullopt;
    return std::pair{*m, *m + 86400 - 1};
  }
  return std::nullopt;
}

std::optional<ArchiveIdentity> probeArchiveIdentity(const std::string& path, double start, double end) {
  auto db = ReadOnlyDb::open(path);
  if (!db) return std::nullopt;
  for (auto stmt : kSetupStatements) sqlite3_exec(db->handle(), std::string(stmt).c_str(), nullptr, nullptr, nullptr);
  PowerLogSource src{std::move(*db), 0, path};
  src.offset = sourceTimeOffset(src.db, parsePowerLogName(path));
  auto [clause, args] = src.windowArgs(start, end);
  std::optional<ArchiveIdentity> best;
  for (auto table : kIdentityTables) {
    std::string sql = std::string(kIdentityPrefix) + quoteIdentifier(table) + std::string(kIdentityInfix) + clause +
                      std::string(kIdentitySuffix);
    auto row = textTimeRow(src.db, sql, args);
    if (!row || !row->first || trimSpace(*row->first).empty()) continue;
    double t = shifted(row->second, src.offset);
    if (!best || t > best->time) best = ArchiveIdentity{*row->first, t};
  }
  return best;
}

std::vector<PowerLogFile> pickArchiveFile(const std::string& dayKey, std::vector<PowerLogFile> list,
                                          const std::string& selectedPath) {
  if (selectedPath.empty() || list.size() < 2) return list;
  auto window = localizeArchiveTime(dayKey, list);
  if (!window) return list;
  auto s = std::find_if(list.begin(), list.end(), [&](const PowerLogFile& f) { return f.path == selectedPath; });
  if (s == list.end()) return list;
  auto sid = probeArchiveIdentity(s->path, window->first, window->second);
  if (!sid) return list;
  for (const auto& e : list) {
    if (e.path == s->path) continue;
    auto eid = probeArchiveIdentity(e.path, window->first, window->second);
    if (eid && eid->text != sid->text) {
      log::info("power-log files of a day come from different systems; only the best is used",
                {{"date", dayKey}, {"file", s->name}, {"identity", sid->text}, {"other", e.name},
                 {"otherIdentity", eid->text}});
      return {*s};
    }
  }
  return list;
}

std::vector<PowerLogFile> selectArchiveFile(const fs::path& dir, const std::string& dayKey,
                                            const std::vector<PowerLogFile>& files) {
  std::vector<PowerLogFile> list;
  auto best = bestFileForDay(dir, dayKey, files);
  if (best) list.push_back(*best);
  std::string prev, next;
  for (const auto& f : files) {
    if (f.dayKey.empty()) continue;
    if (f.dayKey < dayKey && (prev.empty() || f.dayKey > prev)) prev = f.dayKey;
    if (f.dayKey > dayKey && (next.empty() || f.dayKey < next)) next = f.dayKey;
  }
  for (const auto& key : {prev, dayKey, next}) {
    if (key.empty()) continue;
    if (auto f = newestArchiveFile(files, key)) list.push_back(*f);
  }
  return pickArchiveFile(dayKey, std::move(list), best ? best->path : std::string());
}

std::string shiftDayKey(const std::string& dayKey, int days) {
  auto d = parseDayKey(dayKey);
  if (!d) return "";
  return formatDateKey(static_cast<double>((*d + days) * 86400), 0);
}

std::pair<int64_t, bool> archiveTimezoneOffset(const std::vector<PowerLogSource>& sources) {
  std::optional<std::pair<int64_t, double>> best;
  for (const auto& s : sources) {
    auto z = readArchiveTimezone(s.db);
    if (!z) continue;
    double t = shifted(z->recordedAt, s.offset);
    if (!best || t > best->second) best = std::pair{z->offsetSeconds, t};
  }
  if (!best) return {0, false};
  return {best->first, true};
}

int leadingVersionNumber(std::string_view text) {
  int n = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    if (n > 100000) break;  // no version is that long; keeps the sum in range
    n = n * 10 + (c - '0');
  }
  return n;
}

std::pair<int, bool> readPluggedTimeFlags(const std::vector<PowerLogSource>& sources) {
  std::optional<std::pair<int, double>> best;
  for (const auto& s : sources) {
    for (auto q : kVersionQueries) {
      auto row = textTimeRow(s.db, std::string(q), {});
      if (!row || !row->first) continue;
      int n = leadingVersionNumber(*row->first);
      if (n <= 0) continue;
      double t = shifted(row->second, s.offset);
      if (!best || t > best->second) best = std::pair{n, t};
    }
  }
  if (!best) return {0, false};
  return {best->first, true};
}

std::pair<bool, bool> buildArchiveTimezone(const PowerLogDB& day) {
  auto [n, found] = readPluggedTimeFlags(day.sources);
  bool subtract = found ? (n >= kSubtractMinVersion && n <= kSubtractMaxVersion) : !day.readTimezoneRow();
  return {subtract, true};
}

Result<PowerLogDB> openPowerLogDay(const fs::path& dir, const std::string& dayKey,
                                   std::shared_lock<std::shared_mutex> hold) {
  PowerLogDB day;
  day.hold = hold.owns_lock() ? std::move(hold) : std::shared_lock(powerLogArchiveLock());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("list power-log archive " + dir.string() + ": " + ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("list power-log archive " + dir.string() + ": " + ec.message());
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::vector<PowerLogFile> files;
  for (const auto& e : entries) {
    auto f = TRY(parsePowerLogFileName(dir, e));
    if (f) files.push_back(std::move(*f));
  }
  std::set<std::string> opened;
  for (const auto& f : selectArchiveFile(dir, dayKey, files)) {
    if (!opened.insert(f.path).second) continue;
    if (auto src = openPowerLogDB(f)) day.sources.push_back(std::move(*src));
  }
  if (day.sources.empty()) return fail(Error(std::string(kNoDataId)));
  if (auto [offset, found] = archiveTimezoneOffset(day.sources); found) {
    day.offsetSeconds = offset;
    day.timezoneFound = true;
  }
  if (auto m = midnightOf(dayKey, day.offsetSeconds)) {
    day.dayStart = *m;
    day.dayEnd = *m + 86400 - 1;
  }
  double latest = day.latestDataTime();
  day.windowStart = day.dayStart;
  day.windowEnd = day.dayEnd;
  if (day.windowEnd > 0 && latest > 0 && day.windowEnd > latest) day.dataEnd = latest;
  return day;
}

Result<PowerLogDB> openPowerLogForDate(const std::string& dayKey) {
  // The lock is taken before the device is looked up, as every open day does.
  std::shared_lock hold(powerLogArchiveLock());
  auto device = workbench::selectedDevice();
  if (!device || device->UDID.empty()) return fail(workbench::errNoDeviceSelected);
  auto dir = TRY(archiveDirFor(device->UDID));
  return openPowerLogDay(dir, dayKey, std::move(hold));
}

ArchiveTimezoneInfo archiveTimezoneInfo(const PowerLogDB& day) {
  auto [subtract, background] = buildArchiveTimezone(day);
  ArchiveTimezoneInfo info;
  info.OffsetSeconds = day.offsetSeconds;
  info.Found = day.timezoneFound;
  info.WindowStartSec = day.windowStart;
  info.WindowEndSec = day.windowEnd;
  info.DataEndSec = day.dataEnd;
  info.SubtractPluggedTime = subtract;
  info.SubtractForegroundPluggedTime = subtract;
  info.SubtractBackgroundPluggedTime = background;
  return info;
}

}  // namespace tovrax::powerlog
