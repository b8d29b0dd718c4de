// The bound power-log service. It holds no state: the archive lock, the sync flights and the
// user-app cache are process-wide.
#pragma once

#include <string>
#include <vector>

#include "app/envelope.h"

namespace tovrax::powerlog {

class PowerLogService {
 public:
  // The day keys the selected device's archive covers, ascending.
  app::ResultEnvelope ListPLSQLDates();
  // One entry per archive file: its name date and the day keys of its first and last data.
  app::ResultEnvelope ListPLSQLDateInfo();
  // Pulls the selected device's power logs; one run per device, callers during a run share it.
  app::ResultEnvelope SyncPowerlogs();
  // The same pull without the cache reset and the final check (not called by the page).
  app::ResultEnvelope MergeDB();
  // The recorded time zone of the day's files, the day's window and the plugged-time flags.
  app::ResultEnvelope GetArchiveTimezone(std::string date);
  // The day's battery series.
  app::ResultEnvelope GetBatteryUIFromFile(std::string date);
  app::ResultEnvelope GetBatteryDetailFromFile(std::string date);
  app::ResultEnvelope GetBatterySaverModeFromFile(std::string date);
  app::ResultEnvelope GetBatteryShutdownsFromFile(std::string date);
  // Rows of the named tables of a day with app names; the second keeps only the user's apps in
  // the per-app tables and completes names from the App Store.
  app::ResultEnvelope QueryMultiRaw(std::string date, std::vector<std::string> tables);
  app::ResultEnvelope QueryMultiRawUserApps(std::string date, std::vector<std::string> tables);
};

}  // namespace tovrax::powerlog
