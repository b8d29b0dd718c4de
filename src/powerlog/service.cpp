#include "powerlog/service.h"

#include "base/log.h"
#include "powerlog/archive.h"
#include "powerlog/battery.h"
#include "powerlog/day.h"
#include "powerlog/multi.h"
#include "powerlog/query_names.h"
#include "powerlog/rows.h"
#include "powerlog/sync.h"
#include "powerlog/user_apps.h"
#include "workbench/registry.h"

namespace tovrax::powerlog {

using app::ResultEnvelope;

namespace {

Result<std::string> selectedUdid() {
  auto device = workbench::selectedDevice();
  if (!device || device->UDID.empty()) return fail(workbench::errNoDeviceSelected);
  return device->UDID;
}

ResultEnvelope failed(std::string_view method, const Error& e) {
  log::error(std::string(method) + " failed", {{"error", e}});
  return app::TranslateError(e);
}

}  // namespace

ResultEnvelope PowerLogService::ListPLSQLDates() {
  auto udid = selectedUdid();
  if (!udid) return failed("ListPLSQLDates", udid.error());
  auto dir = archiveDirFor(*udid);
  if (!dir) return failed("ListPLSQLDates", dir.error());
  auto days = listArchiveDates(*dir);
  if (!days) return failed("ListPLSQLDates", days.error());
  return app::success(nlohmann::ordered_json(*days));
}

ResultEnvelope PowerLogService::ListPLSQLDateInfo() {
  auto udid = selectedUdid();
  if (!udid) return failed("ListPLSQLDateInfo", udid.error());
  auto dir = archiveDirFor(*udid);
  if (!dir) return failed("ListPLSQLDateInfo", dir.error());
  auto infos = listArchiveDateInfo(*dir);
  if (!infos) return failed("ListPLSQLDateInfo", infos.error());
  return app::success(json::encode(*infos));
}

ResultEnvelope PowerLogService::SyncPowerlogs() {
  auto udid = selectedUdid();
  if (!udid) return failed("SyncPowerlogs", udid.error());
  return runPowerLogFlight(*udid, FlightKind::sync, [&] { return syncAndCheckPowerLogs(*udid); });
}

ResultEnvelope PowerLogService::MergeDB() {
  auto udid = selectedUdid();
  if (!udid) return failed("MergeDB", udid.error());
  // Through the device's flight too, so it never writes the same pulls beside a running sync.
  return runPowerLogFlight(*udid, FlightKind::merge, [&] { return syncPowerLogs(*udid); });
}

ResultEnvelope PowerLogService::GetArchiveTimezone(std::string date) {
  auto day = openPowerLogForDate(date);
  if (!day) return failed("GetArchiveTimezone", day.error());
  auto info = archiveTimezoneInfo(*day);
  day->close();
  return app::success(json::encode(info));
}

namespace {
// Opens the day, builds the answer's Data from it, and closes the day before answering.
template <class F>
ResultEnvelope withDay(std::string_view method, const std::string& date, F build) {
  auto day = openPowerLogForDate(date);
  if (!day) return failed(method, day.error());
  Json data = build(*day);
  day->close();
  return app::success(std::move(data));
}
}  // namespace

ResultEnvelope PowerLogService::GetBatteryUIFromFile(std::string date) {
  return withDay("GetBatteryUIFromFile", date, [](PowerLogDB& d) { return batteryLevelData(d); });
}

ResultEnvelope PowerLogService::GetBatteryDetailFromFile(std::string date) {
  return withDay("GetBatteryDetailFromFile", date, [](PowerLogDB& d) { return batteryDetailData(d); });
}

ResultEnvelope PowerLogService::GetBatterySaverModeFromFile(std::string date) {
  return withDay("GetBatterySaverModeFromFile", date, [](PowerLogDB& d) { return batterySaverData(d); });
}

ResultEnvelope PowerLogService::GetBatteryShutdownsFromFile(std::string date) {
  return withDay("GetBatteryShutdownsFromFile", date, [&](PowerLogDB& d) -> Json {
    // The later files come from the selected device's validated archive folder; without one
    // nothing is added.
    std::filesystem::path dir;
    if (auto udid = selectedUdid())
      if (auto p = archiveDirFor(*udid)) dir = *p;
    std::vector<ShutdownEvent> events;
    if (dir.empty()) {
      PowerLogDB& day = d;
      events = computeShutdownEvents(queryTableRows(day, std::string(kShutdownTable), false));
    } else {
      events = dayShutdownEvents(d, dir, date);
    }
    return json::encode(events);
  });
}

namespace {
template <class Query>
ResultEnvelope multiQuery(std::string_view method, const std::string& date, const std::vector<std::string>& tables,
                          Query query) {
  if (tables.empty()) return app::success(Json::object());
  // Without the device's list (no device, no connection) the names come from the archive alone.
  NameMap userApps;
  if (auto apps = cachedUserApps()) userApps = std::move(*apps);
  auto day = openPowerLogForDate(date);
  if (!day) return failed(method, day.error());
  auto rows = query(*day, tables, userApps);
  day->close();
  if (!rows) return failed(method, rows.error());
  return app::success(tableRowsJson(*rows));
}
}  // namespace

ResultEnvelope PowerLogService::QueryMultiRaw(std::string date, std::vector<std::string> tables) {
  return multiQuery("QueryMultiRaw", date, tables, queryMultiRaw);
}

ResultEnvelope PowerLogService::QueryMultiRawUserApps(std::string date, std::vector<std::string> tables) {
  return multiQuery("QueryMultiRawUserApps", date, tables, queryMultiRawUserApps);
}

}  // namespace tovrax::powerlog
