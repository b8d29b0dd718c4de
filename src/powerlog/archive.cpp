#include "powerlog/archive.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include "app/datadirs.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/numbers.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/sqlite_ro.h"
#include "tables/device.h"

namespace tovrax::powerlog {

namespace fs = std::filesystem;

namespace {

struct IndexFile {
  PowerLogIndex files;
  static constexpr auto fields() { return std::tuple{rec::field("files", &IndexFile::files)}; }
};

bool isRelativeTime(double t) { return t > 0 && t < kReferenceTime; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string stemOf(std::string_view name) {
  if (endsWith(name, kExtension)) name.remove_suffix(kExtension.size());
  return std::string(name);
}

bool isDatePart(const std::string& s) { return RE2::FullMatch(s, tables::powerLogNamePattern()); }
bool isTimePart(const std::string& s) { return RE2::FullMatch(s, tables::powerLogNamePattern2()); }
std::string dateTokenOf(const std::string& s) {
  std::string group;
  if (RE2::FullMatch(s, tables::powerLogDatePattern(), &group)) return group;
  return "";
}

// The archive files of a folder, by name: (name, is a directory).
Result<std::vector<fs::directory_entry>> sortedEntries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::withPayload("list power-log archive " + dir.string() + ": " + ec.message(), SysErrno{ec.value()}));
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("list power-log archive " + dir.string() + ": " + ec.message());
    out.push_back(*it);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return out;
}

bool isDirEntry(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

std::error_code defaultRemove(const fs::path& p) {
  std::error_code ec;
  if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

}  // namespace

// ---- lock and hooks ----

std::shared_mutex& powerLogArchiveLock() {
  static std::shared_mutex mu;
  return mu;
}

ArchiveHooks& archiveHooks() {
  static ArchiveHooks hooks = [] {
    ArchiveHooks h;
    h.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
    h.remove = defaultRemove;
    return h;
  }();
  return hooks;
}

void resetArchiveHooks() {
  archiveHooks().sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  archiveHooks().remove = defaultRemove;
  archiveHooks().removeRetryWait = std::chrono::milliseconds(250);
}

// ---- folder ----

bool isArchiveUdid(std::string_view udid) {
  if (udid.empty() || udid.size() > kMaxUdidLength) return false;
  return std::all_of(udid.begin(), udid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

Result<fs::path> archiveDirFor(std::string_view udid) {
  fs::path root = app::powerLogDataDir();
  // A data folder that is not set would put the archive below the working folder.
  if (root.empty() || !root.is_absolute()) return fail(std::string(kDataDirMissingId));
  if (!isArchiveUdid(udid)) return fail(Error("power log: refusing device id \"" + std::string(udid) + "\"", errUnsafePath));
  return containedPath(root, udid);
}

fs::path powerLogIndexPath(const fs::path& dir) { return dir / std::string(kIndexFileName); }

// ---- names ----

std::vector<std::string> splitName(std::string_view s, char sep, size_t maxParts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    if (maxParts && parts.size() + 1 == maxParts) {
      parts.emplace_back(s.substr(start));
      break;
    }
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      break;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

bool isPowerLogDatePart(const std::string& part) { return isDatePart(part); }
bool isPowerLogTimePart(const std::string& part) { return isTimePart(part); }

bool hasPowerLogExtension(std::string_view name) { return endsWith(name, kExtension) && name.size() > kExtension.size(); }

std::string parsePowerLogName(std::string_view path) {
  std::string base = fs::path(std::string(path)).filename().string();
  auto parts = splitName(stemOf(base), kNameSeparator);
  if (parts.size() >= 2 && isDatePart(parts[1])) return parts[1];
  if (parts.size() == 2) return dateTokenOf(parts[1]);
  return "";
}

Result<std::optional<PowerLogFile>> parsePowerLogFileName(const fs::path& dir, const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (isDirEntry(entry) || !hasPowerLogExtension(name)) return std::optional<PowerLogFile>{};
  auto parts = splitName(stemOf(name), kNameSeparator);
  if (parts.size() < 2 || parts[0] != kNamePrefix) return std::optional<PowerLogFile>{};
  PowerLogFile f;
  f.name = name;
  f.path = (dir / name).string();
  if (parts.size() >= 4 && isDatePart(parts[1]) && isTimePart(parts[2])) {
    f.dayKey = parts[1];
    f.timeText = parts[2];
    f.hasTime = true;
  } else if (parts.size() >= 3 && isDatePart(parts[1])) {
    f.dayKey = parts[1];
  } else if (parts.size() == 2) {
    f.dayKey = dateTokenOf(parts[1]);
  }
  if (f.dayKey.empty()) return std::optional<PowerLogFile>{};
  std::error_code ec;
  f.modTime = fs::last_write_time(entry.path(), ec);
  if (ec) return fail("read file information of " + f.path + ": " + ec.message());
  return std::optional<PowerLogFile>{std::move(f)};
}

bool PowerLogFile::newerThan(const PowerLogFile& other) const {
  if (hasTime != other.hasTime) return !hasTime;
  if (timeText != other.timeText) return timeText > other.timeText;
  if (modTime != other.modTime) return modTime > other.modTime;
  return name > other.name;
}

// ---- day keys ----

std::string formatDateKey(double t, int64_t offsetSeconds) {
  if (!(t > 0)) return "";
  // Past the year 9999 a stored time is no date a day key can name.
  constexpr int64_t kLastSecond = 253402300799;
  auto whole = wholeInt64(t);
  if (!whole || *whole > kLastSecond || offsetSeconds < -kLastSecond || offsetSeconds > kLastSecond) return "";
  auto instant = unixTime<std::chrono::seconds>(*whole + offsetSeconds);
  if (!instant) return "";
  auto days = std::chrono::floor<std::chrono::days>(*instant);
  std::chrono::year_month_day ymd(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<int64_t> parseDayKey(std::string_view key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
  y = std::stoi(std::string(key.substr(0, 4)));
  m = std::stoi(std::string(key.substr(5, 2)));
  d = std::stoi(std::string(key.substr(8, 2)));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

bool expandDateRange(std::set<std::string>& days, std::string_view fromKey, std::string_view toKey) {
  auto from = parseDayKey(fromKey), to = parseDayKey(toKey);
  if (!from || !to || *to < *from) return false;
  if (*to - *from > kMaxRangeDays) {
    log::warn("power-log range too long", {{"minDate", fromKey}, {"maxDate", toKey}});
    return false;
  }
  for (int64_t d = *from; d <= *to; ++d) days.insert(formatDateKey(static_cast<double>(d) * 86400.0, 0));
  return true;
}

bool parseWindowDuration(std::string_view nameDate, std::string_view dayKey, int days) {
  auto a = parseDayKey(nameDate), b = parseDayKey(dayKey);
  if (!a || !b) return false;
  return std::llabs(*a - *b) <= days;
}

// ---- time base ----

std::optional<ArchiveTimezone> readArchiveTimezone(const ReadOnlyDb& db) {
  auto n = db.count(kTimeZoneCountQuery);
  if (!n || *n == 0) return std::nullopt;
  auto row = db.row(kTimeZoneQuery);
  if (!row || row->size() < 2 || !(*row)[0]) return std::nullopt;
  return ArchiveTimezone{static_cast<int64_t>(*(*row)[0]), (*row)[1].value_or(0)};
}

std::optional<double> readArchiveTimeOffset(const ReadOnlyDb& db) {
  auto n = db.count(kTimeOffsetCountQuery);
  if (!n || *n == 0) return std::nullopt;
  auto row = db.row(kTimeOffsetQuery, kReferenceTime);
  if (!row || row->empty() || !(*row)[0]) return std::nullopt;
  return *(*row)[0];
}

namespace {
// First and last time of one table; none when it does not exist or has no times.
std::optional<std::pair<std::optional<double>, std::optional<double>>> tableBounds(const ReadOnlyDb& db,
                                                                                  std::string_view table) {
  auto n = db.count(kTableCountQuery, std::string(table));
  if (!n || *n == 0) return std::nullopt;
  std::string sql = std::string(kTimeBoundsPrefix) + quoteIdentifier(table) + std::string(kTimeBoundsSuffix);
  auto row = db.row(sql);
  if (!row || row->size() < 2) return std::nullopt;
  // MIN over no rows is NULL: the table has no times.
  if (!(*row)[0] && !(*row)[1]) return std::nullopt;
  return std::pair{(*row)[0], (*row)[1]};
}
}  // namespace

std::pair<double, double> readDataTimeBounds(const ReadOnlyDb& db, std::span<const std::string_view> tables) {
  double min = 0, max = 0;
  for (auto t : tables) {
    auto b = tableBounds(db, t);
    if (!b) continue;
    if (b->first) min = (min == 0) ? *b->first : std::min(min, *b->first);
    if (b->second) max = std::max(max, *b->second);
  }
  return {min, max};
}

bool shouldApplyTimeOffset(bool offsetFound, std::string_view nameDate, int64_t tzOffset, double min, double max,
                           double offset, double now) {
  if (!offsetFound || offset < kReferenceTime || !isRelativeTime(min)) return false;
  double min2 = min + offset;
  double max2 = isRelativeTime(max) ? max + offset : max;
  double latest = std::max(min2, max2);
  if (now > 0 && latest > now + kFutureSlackSeconds) {
    log::warn("power-log time offset points into the future",
              {{"date", nameDate}, {"latest", formatDateKey(latest, tzOffset)}, {"base", offset}});
    return false;
  }
  std::string key = formatDateKey(max2, tzOffset);
  if (!nameDate.empty() && !parseWindowDuration(nameDate, key, kNameDateWindowDays))
    log::warn("power-log shifted range is far from its name date", {{"date", nameDate}, {"dataDate", key}});
  return true;
}

std::optional<PowerLogTimeRange> readPowerLogTimeRange(const std::string& path) {
  auto db = ReadOnlyDb::open(path);
  if (!db) return std::nullopt;
  int64_t tz = 0;
  if (auto z = readArchiveTimezone(*db)) tz = z->offsetSeconds;
  bool found = false;
  double min = 0, max = 0;
  for (auto t : kBoundTables) {
    auto b = tableBounds(*db, t);
    if (!b) continue;
    double first = b->first.value_or(0), last = b->second.value_or(0);
    if (!found) {
      min = first;
      max = last;
      found = true;
    } else {
      if (first > 0 && (min == 0 || first < min)) min = first;
      if (last > max) max = last;
    }
  }
  if (!found) return std::nullopt;
  std::string nameDate = parsePowerLogName(path);
  auto offset = readArchiveTimeOffset(*db);
  double now = static_cast<double>(std::time(nullptr));
  if (offset && shouldApplyTimeOffset(true, nameDate, tz, min, max, *offset, now) && *offset > 0) {
    if (isRelativeTime(min)) min += *offset;
    if (isRelativeTime(max)) max += *offset;
  }
  return PowerLogTimeRange{tz, min, max};
}

// ---- index ----

PowerLogIndex loadPowerLogIndex(const fs::path& dir) {
  auto text = readTextFile(powerLogIndexPath(dir), 64 << 20);
  if (!text) return {};
  auto decoded = json::decodeText<IndexFile>(*text);
  if (!decoded) return {};
  PowerLogIndex out;
  for (auto& [name, e] : decoded->files) {
    // A relative time means the entry was written before its offset was known.
    if (isRelativeTime(e.dataMin) || isRelativeTime(e.dataMax)) continue;
    out.emplace(name, e);
  }
  return out;
}

void savePowerLogIndex(const fs::path& dir, const PowerLogIndex& index) {
  IndexFile file{index};
  auto encoded = json::tryEncode(file);
  if (!encoded) {
    log::warn("power-log index not encoded", {{"error", encoded.error()}});
    return;
  }
  if (auto st = writeFileAtomic(powerLogIndexPath(dir), encoded->dump(), 0644); !st)
    log::warn("power-log index not written", {{"error", st.error()}});
}

void rebuildPowerLogIndex(const fs::path& dir) {
  auto entries = sortedEntries(dir);
  if (!entries) return;
  PowerLogIndex index;
  for (auto& e : *entries) {
    std::string name = e.path().filename().string();
    if (isDirEntry(e) || !hasPowerLogExtension(name)) continue;
    if (auto r = readPowerLogTimeRange(e.path().string())) index[name] = {r->dataMin, r->dataMax, r->offsetSeconds};
  }
  savePowerLogIndex(dir, index);
}

// ---- maintenance ----

bool validatePowerLogFile(const std::string& path) {
  auto db = ReadOnlyDb::open(path);
  if (!db) return false;
  auto n = db->count(kValidationQuery);
  return n && *n > 0;
}

void removePowerLogTempFiles(const fs::path& dir) {
  auto entries = sortedEntries(dir);
  if (!entries) return;
  for (auto& e : *entries) {
    std::string name = e.path().filename().string();
    // A pull cut short leaves its ".part", or the hidden temporary file the ".part" was written through.
    bool leftover = endsWith(name, kPartSuffix) ||
                    (name.starts_with("." + std::string(kNamePrefix)) && name.find(kPartSuffix) != std::string::npos);
    if (isDirEntry(e) || !leftover) continue;
    if (auto ec = archiveHooks().remove(e.path()); ec && ec != std::errc::no_such_file_or_directory)
      log::warn("power-log leftover not removed", {{"file", e.path().string()}, {"error", ec.message()}});
  }
}

void removeInvalidPowerLogFiles(const fs::path& dir) {
  auto entries = sortedEntries(dir);
  if (!entries) return;
  for (auto& e : *entries) {
    std::string name = e.path().filename().string();
    if (isDirEntry(e) || !hasPowerLogExtension(name)) continue;
    std::error_code ec;
    auto size = fs::file_size(e.path(), ec);
    bool remove = (!ec && size == 0) || !validatePowerLogFile(e.path().string());
    if (!remove) continue;
    auto rc = archiveHooks().remove(e.path());
    if (!rc || rc == std::errc::no_such_file_or_directory)
      log::info("unusable power log removed", {{"file", e.path().string()}});
    else
      log::warn("unusable power log not removed", {{"file", e.path().string()}, {"error", rc.message()}});
  }
}

Status prunePowerLogFiles(const fs::path& dir) {
  auto entries = TRY(sortedEntries(dir));
  std::map<std::string, std::vector<PowerLogFile>> days;
  for (auto& e : entries) {
    auto f = TRY(parsePowerLogFileName(dir, e));
    if (f) days[f->dayKey].push_back(std::move(*f));
  }
  auto& hooks = archiveHooks();
  for (auto& [day, files] : days) {
    if (files.size() < 2) continue;
    log::info("power-log day has several files", {{"date", day}, {"count", files.size()}});
    bool anyUntimed = std::any_of(files.begin(), files.end(), [](const auto& f) { return !f.hasTime; });
    const PowerLogFile* keep = nullptr;
    for (auto& f : files) {
      if (anyUntimed && f.hasTime) continue;
      if (!keep || f.newerThan(*keep)) keep = &f;
    }
    for (auto& f : files) {
      if (f.name == keep->name) continue;
      std::error_code last;
      bool removed = false;
      for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        last = hooks.remove(f.path);
        if (!last) {
          removed = true;
          break;
        }
        hooks.sleep(hooks.removeRetryWait);
      }
      if (removed) log::info("surplus power log removed", {{"file", f.path}});
      else log::warn("surplus power log not removed", {{"file", f.path}, {"error", last.message()}});
    }
    log::info("power-log day kept one file", {{"date", day}, {"file", keep->name}});
  }
  return ok();
}

// ---- listings ----

namespace {
Result<std::vector<fs::directory_entry>> listForPage(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return fail(std::string(kDataDirMissingId));
  return sortedEntries(dir);
}
}  // namespace

Result<std::vector<std::string>> listArchiveDates(const fs::path& dir) {
  auto entries = TRY(listForPage(dir));
  auto index = loadPowerLogIndex(dir);
  std::set<std::string> days;
  for (auto& e : entries) {
    std::string name = e.path().filename().string();
    if (isDirEntry(e) || !hasPowerLogExtension(name)) continue;
    bool expanded = false;
    if (auto it = index.find(name); it != index.end()) {
      expanded = expandDateRange(days, formatDateKey(it->second.dataMin, it->second.offset),
                                 formatDateKey(it->second.dataMax, it->second.offset));
    } else if (auto r = readPowerLogTimeRange(e.path().string())) {
      expanded = expandDateRange(days, formatDateKey(r->dataMin, r->offsetSeconds),
                                 formatDateKey(r->dataMax, r->offsetSeconds));
    }
    if (!expanded) {
      auto parts = splitName(stemOf(name), kNameSeparator, 3);
      if (parts.size() == 3) days.insert(parts[1]);
    }
  }
  if (days.empty()) return fail(std::string(kNoDataId));
  return std::vector<std::string>(days.begin(), days.end());
}

Result<std::vector<PowerLogDateInfo>> listArchiveDateInfo(const fs::path& dir) {
  auto entries = TRY(listForPage(dir));
  auto index = loadPowerLogIndex(dir);
  std::vector<PowerLogDateInfo> out;
  for (auto& e : entries) {
    std::string name = e.path().filename().string();
    if (isDirEntry(e) || !hasPowerLogExtension(name)) continue;
    auto parts = splitName(stemOf(name), kNameSeparator);
    if (parts.size() < 2) continue;
    PowerLogDateInfo info;
    info.archiveDate = parts[1];
    if (auto it = index.find(name); it != index.end()) {
      info.dataMin = formatDateKey(it->second.dataMin, it->second.offset);
      info.dataMax = formatDateKey(it->second.dataMax, it->second.offset);
    } else if (auto r = readPowerLogTimeRange(e.path().string())) {
      info.dataMin = formatDateKey(r->dataMin, r->offsetSeconds);
      info.dataMax = formatDateKey(r->dataMax, r->offsetSeconds);
    }
    out.push_back(std::move(info));
  }
  if (out.empty()) return fail(std::string(kNoDataId));
  return out;
}

bool isEndOfStreamError(const Error& err) { return err.is(errEOF) || err.is(errUnexpectedEOF); }

}  // namespace tovrax::powerlog
