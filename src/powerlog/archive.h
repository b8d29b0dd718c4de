// The per-device power-log archive: the folder and its file names, which file of a day is kept,
// the check that a file is a readable database, the clean-ups, the time base of one file (time zone,
// time offset, first and last data time) and the JSON date index of the files' data ranges.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "base/clock.h"
#include "base/error.h"
#include "base/record.h"

namespace tovrax::powerlog {

class ReadOnlyDb;

// One archive file, parsed from its name.
struct PowerLogFile {
  std::string name;      // with ".PLSQL"
  std::string path;      // archive folder + name
  std::string dayKey;    // the day from the name
  std::string timeText;  // the name's time part, empty when none
  bool hasTime = false;
  std::filesystem::file_time_type modTime{};

  // True when this file is preferred over `other` as the one kept for their day: the untimed one,
  // then the greater time text, the later modification, the greater name.
  bool newerThan(const PowerLogFile& other) const;
};

struct PowerLogIndexEntry {
  double dataMin = 0;
  double dataMax = 0;
  int64_t offset = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("dataMin", &PowerLogIndexEntry::dataMin),
                      rec::field("dataMax", &PowerLogIndexEntry::dataMax),
                      rec::field("offset", &PowerLogIndexEntry::offset)};
  }
};
using PowerLogIndex = std::map<std::string, PowerLogIndexEntry>;

struct PowerLogDateInfo {
  std::string archiveDate;
  std::string dataMin;
  std::string dataMax;
  static constexpr auto fields() {
    return std::tuple{rec::field("archiveDate", &PowerLogDateInfo::archiveDate),
                      rec::field("dataMin", &PowerLogDateInfo::dataMin),
                      rec::field("dataMax", &PowerLogDateInfo::dataMax)};
  }
};

// The process-wide lock over every archive folder: writers rename pulled files into place and
// maintain the folder; an open day archive holds the read side.
std::shared_mutex& powerLogArchiveLock();

// Waits and removals of the maintenance; tests replace them so that retries cost no time.
struct ArchiveHooks {
  std::function<void(Duration)> sleep;
  std::function<std::error_code(const std::filesystem::path&)> remove;
  Duration removeRetryWait = std::chrono::milliseconds(250);
};
ArchiveHooks& archiveHooks();
void resetArchiveHooks();

// ---- the folder ----
// A UDID usable as a folder name: 1 to 64 of [0-9A-Fa-f-].
bool isArchiveUdid(std::string_view udid);
// The archive folder of a device under the power-log data folder. Refuses a UDID of other
// characters, and a data folder that is not set to an absolute path (powerlog_data_dir_missing).
Result<std::filesystem::path> archiveDirFor(std::string_view udid);
std::filesystem::path powerLogIndexPath(const std::filesystem::path& dir);

// ---- names ----
// The day of a name ("" when none): part 1 of the stem when it is a date; with exactly two parts,
// the date inside part 1.
std::string parsePowerLogName(std::string_view path);
// An archive file of the folder (not ok: none); the error of reading its file information.
Result<std::optional<PowerLogFile>> parsePowerLogFileName(const std::filesystem::path& dir,
                                                          const std::filesystem::directory_entry& entry);
bool hasPowerLogExtension(std::string_view name);
// The whole date part and the time part of a name.
bool isPowerLogDatePart(const std::string& part);
bool isPowerLogTimePart(const std::string& part);
std::vector<std::string> splitName(std::string_view s, char sep, size_t maxParts = 0);

// ---- day keys ----
// The UTC day of t (truncated to whole seconds) shifted by offsetSeconds; "" for t <= 0.
std::string formatDateKey(double t, int64_t offsetSeconds);
// Days since 1970-01-01 of a day key; none when it is no valid date.
std::optional<int64_t> parseDayKey(std::string_view key);
// Adds every day from..to (inclusive); false when a key does not parse, to < from or the span
// exceeds 400 days.
bool expandDateRange(std::set<std::string>& days, std::string_view fromKey, std::string_view toKey);
bool parseWindowDuration(std::string_view nameDate, std::string_view dayKey, int days);

// ---- time base ----
struct ArchiveTimezone {
  int64_t offsetSeconds = 0;
  double recordedAt = 0;
};
std::optional<ArchiveTimezone> readArchiveTimezone(const ReadOnlyDb& db);
std::optional<double> readArchiveTimeOffset(const ReadOnlyDb& db);
// The smallest first time and the largest last time over the tables with rows; no offset applied.
std::pair<double, double> readDataTimeBounds(const ReadOnlyDb& db, std::span<const std::string_view> tables);
bool shouldApplyTimeOffset(bool offsetFound, std::string_view nameDate, int64_t tzOffset, double min, double max,
                           double offset, double now);
struct PowerLogTimeRange {
  int64_t offsetSeconds = 0;
  double dataMin = 0;
  double dataMax = 0;
};
// The file's data range in Unix seconds, with relative times shifted; none when no bound table
// has rows or the file does not open.
std::optional<PowerLogTimeRange> readPowerLogTimeRange(const std::string& path);

// ---- index ----
PowerLogIndex loadPowerLogIndex(const std::filesystem::path& dir);
// Written under a temporary name and renamed, 0644; a failure is logged.
void savePowerLogIndex(const std::filesystem::path& dir, const PowerLogIndex& index);
void rebuildPowerLogIndex(const std::filesystem::path& dir);

// ---- maintenance ----
bool validatePowerLogFile(const std::string& path);
void removePowerLogTempFiles(const std::filesystem::path& dir);
void removeInvalidPowerLogFiles(const std::filesystem::path& dir);
Status prunePowerLogFiles(const std::filesystem::path& dir);

// ---- listings of the bound methods ----
// The day keys the archive covers, ascending; errors carry the message ids of the page.
Result<std::vector<std::string>> listArchiveDates(const std::filesystem::path& dir);
Result<std::vector<PowerLogDateInfo>> listArchiveDateInfo(const std::filesystem::path& dir);

// True when the error is, or wraps, the end of a stream (expected or not).
bool isEndOfStreamError(const Error& err);

}  // namespace tovrax::powerlog
