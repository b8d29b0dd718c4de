#include "tables/device.h"

#include <algorithm>

#include "tables/internal.h"

namespace tovrax::tables {
namespace {

std::unique_ptr<re2::RE2> gProductionDatePattern;
TextMap<std::string> gProfileInstall;
TextMap<std::vector<std::string>> gMonitorRecordKeys;
std::vector<std::string> gPidKeys = {"pid", "Pid", "", "", "", ""};
std::vector<std::string> gPidNameKeys = {"pid", "Pid", "name", "Name", "", ""};
int64_t gRecordSizeLimit = 0;
std::unique_ptr<re2::RE2> gPowerLogNamePattern, gPowerLogNamePattern2, gPowerLogDatePattern, gBundleIdPattern;
std::vector<std::string> gTimeColumns(4);
TextMap<bool> gTimestampColumns;
std::vector<std::string> gTextColumns(15);
TextMap<bool> gUnwindowedTables;
std::vector<std::string> gBundleIdExclusions = {"", "webkit", "", "", "", ".agent.", "", "", "prewarm", "", "", "", ""};

}  // namespace

const re2::RE2& productionDatePattern() { return detail::requirePattern(gProductionDatePattern, "productionDatePattern"); }
const TextMap<std::string>& profileInstallTable() { return gProfileInstall; }
const TextMap<std::vector<std::string>>& monitorRecordKeys() { return gMonitorRecordKeys; }
const std::vector<std::string>& pidKeys() { return gPidKeys; }
const std::vector<std::string>& pidNameKeys() { return gPidNameKeys; }
int64_t recordSizeLimit() { return gRecordSizeLimit; }
const re2::RE2& powerLogNamePattern() { return detail::requirePattern(gPowerLogNamePattern, "powerLogNamePattern"); }
const re2::RE2& powerLogNamePattern2() { return detail::requirePattern(gPowerLogNamePattern2, "powerLogNamePattern2"); }
const re2::RE2& powerLogDatePattern() { return detail::requirePattern(gPowerLogDatePattern, "powerLogDatePattern"); }
const std::vector<std::string>& powerLogTimeColumns() { return gTimeColumns; }
const TextMap<bool>& powerLogTimestampColumns() { return gTimestampColumns; }
const re2::RE2& bundleIdPattern() { return detail::requirePattern(gBundleIdPattern, "bundleIdPattern"); }
const std::vector<std::string>& powerLogTextColumns() { return gTextColumns; }
const TextMap<bool>& powerLogUnwindowedTables() { return gUnwindowedTables; }
const std::vector<std::string>& bundleIdExclusions() { return gBundleIdExclusions; }

bool isBundleIdLike(std::string_view name) {
  if (std::count(name.begin(), name.end(), '.') < 2) return false;
  for (const auto& ex : gBundleIdExclusions)
    if (name.find(ex) != std::string_view::npos) return false;
  return true;
}

namespace detail {

Status buildDeviceTables() {
  // Component codes carry the vendor in their first three characters, then the last digit of the
  // year, the week of the year and the day of the week.
  TRY(compilePattern(gProductionDatePattern, "productionDatePattern",
                     R"re(^[A-Z0-9]{3}([0-9])([0-5][0-9])([1-7]))re"));
  gProfileInstall = {{"BatteryLife", "/iOS/iOS_Logs/BatteryLife.mobileconfig"}};
  return ok();
}

Status buildMonitorTables() {
  gMonitorRecordKeys = {
      {"sys_cpu", {"timeStamp", "totalLoad"}},
      {"sys_mem", {"timeStamp", "physMemSize", "freeMemory", "usedMemory", "cachedFiles", "swapUsed",
                   "appMemory", "wiredMemory", "compressed"}},
      {"sys_disk", {"timeStamp", "dataRead", "dataWritten", "readOps", "writeOps"}},
  };
  gPidKeys[2] = "cpuUsage";
  gPidKeys[3] = "physFootprint";
  gPidKeys[4] = "memResidentSize";
  gPidKeys[5] = "threadCount";
  gPidNameKeys[4] = "CFBundleIdentifier";
  gPidNameKeys[5] = "CFBundleDisplayName";
  gRecordSizeLimit = maxDropFileSize - 134217728;  // 128 MiB
  return ok();
}

Status buildPowerLogTables() {
  TRY(compilePattern(gPowerLogNamePattern, "powerLogNamePattern", R"re(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)re"));
  TRY(compilePattern(gPowerLogNamePattern2, "powerLogNamePattern2", R"re(^[0-9]{2}-[0-9]{2}(?:-[0-9]{2})?$)re"));
  TRY(compilePattern(gPowerLogDatePattern, "powerLogDatePattern",
                     R"re(^([0-9]{4}-[0-9]{2}-[0-9]{2})(?:[T_.-]?[0-9]{2}[-:.]?[0-9]{2}(?:[-:.]?[0-9]{2})?)?$)re"));
  gTimeColumns[0] = "timestamp";
  gTimeColumns[1] = "timestamp";
  gTimeColumns[2] = "timestamp";
  gTimeColumns[3] = "timestampLogged";
  gTimestampColumns = {{"timestamp", true},      {"timestampEnd", true}, {"timestampLogged", true},
                       {"timestampStart", true}, {"StartTime", true},    {"EndTime", true}};
  // Redacted, empty-like, numeric-only and UUID names stand for an app the archive could not name.
  TRY(compilePattern(gBundleIdPattern, "bundleIdPattern",
                     R"re((?i)^(?:<private>|\(null\)|null|none|unknown|[0-9]+|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$)re"));
  const char* text[] = {"BundleID", "BundleId", "bundleID", "bundleId", "AppBundleId", "ApplicationName",
                        "AppName", "ProcessName", "LaunchdName", "Name", "Identifier", "identifier",
                        "Client", "ClientName", "Process"};
  for (size_t i = 0; i < gTextColumns.size(); ++i) gTextColumns[i] = text[i];
  gUnwindowedTables = {{"PLBatteryAgent_EventNone_BatteryConfig", true}, {"PLConfigAgent_EventNone_Config", true}};
  gBundleIdExclusions[0] = "com.apple.";
  gBundleIdExclusions[2] = ".extension";
  gBundleIdExclusions[3] = ".widget";
  gBundleIdExclusions[4] = ".xpc";
  gBundleIdExclusions[6] = ".helper";
  gBundleIdExclusions[7] = ".daemon";
  gBundleIdExclusions[9] = ".service";
  gBundleIdExclusions[10] = ".plugin";
  gBundleIdExclusions[11] = ".framework";
  gBundleIdExclusions[12] = ".intents";
  return ok();
}

}  // namespace detail
}  // namespace tovrax::tables
