// The battery series of a day, and the switched-off periods found in the day's and later files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "archive_env.h"
#include "powerlog/battery.h"

namespace tovrax::powerlog {
namespace {

constexpr int64_t kDay = 86400;

// Holds just the columns an event is computed from; flag is a double so that a test can pass NaN.
RowMap shutdownRow(double s, double b, double v, double flag) {
  return {{"BatteryShutdownTimestamp", s}, {"BootTimestamp", b}, {"Voltage", v}, {"IsInvalid", flag}};
}

TEST(Shutdowns, EventsFromRows) {
  const double t = 1714560000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows are deliberately out of order, since the result has to be sorted by shutdown time.
  // Each rejected row breaks one rule only and would otherwise be kept.
  Rows rows{
      shutdownRow(t + 5000, t + 5059, 3.7, 0),    // 59 s off: a restart
      shutdownRow(t + 9000, t + 9060, 3.6, 0),    // 60 s off: kept
      shutdownRow(t + 1000.5, t + 2000, 3.5, 0),  // rounds to 1001 ...
      shutdownRow(t + 1001.4, t + 1500, 3.9, 0),  // ... as this one: merged, the earlier boot
      shutdownRow(t + 3000, t + 4000, 0, 0),      // no voltage
      shutdownRow(t + 3100, t + 4000, 3.7, 1),    // flagged
      shutdownRow(t + 3200, t + 4000, 3.7, nan),  // a NaN flag is no 0
      shutdownRow(5000, 6000, 3.7, 0),            // before 2001
  };
  auto ev = computeShutdownEvents(rows);
  ASSERT_EQ(ev.size(), 2u);
  // The merged event keeps the unrounded shutdown time 1000.5 and the voltage 3.5 of the first
  // row, but takes boot time 1500 from the second. Rounding serves only to find the match.
  EXPECT_EQ(ev[0].shutdownAt, t + 1000.5);
  EXPECT_EQ(ev[0].bootAt, t + 1500);
  EXPECT_EQ(ev[0].voltage, 3.5);
  EXPECT_EQ(ev[1].shutdownAt, t + 9000);
  // No events must encode as an empty list, not as null.
  EXPECT_EQ(json::encode(computeShutdownEvents({})).dump(), "[]");
}

// Each row is shutdown time, boot time and voltage. The shutdown time also fills the timestamp
// column, and IsInvalid is 0, so the rows count as valid.
std::string shutdownTable(const std::vector<std::array<double, 3>>& rows) {
  std::string sql =
      "CREATE TABLE PLBatteryAgent_EventPoint_BatteryShutdown (ID INTEGER PRIMARY KEY, timestamp REAL, "
      "BatteryShutdownTimestamp REAL, BootTimestamp REAL, Voltage REAL, IsInvalid INTEGER);";
  for (auto& r : rows) {
    char buf[200];
    // 17 significant digits bring a double back unchanged. With whole ten-digit seconds and a
    // voltage such as 3.6 the statement takes 194 characters, which fits the 199 that buf can
    // hold.
    std::snprintf(buf, sizeof buf,
                  "INSERT INTO PLBatteryAgent_EventPoint_BatteryShutdown (timestamp, BatteryShutdownTimestamp, "
                  "BootTimestamp, Voltage, IsInvalid) VALUES (%.17g, %.17g, %.17g, %.17g, 0);",
                  r[0], r[0], r[1], r[2]);
    sql += buf;
  }
  return sql;
}

class BatteryTest : public ArchiveTest {};

TEST_F(BatteryTest, LaterFilesAreReadUntilOneReachesPastTheDay) {
  auto day1 = dayOf(kMay1);
  // Switched off at the end of May 1; the boot is recorded only in the May 3 file.
  auto may3 = dayOf(kMay1 + 2 * kDay);
  // Off at 23:50 on May 1, on again at 00:01 on May 3.
  may3.extraSql = {shutdownTable({{kMay1 + kDay - 600, kMay1 + 2 * kDay + 60, 3.6}})};
  auto may4 = dayOf(kMay1 + 3 * kDay);
  // Also a shutdown of May 1, at 23:55. It would be a second row if this file were read, which is
  // how the test notices a search that goes too far.
  may4.extraSql = {shutdownTable({{kMay1 + kDay - 300, kMay1 + 3 * kDay, 3.6}})};
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", day1);
  // This log has no shutdown table, and that must not end the search before May 3.
  writeLog("powerlog_2024-05-02_0A1B2C3D.PLSQL", dayOf(kMay1 + kDay));
  writeLog("powerlog_2024-05-03_0A1B2C3D.PLSQL", may3);
  writeLog("powerlog_2024-05-04_0A1B2C3D.PLSQL", may4);
  // The last second of May 1, so the window includes both limits.
  double windowEnd = kMay1 + kDay - 1;
  auto rows = collectShutdownRecords(dir_, "2024-05-01", "PLBatteryAgent_EventPoint_BatteryShutdown", windowEnd);
  ASSERT_EQ(rows.size(), 1u);  // May 3 reaches past the window: May 4 is not opened
  EXPECT_EQ(anyToFloat(rows[0].at("BootTimestamp")), kMay1 + 2 * kDay + 60);
  // A window end of 0 and a date that cannot be parsed both give an empty result and no error.
  EXPECT_TRUE(collectShutdownRecords(dir_, "2024-05-01", "PLBatteryAgent_EventPoint_BatteryShutdown", 0).empty());
  EXPECT_TRUE(collectShutdownRecords(dir_, "bad", "PLBatteryAgent_EventPoint_BatteryShutdown", windowEnd).empty());

  auto day = openPowerLogDay(dir_, "2024-05-01");
  ASSERT_TRUE(day);
  // The open day covers May 1 only, so the folder is passed as well to reach the record in the May
  // 3 file.
  auto ev = dayShutdownEvents(*day, dir_, "2024-05-01");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].shutdownAt, kMay1 + kDay - 600);
}

TEST_F(BatteryTest, SeriesOfADayAndEmptyDays) {
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", dayOf(kMay1));
  auto day = openPowerLogDay(dir_, "2024-05-01");
  ASSERT_TRUE(day);
  auto level = batteryLevelData(*day);
  ASSERT_EQ(level.size(), 24u);
  // The level series carries its numbers as strings, timestamp included, while the detail series
  // below uses real numbers.
  EXPECT_TRUE(level[0]["Level"].is_string());
  EXPECT_EQ(std::stod(level[0]["timestamp"].get<std::string>()), kMay1);
  auto detail = batteryDetailData(*day);
  ASSERT_EQ(detail.size(), 24u);
  // Collected in iteration order, because the order of the keys is part of the expected output; a
  // sorted object would start with ExternalConnected.
  std::vector<std::string> keys;
  for (auto& [k, _] : detail[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "Level", "Voltage", "InstantAmperage", "Temperature",
                                            "IsCharging", "ExternalConnected"}));
  EXPECT_EQ(detail[0]["timestamp"], kMay1);
  EXPECT_TRUE(batterySaverData(*day).is_null());  // no low-power table
  // Closed before the folder is deleted and a new log is written under the same name.
  day->close();

  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  auto empty = dayOf(kMay1);
  empty.emptyTables = true;
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", empty);
  auto none = openPowerLogDay(dir_, "2024-05-01");
  ASSERT_TRUE(none);
  // With tables that exist but hold no rows the two series differ: the level is an empty list, the
  // detail is null.
  EXPECT_EQ(batteryLevelData(*none).dump(), "[]");
  EXPECT_TRUE(batteryDetailData(*none).is_null());
}

}  // namespace
}  // namespace tovrax::powerlog
