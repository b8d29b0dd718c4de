// Names and SQL texts of the day queries: opening a day, its window, the archive's identity and
// version rows, and the generic table reads with their name passes. Table names from the page are
// checked and confirmed before they are spliced (always double-quoted) between these texts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovrax::powerlog {

// ---- opening one file ----
// The device's file is outside input: no writes, and no functions a crafted schema could reach.
inline constexpr std::array<std::string_view, 3> kSetupStatements = {
    "PRAGMA query_only = ON",
    "PRAGMA trusted_schema = OFF",
    "PRAGMA busy_timeout = 5000",
};

// ---- the window ----
// The window in the file's relative time base (first pair) and in Unix time (second pair).
inline constexpr std::string_view kWindowClause4 =
    "((timestamp >= ? AND timestamp <= ?) OR (timestamp >= ? AND timestamp <= ?))";
inline constexpr std::string_view kWindowClause2 = "(timestamp >= ? AND timestamp <= ?)";
// prefix + quoted table: the table's last time.
inline constexpr std::string_view kLastTimePrefix = "SELECT MAX(timestamp) FROM ";

// ---- identity and version of the system that wrote a file ----
// The OS build the device ran while logging; two files of one day with different builds belong to
// different installations.
inline constexpr std::string_view kConfigTable = "PLConfigAgent_EventNone_Config";
inline constexpr std::string_view kConfigPointTable = "PLConfigAgent_EventPoint_Config";
inline constexpr std::array<std::string_view, 2> kIdentityTables = {kConfigTable, kConfigPointTable};
// "SELECT Build, timestamp FROM " + table + " WHERE " + clause + suffix
inline constexpr std::string_view kIdentityPrefix = "SELECT Build, timestamp FROM ";
inline constexpr std::string_view kIdentityInfix = " WHERE ";
inline constexpr std::string_view kIdentitySuffix = " AND Build IS NOT NULL ORDER BY timestamp DESC LIMIT 1";
// The OS version ("16.4", "22.0") with its time.
inline constexpr std::array<std::string_view, 2> kVersionQueries = {
    "SELECT Version, timestamp FROM PLConfigAgent_EventNone_Config ORDER BY timestamp DESC LIMIT 1",
    "SELECT Version, timestamp FROM PLConfigAgent_EventPoint_Config ORDER BY timestamp DESC LIMIT 1",
};
// Plugged-in time is subtracted by the page for these major versions.
inline constexpr int kSubtractMinVersion = 20;
inline constexpr int kSubtractMaxVersion = 23;

// ---- table reads ----
inline constexpr std::string_view kSortColumn = "timestamp";
inline constexpr std::string_view kIdColumn = "ID";
inline constexpr std::string_view kRowsPrefix = "SELECT * FROM ";
inline constexpr std::string_view kTimeProbePrefix = "SELECT timestamp FROM ";
inline constexpr std::string_view kTimeProbeSuffix = " WHERE timestamp IS NOT NULL LIMIT 1";
inline constexpr std::string_view kOrderSuffix = " ORDER BY timestamp";
// The newest Unix-time row before the window's widened start (bound: reference time, start).
inline constexpr std::string_view kLookBackSuffix =
    " WHERE timestamp >= ? AND timestamp < ? ORDER BY timestamp DESC LIMIT 1";
// The newest relative-time row before it (bound: start less the file's offset).
inline constexpr std::string_view kRelativeLookBackSuffix =
    " WHERE timestamp > 0 AND timestamp < ? ORDER BY timestamp DESC LIMIT 1";
// Widening of the window on each side, so series start and end in the state of their edges.
inline constexpr double kWindowMargin = 3600;

// The time columns, the name columns and the placeholder-name pattern are the lookup tables'.
// A value beginning thus may be filled from a duplicate row; a duplicate's value beginning thus
// gives nothing better.
// ("<private>" is how the device writes a redacted value.)
inline constexpr std::string_view kReplaceablePrefix = "<";
inline constexpr std::string_view kRefusedPrefix = "<";
// Fields the passes add to rows.
inline constexpr std::string_view kRawNameField = "rawName";
inline constexpr std::string_view kResolvedNameField = "resolvedName";
inline constexpr std::string_view kAppNameField = "appName";
inline constexpr std::string_view kNameField = "Name";
inline constexpr std::string_view kPlaceholderMessageId = "powerlog_unknown_app";

// ---- the archive's own name tables ----
inline constexpr std::string_view kAllAppsTable = "PLApplicationAgent_EventNone_AllApps";
inline constexpr std::string_view kAllAppsQuery =
    "SELECT AppBundleId, AppName, AppDisplayName, AppType FROM PLApplicationAgent_EventNone_AllApps";
inline constexpr std::array<int64_t, 3> kAppKinds = {3, 4, 101};
// The phone's own process is listed by its bundle; its daemons log under these names.
inline constexpr std::string_view kAliasKey = "com.apple.mobilephone";
inline constexpr std::array<std::string_view, 2> kAliasKeys = {"callservicesd", "mediaserverd"};
inline constexpr std::string_view kProcessTable = "PLProcessMonitorAgent_EventNone_ProcessID";
inline constexpr std::string_view kProcessPairQuery =
    "SELECT ProcessName, BundleID FROM PLProcessMonitorAgent_EventNone_ProcessID";
inline constexpr std::string_view kNodesTable = "PLAccountingOperator_EventNone_Nodes";
inline constexpr std::string_view kNodesQuery = "SELECT ID, Name FROM PLAccountingOperator_EventNone_Nodes";
inline constexpr std::string_view kKnownNamesQuery =
    "SELECT DISTINCT AppBundleId FROM PLApplicationAgent_EventNone_AllApps";
inline constexpr std::string_view kProcessNamesQuery =
    "SELECT DISTINCT ProcessName FROM PLProcessMonitorAgent_EventNone_ProcessID";

}  // namespace tovrax::powerlog

namespace tovrax::powerlog {

// ---- battery series ----
inline constexpr std::string_view kLevelColumn = "Level";
inline constexpr std::string_view kLevelSecondColumn = "IsCharging";
inline constexpr std::string_view kVoltageColumn = "Voltage";
inline constexpr std::string_view kAmperageColumn = "InstantAmperage";
inline constexpr std::string_view kTemperatureColumn = "Temperature";
inline constexpr std::string_view kChargingColumn = "IsCharging";
inline constexpr std::string_view kExternalColumn = "ExternalConnected";
inline constexpr std::string_view kLowPowerTable = "PLBatteryAgent_EventForward_LowPowerMode";
inline constexpr std::string_view kLowPowerValueColumn = "Value";
inline constexpr std::string_view kShutdownTable = "PLBatteryAgent_EventPoint_BatteryShutdown";
inline constexpr std::string_view kShutdownTimeColumn = "BatteryShutdownTimestamp";
inline constexpr std::string_view kBootTimeColumn = "BootTimestamp";
inline constexpr std::string_view kShutdownFlagColumn = "IsInvalid";
// A shorter off period is a restart, not a shutdown.
inline constexpr double kMinOffSeconds = 60;

}  // namespace tovrax::powerlog

namespace tovrax::powerlog {

// ---- multi-table queries and app names ----
// Rows of the app list are not renamed; the accounting nodes get the app-name pass.
inline constexpr std::string_view kAppListTable = kAllAppsTable;
inline constexpr std::string_view kAppAttachTable = kNodesTable;
// Tables whose rows are one app's each: the user-app query keeps only the user's apps there.
inline constexpr std::array<std::string_view, 10> kPerAppTables = {
    "PLApplicationAgent_EventForward_Application",
    "PLAppTimeService_Aggregate_AppRunTime",
    "PLProcessNetworkAgent_EventInterval_UsageDiff",
    "PLCoalitionAgent_EventInterval_CoalitionInterval",
    "PLSpringBoardAgent_Aggregate_SBNotifications_Aggregate",
    "PLLocationAgent_EventForward_ClientStatus",
    "PLCameraAgent_EventForward_Camera",
    "PLAudioAgent_EventForward_NowPlaying",
    "PLVideoAgent_EventForward_Video",
    "PLPushAgent_EventPoint_ReceivedPush",
};
// Columns that may hold a row's app, in the order they are tried, and the one tried last.
inline constexpr std::array<std::string_view, 14> kAppKeyColumns = {
    "BundleID", "bundleID",  "BundleId",    "bundleId", "AppBundleId", "identifier", "Identifier",
    "ProcessName", "procName", "LaunchdName", "Client", "ClientName",  "Process",    "AppBundleID",
};
inline constexpr std::string_view kAppFallbackColumn = "Name";
// The vendor's own identifiers: named from the built-in tables, never asked of the App Store.
inline constexpr std::string_view kStoreExcludedPrefix = "com.apple.";
inline constexpr std::string_view kSystemAppPrefix = "com.apple.";
inline constexpr std::string_view kSystemStylePrefix = "com.apple.";
// A plug-in of an app, named after the app it extends.
inline constexpr std::string_view kExtensionPrefix = "extension:";
inline constexpr std::string_view kExtensionLabelEn = "Extension: ";
inline constexpr std::string_view kExtensionLabelZh = "扩展：";
// Flags the passes set on rows.
inline constexpr std::string_view kKnownProcessField = "isKnownProcess";
inline constexpr std::string_view kUserAppField = "isUserApp";
inline constexpr std::string_view kPlaceholderFlagField = "isPlaceholder";
inline constexpr std::string_view kAppFlagField = "isApp";
// A table name of other characters than [A-Za-z0-9_].
inline constexpr std::string_view kInvalidTableId = "powerlog_table_invalid";

}  // namespace tovrax::powerlog
