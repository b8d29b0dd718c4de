// Opening a day over overlapping archive files, its window and zone, and the table reads merged
// across the files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "archive_env.h"
#include "fakes/comma_locale.h"
#include "powerlog/day.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/rows.h"

namespace tovrax::powerlog {
namespace {

constexpr int64_t kMay2 = kMay1 + 86400;
constexpr int64_t kMay3 = kMay2 + 86400;
constexpr int64_t kH = 3600;
constexpr double kRelBase = 1000000000;  // the relative file's time offset

std::string eventsTable() { return "CREATE TABLE PLTest_Events (ID INTEGER PRIMARY KEY, timestamp REAL, Name TEXT, Value REAL)"; }
std::string num17(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
std::string event(int id, double t, const std::string& name, double v) {
  return "INSERT INTO PLTest_Events VALUES (" + std::to_string(id) + ", " + num17(t) + ", '" + name + "', " +
         num17(v) + ")";
}
std::string configRow(double t, const std::string& build, const std::string& version) {
  return "CREATE TABLE IF NOT EXISTS PLConfigAgent_EventNone_Config (ID INTEGER PRIMARY KEY, timestamp REAL, "
         "Build TEXT, Version TEXT); INSERT INTO PLConfigAgent_EventNone_Config (timestamp, Build, Version) VALUES (" +
         num17(t) + ", '" + build + "', '" + version + "')";
}

double num(const RowMap& r, const char* key) { return anyToFloat(r.at(key)); }
std::string text(const RowMap& r, const char* key) { return anyToString(r.at(key)); }

class DayTest : public ArchiveTest {
 protected:
  // Three days in UTC+8: A holds May 1 and the start of May 2, B the end of May 1 to the start
  // of May 3 (it covers May 2 fully), C May 3 with relative times.
  void writeThreeDays(std::vector<std::string> extraA = {}, std::vector<std::string> extraB = {}) {
    auto a = dayOf(kMay1);
    a.end = kMay2 + 6 * kH;
    a.extraSql = std::move(extraA);
    pathA = writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", a);
    auto b = dayOf(kMay1 + 20 * kH);
    b.end = kMay3 + 2 * kH;
    b.extraSql = std::move(extraB);
    pathB = writeLog("powerlog_2024-05-02_0A1B2C3D.PLSQL", b);
    auto c = dayOf(kMay3);
    c.relativeBase = kRelBase;
    c.timeOffset = kRelBase;
    c.extraSql = {eventsTable(), event(10, kMay2 + 4 * kH - kRelBase, "c", 7),
                  event(11, kMay2 + 5 * kH, "unix", 8)};
    pathC = writeLog("powerlog_2024-05-03_0A1B2C3D.PLSQL", c);
  }
  std::vector<std::string> sourcePaths(const PowerLogDB& day) {
    std::vector<std::string> out;
    for (auto& s : day.sources) out.push_back(s.path);
    return out;
  }
  std::string pathA, pathB, pathC;
};

TEST_F(DayTest, ChoosesTheFullFileThenTheNeighboursNewestEachOnce) {
  writeThreeDays();
  auto day = openPowerLogDay(dir_, "2024-05-02");
  ASSERT_TRUE(day) << day.error().text();
  // B is best (full beats A's partial cover) and is also May 2's newest: opened once.
  EXPECT_EQ(sourcePaths(*day), (std::vector<std::string>{pathB, pathA, pathC}));
  EXPECT_EQ(day->sources[2].offset, kRelBase);
  EXPECT_EQ(day->sources[0].offset, 0);
  EXPECT_EQ(day->offsetSeconds, 28800);
  EXPECT_TRUE(day->timezoneFound);
  EXPECT_EQ(day->windowStart, kMay2);
  EXPECT_EQ(day->windowEnd, kMay3 - 1);
  // Data runs past the day's end.
  EXPECT_EQ(day->dataEnd, 0);

  auto [clause, args] = day->sources[2].windowArgs(100 + kRelBase, 200 + kRelBase);
  EXPECT_EQ(std::ranges::count(clause, '?'), 4);
  EXPECT_EQ(args, (std::vector<SqlArg>{100.0, 200.0, 100 + kRelBase, 200 + kRelBase}));
  auto [clause2, args2] = day->sources[0].windowArgs(1, 2);
  EXPECT_EQ(std::ranges::count(clause2, '?'), 2);
  EXPECT_EQ(args2, (std::vector<SqlArg>{1.0, 2.0}));
}

TEST_F(DayTest, DifferentSystemsInTheWindowLeaveOnlyTheBestFile) {
  writeThreeDays({configRow(kMay2 + kH, "20G75", "16.6")}, {configRow(kMay2 + 2 * kH, "21A329", "17.0")});
  auto day = openPowerLogDay(dir_, "2024-05-02");
  ASSERT_TRUE(day);
  EXPECT_EQ(sourcePaths(*day), (std::vector<std::string>{pathB}));
}

TEST_F(DayTest, SameSystemKeepsEveryFile) {
  writeThreeDays({configRow(kMay2 + kH, "21A329", "17.0")}, {configRow(kMay2 + 2 * kH, "21A329", "17.0")});
  auto day = openPowerLogDay(dir_, "2024-05-02");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->sources.size(), 3u);
}

TEST_F(DayTest, ZoneWindowAndDataEnd) {
  auto spec = dayOf(kMay1, 0);
  spec.tzOffset.reset();
  spec.end = kMay1 + 10 * kH;
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);
  // No zone row: offset 0 and the day in UTC; the data stops before the day's end.
  int64_t utcMidnight = kMay1 + 28800;
  auto day = openPowerLogDay(dir_, "2024-05-01");
  ASSERT_TRUE(day);
  auto tz = archiveTimezoneInfo(*day);
  EXPECT_EQ(tz.OffsetSeconds, 0);
  EXPECT_FALSE(tz.Found);
  EXPECT_EQ(tz.WindowStartSec, utcMidnight);
  EXPECT_EQ(tz.WindowEndSec, utcMidnight + 86399);
  EXPECT_EQ(tz.DataEndSec, kMay1 + 10 * kH);
  // No version rows and no zone rows: plugged time is subtracted.
  EXPECT_TRUE(tz.SubtractPluggedTime);
  EXPECT_TRUE(tz.SubtractBackgroundPluggedTime);
  // The eight keys, in the page's order.
  auto j = json::encode(tz);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"OffsetSeconds", "Found", "WindowStartSec", "WindowEndSec", "DataEndSec",
                                            "SubtractPluggedTime", "SubtractForegroundPluggedTime",
                                            "SubtractBackgroundPluggedTime"}));
  day->close();

  // A day key that does not parse: no error, the window stays 0.
  auto bad = openPowerLogDay(dir_, "2024-13-40");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->windowEnd, 0);
  EXPECT_EQ(bad->dataEnd, 0);
}

TEST_F(DayTest, SubtractFlagFollowsTheVersion) {
  struct Case {
    const char* version;  // nullptr: no version rows
    bool subtract;
  } cases[] = {{"22.1", true}, {"20", true}, {"23.9", true}, {"19.0", false}, {"24", false}, {"x1", true}};
  // "x1" has no leading digit: counted as no version, and the zone row then says false... unless
  // none is recorded; the fixture records one, so false.
  cases[5].subtract = false;
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto spec = dayOf(kMay1);
    spec.extraSql = {configRow(kMay1 + kH, "21A329", c.version)};
    writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);
    auto day = openPowerLogDay(dir_, "2024-05-01");
    ASSERT_TRUE(day);
    EXPECT_EQ(archiveTimezoneInfo(*day).SubtractPluggedTime, c.subtract) << c.version;
    EXPECT_EQ(archiveTimezoneInfo(*day).SubtractForegroundPluggedTime, c.subtract) << c.version;
  }
  EXPECT_EQ(leadingVersionNumber("16.4"), 16);
  EXPECT_EQ(leadingVersionNumber("21E230"), 21);
  EXPECT_EQ(leadingVersionNumber("beta"), 0);
}

TEST_F(DayTest, OpenDayHoldsTheReadLockAndFilesAreReadOnly) {
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", dayOf(kMay1));
  auto day = openPowerLogDay(dir_, "2024-05-01");
  ASSERT_TRUE(day);
  EXPECT_FALSE(powerLogArchiveLock().try_lock());
  auto* db = day->sources[0].db.handle();
  auto pragma = [&](const char* sql) { return day->sources[0].db.count(sql).value_or(-1); };
  EXPECT_EQ(pragma("PRAGMA query_only"), 1);
  EXPECT_EQ(pragma("PRAGMA trusted_schema"), 0);
  EXPECT_NE(sqlite3_exec(db, "CREATE TABLE x (a)", nullptr, nullptr, nullptr), SQLITE_OK);
  day->close();
  ASSERT_TRUE(powerLogArchiveLock().try_lock());
  powerLogArchiveLock().unlock();

  // No file for the day, and a folder that cannot be listed: errors, and the lock is free again.
  EXPECT_FALSE(openPowerLogDay(dir_ / "missing", "2024-05-01"));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  EXPECT_FALSE(openPowerLogDay(dir_, "2024-05-01"));
  ASSERT_TRUE(powerLogArchiveLock().try_lock());
  powerLogArchiveLock().unlock();
}

TEST_F(DayTest, RowsMergedAcrossFilesDedupedAndSorted) {
  writeThreeDays({eventsTable(), event(6, kMay2 - 3 * kH, "too-early", 0), event(5, kMay2 - 2 * kH, "lookback", 0),
                  event(1, kMay2 + kH, "x", 1), event(2, kMay2 + 2 * kH, "com.example.notes", 2),
                  event(3, kMay2 + 3 * kH, "only-a", 3)},
                 {eventsTable(), event(1, kMay2 + kH, "x", 1), event(2, kMay2 + 2 * kH, "<private>", 5),
                  event(7, kMay3 + 5 * kH, "after", 0)});
  auto day = openPowerLogDay(dir_, "2024-05-02");
  ASSERT_TRUE(day);
  auto rows = queryTableRows(*day, "PLTest_Events", true);
  std::vector<std::string> names;
  for (auto& r : rows) names.push_back(text(r, "Name"));
  // The row in force at the window's start comes first; relative times are shifted into place.
  EXPECT_EQ(names, (std::vector<std::string>{"lookback", "x", "com.example.notes", "only-a", "c", "unix"}));
  // ID 2 differs between A and B: B reaches later, so its value wins and its redacted name is
  // filled from A's row.
  EXPECT_EQ(num(rows[2], "Value"), 5);
  EXPECT_EQ(text(rows[2], "rawName"), "<private>");
  EXPECT_EQ(num(rows[4], "timestamp"), kMay2 + 4 * kH);
  EXPECT_EQ(num(rows[5], "timestamp"), kMay2 + 5 * kH);
  EXPECT_GT(latestTimeOfSource(*day, 0), latestTimeOfSource(*day, 1));

  EXPECT_TRUE(queryTableRows(*day, "PLNoSuch_Table", true).empty());
}

TEST_F(DayTest, GeneratedFilesThatOverlapAgreeOnTheirCommonRows) {
  writeThreeDays();
  auto day = openPowerLogDay(dir_, "2024-05-02");
  ASSERT_TRUE(day);
  ASSERT_EQ(day->sources.size(), 3u);
  // A and B both hold May 1 20:00 to May 2 06:00: each reading comes once, in time order.
  auto rows = queryTableRows(*day, std::string(kBatteryUITable), true);
  ASSERT_FALSE(rows.empty());
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_LT(num(rows[i - 1], "timestamp"), num(rows[i], "timestamp")) << i;
}

TEST_F(DayTest, UnwindowedReadsAndTimeValues) {
  auto spec = dayOf(kMay1);
  spec.relativeBase = kRelBase;
  spec.timeOffset = kRelBase;
  spec.extraSql = {eventsTable(),
                   event(3, kMay1 + 10 * kH - kRelBase, "rel", 0),
                   event(1, kMay1 + 2 * kH, "unix", 0),
                   event(2, 0, "zero", 0),
                   "INSERT INTO PLTest_Events VALUES (4, 'soon', 'text', 0)",
                   "CREATE TABLE PLTest_NoTimes (ID INTEGER PRIMARY KEY, timestamp REAL, Level REAL)",
                   "INSERT INTO PLTest_NoTimes VALUES (1, NULL, 50), (2, NULL, 60)",
                   "CREATE TABLE PLTest_Plain (ID INTEGER PRIMARY KEY, Level REAL)",
                   "INSERT INTO PLTest_Plain VALUES (1, 70)"};
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);
  auto day = openPowerLogDay(dir_, "2024-05-01");
  ASSERT_TRUE(day);
  auto rows = queryTableRows(*day, "PLTest_Events", false);
  ASSERT_EQ(rows.size(), 4u);
  // Sorted by time; the raw 0 and the text count as 0 and keep their raw form.
  EXPECT_EQ(rows[0].at("timestamp"), RowValue(0.0));
  EXPECT_EQ(rows[1].at("timestamp"), RowValue(std::string("soon")));
  EXPECT_EQ(num(rows[2], "timestamp"), kMay1 + 2 * kH);
  EXPECT_EQ(num(rows[3], "timestamp"), kMay1 + 10 * kH);
  // A windowed table whose time probe finds no time, and a table without the time column.
  EXPECT_EQ(queryTableRows(*day, "PLTest_NoTimes", true).size(), 2u);
  EXPECT_EQ(queryTableRows(*day, "PLTest_Plain", true).size(), 1u);

  // A day whose key gives no window reads everything.
  auto all = openPowerLogDay(dir_, "bad-key");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->windowEnd, 0);
  EXPECT_EQ(queryTableRows(*all, "PLTest_Events", true).size(), 4u);
}

TEST_F(DayTest, TableNamesAreCheckedThenConfirmed) {
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", dayOf(kMay1));
  auto day = openPowerLogDay(dir_, "2024-05-01");
  ASSERT_TRUE(day);
  for (const char* bad : {"a b", "a-b", "电池", "", "x\"; DROP TABLE y; --"})
    EXPECT_FALSE(checkedTableName(*day, bad)) << bad;
  auto ok = checkedTableName(*day, std::string(kBatteryUITable));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value_or(""), kBatteryUITable);
  auto missing = checkedTableName(*day, "PLNoSuch_Table");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(PowerLogRows, JsonOfDeviceValues) {
  RowMap r{{"bad", std::string("ab\xff\xfe")},
           {"blob", Bytes{0, 1, 2, 0xff}},
           {"nan", std::numeric_limits<double>::quiet_NaN()},
           {"inf", -std::numeric_limits<double>::infinity()},
           {"n", int64_t{7}},
           {"none", std::monostate{}}};
  auto j = rowsJson({r});
  std::string text = json::dumps(j);  // must not throw
  EXPECT_EQ(j[0]["bad"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(j[0]["blob"], "AAEC/w==");
  EXPECT_TRUE(j[0]["nan"].is_null());
  EXPECT_TRUE(j[0]["inf"].is_null());
  EXPECT_EQ(j[0]["n"], 7);
  EXPECT_TRUE(rowsJson({}).is_array());
}

TEST(PowerLogRows, AnyToFloat) {
  EXPECT_EQ(anyToFloat(std::string(" 12.5 ")), 12.5);
  EXPECT_EQ(anyToFloat(std::string("12x")), 0);
  EXPECT_TRUE(std::isnan(anyToFloat(std::string("NaN"))));
  EXPECT_TRUE(std::isinf(anyToFloat(std::string("inf"))));
  EXPECT_EQ(anyToFloat(std::monostate{}), 0);
}

// The device's text numbers are read in their C form whatever the user's locale.
TEST(PowerLogRows, AnyToFloatUnderACommaLocale) {
  fakes::CommaLocale comma;
  SKIP_WITHOUT_COMMA_LOCALE(comma);
  EXPECT_EQ(anyToFloat(std::string("12.5")), 12.5);
  EXPECT_EQ(anyToFloat(Bytes{'-', '0', '.', '2', '5'}), -0.25);
  EXPECT_EQ(anyToFloat(std::string("12,5")), 0);
}

}  // namespace
}  // namespace tovrax::powerlog
