// Names of the device's power log: its file names, the tables this module reads and the queries on
// them, and the archive's own file names and limits. One place, so a misspelt name fails a test.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovrax::powerlog {

// ---- file names ----
// "powerlog_2024-05-01_12-30_0A1B2C3D.PLSQL" is the device's current log (timed);
// "powerlog_2024-04-30_0A1B2C3D.PLSQL.gz" an archived day (untimed, compressed).
inline constexpr std::string_view kNamePrefix = "powerlog";
inline constexpr std::string_view kExtension = ".PLSQL";
inline constexpr std::string_view kGzipSuffix = ".gz";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr char kNameSeparator = '_';
// Glob patterns of the crash-report area's listings.
inline constexpr std::string_view kDevicePattern = "*.PLSQL";
inline constexpr std::string_view kDeviceGzipPattern = "*.gz";
// The archive folder's date index.
inline constexpr std::string_view kIndexFileName = "powerlog_index.json";
// Day keys and the date part of file names: "2006-01-02" (sorts chronologically as text).
inline constexpr std::string_view kDayKeyFormat = "%Y-%m-%d";

// ---- time bases ----
// Unix time of 2001-01-01 00:00:00 UTC: stored times below it (and above 0) are relative.
inline constexpr double kReferenceTime = 978307200.0;
// A shifted time more than this past the present is a wrong offset.
inline constexpr double kFutureSlackSeconds = 2592000.0;  // 30 days
// Day spans: a file's range longer than this gives no dates; a shifted range further than the
// window from its name date is logged.
inline constexpr int kMaxRangeDays = 400;
inline constexpr int kNameDateWindowDays = 14;

// ---- tables ----
inline constexpr std::string_view kTimeOffsetTable = "PLStorageOperator_EventForward_TimeOffset";
inline constexpr std::string_view kTimeOffsetColumn = "system";
inline constexpr std::string_view kTimeZoneTable = "PLLocaleAgent_EventForward_TimeZone";
inline constexpr std::string_view kTimeZoneOffsetColumn = "SecondsFromGMT";
inline constexpr std::string_view kTimeZoneNameColumn = "TimeZoneName";
inline constexpr std::string_view kTimestampColumn = "timestamp";
inline constexpr std::string_view kBatteryUITable = "PLBatteryAgent_EventBackward_BatteryUI";
inline constexpr std::string_view kBatteryTable = "PLBatteryAgent_EventBackward_Battery";
inline constexpr std::string_view kDisplayTable = "PLDisplayAgent_EventForward_Display";
inline constexpr std::string_view kApplicationTable = "PLApplicationAgent_EventForward_Application";
// Tables that always carry timestamps; together they give a file's data range.
inline constexpr std::array<std::string_view, 4> kBoundTables = {kBatteryUITable, kBatteryTable, kDisplayTable,
                                                                 kApplicationTable};

// ---- queries ----
inline constexpr std::string_view kOpenOptions = "?mode=ro";
inline constexpr std::string_view kTableCountQuery = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
// prefix + quoted table name + suffix: the table's first and last time.
inline constexpr std::string_view kTimeBoundsPrefix = "SELECT MIN(timestamp), MAX(timestamp) FROM ";
inline constexpr std::string_view kTimeBoundsSuffix = " WHERE timestamp IS NOT NULL";
inline constexpr std::string_view kValidationQuery = "SELECT COUNT(*) FROM sqlite_master";
inline constexpr std::string_view kTimeZoneCountQuery = "SELECT COUNT(*) FROM PLLocaleAgent_EventForward_TimeZone";
inline constexpr std::string_view kTimeZoneQuery =
    "SELECT SecondsFromGMT, timestamp FROM PLLocaleAgent_EventForward_TimeZone ORDER BY timestamp DESC LIMIT 1";
inline constexpr std::string_view kTimeOffsetCountQuery = "SELECT COUNT(*) FROM PLStorageOperator_EventForward_TimeOffset";
// The latest usable offset (at least the bound argument) first, else the latest of any.
inline constexpr std::string_view kTimeOffsetQuery =
    "SELECT system FROM PLStorageOperator_EventForward_TimeOffset "
    "ORDER BY (system >= ?) DESC, timestamp DESC LIMIT 1";

// ---- limits ----
// Largest file pulled from the device, and largest decompressed log; past either the file is skipped.
inline constexpr uint64_t kMaxPulledBytes = 1ULL << 30;
inline constexpr uint64_t kMaxDecompressedBytes = 4ULL << 30;
// A UDID as the archive folder's name: hex digits and dashes, at most this long.
inline constexpr size_t kMaxUdidLength = 64;
// Attempts to remove a surplus file of a day, with the wait after each failure.
inline constexpr int kRemoveAttempts = 20;
// Listings of the crash-report area before the old copies are removed.
inline constexpr int kOldCopyListings = 3;

// ---- message ids ----
inline constexpr std::string_view kUsbRequiredId = "powerlog_usb_required";
inline constexpr std::string_view kNoDataId = "powerlog_no_plsql_data";
inline constexpr std::string_view kDataDirMissingId = "powerlog_data_dir_missing";
// The selected device changed while a sync started, and a flight that ended without its result.
inline constexpr std::string_view kDeviceChangedId = "operation_fail";
inline constexpr std::string_view kFlightUnfinishedId = "operation_fail";

}  // namespace tovrax::powerlog
