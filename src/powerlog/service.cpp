#include "powerlog/service.h"

#include "base/log.h"
#include "powerlog/archive.h"
#include "powerlog/day.h"
#include "powerlog/sync.h"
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

}  // namespace tovrax::powerlog
