// One day of the power-log archive opened for queries: the files that serve the day, each with
// its own time offset, the day's window in the device's recorded zone and the latest data time.
// An open day holds the read side of the archive lock until it is closed.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/error.h"
#include "powerlog/archive.h"
#include "powerlog/sqlite_ro.h"

namespace tovrax::powerlog {

struct PowerLogSource {
  ReadOnlyDb db;
  double offset = 0;  // added to the file's relative times
  std::string path;

  // The condition on `timestamp` for a Unix-time window, with its bound values.
  std::pair<std::string, std::vector<SqlArg>> windowArgs(double start, double end) const;
};

class PowerLogDB {
 public:
  PowerLogDB() = default;
  PowerLogDB(PowerLogDB&&) noexcept = default;
  PowerLogDB& operator=(PowerLogDB&&) noexcept = default;
  ~PowerLogDB() { close(); }

  // Closes every file, then releases the archive lock; later calls do nothing.
  void close();

  double latestDataTime() const;
  // True when some source counts a time-zone row.
  bool readTimezoneRow() const;

  std::vector<PowerLogSource> sources;
  double dayStart = 0, dayEnd = 0;
  double windowStart = 0, windowEnd = 0;
  double dataEnd = 0;
  int64_t offsetSeconds = 0;
  bool timezoneFound = false;
  std::vector<double> latestBySource;  // filled on demand by the table reads
  std::shared_lock<std::shared_mutex> hold;  // the read side of the archive lock
};

// The selected device's archive, opened for a day key.
Result<PowerLogDB> openPowerLogForDate(const std::string& dayKey);
// The same for an archive folder; a hold already taken on the lock is kept, else one is taken.
Result<PowerLogDB> openPowerLogDay(const std::filesystem::path& dir, const std::string& dayKey,
                                   std::shared_lock<std::shared_mutex> hold = {});

// ---- parts of the file choice ----
std::optional<PowerLogSource> openPowerLogDB(const PowerLogFile& file);
double sourceTimeOffset(const ReadOnlyDb& db, const std::string& nameDate);
std::vector<PowerLogFile> selectArchiveFile(const std::filesystem::path& dir, const std::string& dayKey,
                                            const std::vector<PowerLogFile>& files);
std::optional<PowerLogFile> bestFileForDay(const std::filesystem::path& dir, const std::string& dayKey,
                                           const std::vector<PowerLogFile>& files);
std::optional<PowerLogFile> newestArchiveFile(const std::vector<PowerLogFile>& files, const std::string& dayKey);
std::vector<PowerLogFile> pickArchiveFile(const std::string& dayKey, std::vector<PowerLogFile> list,
                                          const std::string& selectedPath);
std::optional<std::pair<double, double>> localizeArchiveTime(const std::string& dayKey,
                                                             const std::vector<PowerLogFile>& files);
struct ArchiveIdentity {
  std::string text;
  double time = 0;
};
std::optional<ArchiveIdentity> probeArchiveIdentity(const std::string& path, double start, double end);
// The day key `days` away ("" when the key does not parse).
std::string shiftDayKey(const std::string& dayKey, int days);
std::pair<int64_t, bool> archiveTimezoneOffset(const std::vector<PowerLogSource>& sources);
std::pair<int, bool> readPluggedTimeFlags(const std::vector<PowerLogSource>& sources);
// (subtract plugged time, subtract background plugged time)
std::pair<bool, bool> buildArchiveTimezone(const PowerLogDB& day);
// The leading decimal digits of a version text (0 when none).
int leadingVersionNumber(std::string_view text);

// The page's view of the day's zone and window.
struct ArchiveTimezoneInfo {
  int64_t OffsetSeconds = 0;
  bool Found = false;
  double WindowStartSec = 0;
  double WindowEndSec = 0;
  double DataEndSec = 0;
  bool SubtractPluggedTime = false;
  bool SubtractForegroundPluggedTime = false;
  bool SubtractBackgroundPluggedTime = true;
  static constexpr auto fields() {
    return std::tuple{rec::field("OffsetSeconds", &ArchiveTimezoneInfo::OffsetSeconds),
                      rec::field("Found", &ArchiveTimezoneInfo::Found),
                      rec::field("WindowStartSec", &ArchiveTimezoneInfo::WindowStartSec),
                      rec::field("WindowEndSec", &ArchiveTimezoneInfo::WindowEndSec),
                      rec::field("DataEndSec", &ArchiveTimezoneInfo::DataEndSec),
                      rec::field("SubtractPluggedTime", &ArchiveTimezoneInfo::SubtractPluggedTime),
                      rec::field("SubtractForegroundPluggedTime", &ArchiveTimezoneInfo::SubtractForegroundPluggedTime),
                      rec::field("SubtractBackgroundPluggedTime", &ArchiveTimezoneInfo::SubtractBackgroundPluggedTime)};
  }
};
ArchiveTimezoneInfo archiveTimezoneInfo(const PowerLogDB& day);

}  // namespace tovrax::powerlog
