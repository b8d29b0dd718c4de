// The bound day methods against the selected device's archive folder.
#include <gtest/gtest.h>

#include "archive_env.h"
#include "powerlog/service.h"
#include "workbench/registry.h"

namespace tovrax::powerlog {
namespace {

// The service is constructed with the fixture, before SetUp selects the device, so it has to look
// up the selection on each call and cannot keep the one from its construction.
class DayServiceTest : public SelectedArchiveTest {
 protected:
  PowerLogService service_;
};

TEST_F(DayServiceTest, AnswersFromTheSelectedDevicesArchive) {
  auto spec = dayOf(kMay1);
  // Two shutdowns inside the day that starts at 1714492800. The first boots after 59 seconds and
  // the second after 60, which puts them on either side of the limit for a real switch-off.
  spec.extraSql = {
      "CREATE TABLE PLBatteryAgent_EventPoint_BatteryShutdown (ID INTEGER PRIMARY KEY, timestamp REAL, "
      "BatteryShutdownTimestamp REAL, BootTimestamp REAL, Voltage REAL, IsInvalid INTEGER)",
      "INSERT INTO PLBatteryAgent_EventPoint_BatteryShutdown (timestamp, BatteryShutdownTimestamp, BootTimestamp, "
      "Voltage, IsInvalid) VALUES (1714500000, 1714500000, 1714500059, 3.7, 0), "
      "(1714510000, 1714510000, 1714510060, 3.7, 0)"};
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);

  auto tz = service_.GetArchiveTimezone("2024-05-01");
  ASSERT_EQ(tz.status, 0) << tz.error;
  EXPECT_EQ(tz.data["OffsetSeconds"], 28800);
  EXPECT_EQ(tz.data["WindowStartSec"], kMay1);
  // One row per hour, 00:00 to 23:00, gives 24.
  EXPECT_EQ(service_.GetBatteryUIFromFile("2024-05-01").data.size(), 24u);
  EXPECT_EQ(service_.GetBatteryDetailFromFile("2024-05-01").data.size(), 24u);
  // The generated log has no low-power table, and that is answered with null and not with an empty
  // list.
  EXPECT_TRUE(service_.GetBatterySaverModeFromFile("2024-05-01").data.is_null());
  auto shutdowns = service_.GetBatteryShutdownsFromFile("2024-05-01");
  ASSERT_EQ(shutdowns.status, 0);
  ASSERT_EQ(shutdowns.data.size(), 1u);  // the 59 s one is a restart
  EXPECT_EQ(shutdowns.data[0]["shutdownAt"], 1714510000);
  // Every open day was closed again.
  ASSERT_TRUE(powerLogArchiveLock().try_lock());
  powerLogArchiveLock().unlock();

  // A day without files, and no device selected: failures, no data.
  workbench::resetSelectionForTest();
  // The same service and the same date as before, so the missing selection is the only thing that
  // can make these calls fail.
  for (auto env : {service_.GetArchiveTimezone("2024-05-01"), service_.GetBatteryUIFromFile("2024-05-01"),
                   service_.GetBatteryDetailFromFile("2024-05-01"), service_.GetBatterySaverModeFromFile("2024-05-01"),
                   service_.GetBatteryShutdownsFromFile("2024-05-01")})
    EXPECT_EQ(env.error, workbench::errNoDeviceSelected.text);
}

TEST_F(DayServiceTest, GeneratedBatteryEvents) {
  auto spec = dayOf(kMay1);
  spec.extraSql = fakes::batteryEventSql(kMay1);
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);
  auto shutdowns = service_.GetBatteryShutdownsFromFile("2024-05-01");
  ASSERT_EQ(shutdowns.data.size(), 1u);
  // The generated shutdown lies at 04:00 local time.
  EXPECT_EQ(shutdowns.data[0]["shutdownAt"], kMay1 + 4 * 3600);
  auto saver = service_.GetBatterySaverModeFromFile("2024-05-01");
  ASSERT_EQ(saver.data.size(), 2u);
  EXPECT_EQ(saver.data[0]["Value"], 1);
  // Two saver rows are expected, the first switching the mode on and the second at 11:00 local
  // time.
  EXPECT_EQ(saver.data[1]["timestamp"], kMay1 + 11 * 3600);
}

TEST_F(DayServiceTest, AnEmptyArchiveHasNoDataForTheDay) {
  // SetUp has created the archive folder, so this is the answer for a folder without logs. Status
  // 1 marks the failure, where the calls above return 0.
  auto env = service_.GetBatteryUIFromFile("2024-05-01");
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.error, "powerlog_no_plsql_data");
}

}  // namespace
}  // namespace tovrax::powerlog
