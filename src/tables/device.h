// Tables of the device services, the performance monitor and the power-log analysis.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tables/types.h"

namespace re2 { class RE2; }

namespace tovrax::tables {

// --- device services ---
// Component production codes: group 1 the year digit, group 2 the week, group 3 the weekday.
const re2::RE2& productionDatePattern();
// Profile name as the page asks for it -> its path on the profile download service.
const TextMap<std::string>& profileInstallTable();

// --- performance monitor ---
// Record kind -> the members of that kind's recorded sample.
const TextMap<std::vector<std::string>>& monitorRecordKeys();
// "pid" and "Pid", then the process attributes a recorded process row keeps.
const std::vector<std::string>& pidKeys();
// The members a collected process row keeps: the process id, the name and the app fields.
const std::vector<std::string>& pidNameKeys();
// Largest record file the monitor writes and reads back.
inline constexpr int64_t maxDropFileSize = 4294967296;  // 4 GiB
// A recording stops once its byte count reaches this (4 GiB less 128 MiB of head room).
int64_t recordSizeLimit();
// True when a recording of `bytes` has reached the limit.
inline bool recordSizeReached(int64_t bytes) { return bytes >= recordSizeLimit(); }

// --- power-log analysis ---
// A whole calendar-date part of an archive file name ("2024-03-09").
const re2::RE2& powerLogNamePattern();
// A time-of-day part of an archive file name ("14-05" or "14-05-33").
const re2::RE2& powerLogNamePattern2();
// A combined date-and-time part; group 1 is the date.
const re2::RE2& powerLogDatePattern();
// Time columns of the archive steps: time range, day window, probe and local time, in this order.
const std::vector<std::string>& powerLogTimeColumns();
// Columns whose positive values are times (seconds; relative ones get the archive's offset).
const TextMap<bool>& powerLogTimestampColumns();
// A name that is no readable app name: a placeholder or an unresolved identifier.
const re2::RE2& bundleIdPattern();
// Columns that hold app, bundle or process names.
const std::vector<std::string>& powerLogTextColumns();
// Tables read without the day window.
const TextMap<bool>& powerLogUnwindowedTables();
// Fragments that keep a dotted name from counting as a bundle identifier.
const std::vector<std::string>& bundleIdExclusions();
// At least two "." and none of bundleIdExclusions.
bool isBundleIdLike(std::string_view name);

namespace detail {
Status buildDeviceTables();
Status buildMonitorTables();
Status buildPowerLogTables();
}

}  // namespace tovrax::tables
