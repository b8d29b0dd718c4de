// The battery series of a day: the level curve, the detailed readings, low-power mode and the
// periods the device was switched off (whose boot can be recorded in files of later days).
#pragma once

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "powerlog/day.h"
#include "powerlog/rows.h"

namespace tovrax::powerlog {

struct ShutdownEvent {
  double shutdownAt = 0;
  double bootAt = 0;
  double voltage = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("shutdownAt", &ShutdownEvent::shutdownAt),
                      rec::field("bootAt", &ShutdownEvent::bootAt),
                      rec::field("voltage", &ShutdownEvent::voltage)};
  }
};

// The answers' Data from an open day: the level list is [] when empty, detail and saver null.
Json batteryLevelData(PowerLogDB& day);
Json batteryDetailData(PowerLogDB& day);
Json batterySaverData(PowerLogDB& day);

// Shutdown rows of the archive files of days after `date`'s next day, read one file at a time
// until one reaches past windowEnd.
Rows collectShutdownRecords(const std::filesystem::path& dir, const std::string& date, const std::string& table,
                            double windowEnd);
std::vector<ShutdownEvent> computeShutdownEvents(const Rows& rows);
std::vector<ShutdownEvent> dayShutdownEvents(PowerLogDB& day, const std::filesystem::path& dir,
                                             const std::string& date);

}  // namespace tovrax::powerlog
