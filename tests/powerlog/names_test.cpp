// File names, day keys and the preference between two files of one day.
#include <gtest/gtest.h>

#include <limits>

#include "powerlog/archive.h"
#include "powerlog/archive_env.h"
#include "powerlog/sync.h"

namespace tovrax::powerlog {
namespace {

namespace fs = std::filesystem;

class NamesTest : public ArchiveTest {};

TEST_F(NamesTest, ArchiveNamesGiveTheirDayAndTime) {
  struct Case {
    const char* name;
    bool ok;
    const char* day;
    const char* time;
  } cases[] = {
      {"powerlog_2024-05-01_12-30_0A1B2C3D.PLSQL", true, "2024-05-01", "12-30"},
      {"powerlog_2024-05-01_0A1B2C3D.PLSQL", true, "2024-05-01", ""},
      {"powerlog_2024-05-01T12-30.PLSQL", true, "2024-05-01", ""},  // one combined date token
      {"powerlog_2024-05-01.PLSQL", true, "2024-05-01", ""},
      {"battery_2024-05-01_0A1B2C3D.PLSQL", false, "", ""},         // wrong prefix
      {"powerlog_latest_0A1B2C3D.PLSQL", false, "", ""},            // no date
      {"powerlog_2024-05-01_0A1B2C3D.plsql", false, "", ""},        // extension is case-sensitive
      {"powerlog_2024-05-01_0A1B2C3D.PLSQL.gz", false, "", ""},
  };
  for (const auto& c : cases) {
    writeText(c.name, "x");
    auto f = parsePowerLogFileName(dir_, fs::directory_entry(dir_ / c.name));
    ASSERT_TRUE(f) << c.name;
    ASSERT_EQ(f->has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ((*f)->dayKey, c.day) << c.name;
    EXPECT_EQ((*f)->timeText, c.time) << c.name;
    EXPECT_EQ((*f)->hasTime, std::string(c.time) != "") << c.name;
    EXPECT_EQ((*f)->path, (dir_ / c.name).string());
  }
  fs::create_directory(dir_ / "powerlog_2024-05-02_0A1B2C3D.PLSQL");
  auto d = parsePowerLogFileName(dir_, fs::directory_entry(dir_ / "powerlog_2024-05-02_0A1B2C3D.PLSQL"));
  EXPECT_FALSE(d->has_value());
}

TEST(DeviceNames, OnlyPowerLogsQualifyAndTimedOnesCarryTheirTime) {
  struct Case {
    const char* name;
    bool ok;
    bool timed;
  } cases[] = {
      {"powerlog_2024-05-01_12-30_0A1B2C3D.PLSQL", true, true},
      {"powerlog_2024-05-01_0A1B2C3D.PLSQL.gz", true, false},
      {"powerlog_2024-05-01_12-30_0A1B2C3D.PLSQL.gz", true, true},
      {"powerlog_2024-05-01.PLSQL", false, false},              // two parts only
      {"sysdiagnose_2024.05.01_10-00-00.tar.gz", false, false},  // a foreign archive
      {"MyApp-2024-05-02-090000.ips", false, false},
      {"powerlog_today_0A1B2C3D.PLSQL", false, false},
  };
  ASSERT_TRUE(tables::initAll(""));
  for (const auto& c : cases) {
    auto n = parseDevicePowerLogName(c.name);
    ASSERT_EQ(n.has_value(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(n->timed, c.timed) << c.name;
  }
}

TEST(DeviceNames, ADayPullsEveryUntimedFileAndOnlyTheLatestTimedOne) {
  ASSERT_TRUE(tables::initAll(""));
  auto days = groupDevicePowerLogs({"./a/powerlog_2024-05-01_08-00_AAAAAAAA.PLSQL",
                                    "./powerlog_2024-05-01_23-10_BBBBBBBB.PLSQL",
                                    "./powerlog_2024-05-01_12-00_CCCCCCCC.PLSQL",
                                    "./powerlog_2024-05-02_DDDDDDDD.PLSQL.gz",
                                    "./powerlog_2024-05-02_EEEEEEEE.PLSQL.gz", "./notes.gz"});
  ASSERT_EQ(days.size(), 2u);
  EXPECT_TRUE(days["2024-05-01"].untimedPaths.empty());
  EXPECT_EQ(days["2024-05-01"].bestTimedPath, "./powerlog_2024-05-01_23-10_BBBBBBBB.PLSQL");
  EXPECT_EQ(days["2024-05-02"].untimedPaths.size(), 2u);
  EXPECT_EQ(days["2024-05-02"].bestTimedPath, "");
}

TEST(Preference, UntimedThenTimeTextThenModificationThenName) {
  using namespace std::chrono_literals;
  auto t0 = fs::file_time_type::clock::now();
  auto file = [&](const char* name, const char* time, fs::file_time_type mod) {
    PowerLogFile f;
    f.name = name;
    f.timeText = time;
    f.hasTime = std::string(time) != "";
    f.modTime = mod;
    return f;
  };
  struct Case {
    PowerLogFile a, b;
    bool aPreferred;
  } cases[] = {
      {file("u", "", t0), file("t", "23-59", t0 + 1h), true},
      {file("t", "23-59", t0 + 1h), file("u", "", t0), false},
      {file("x", "12-00", t0), file("y", "08-00", t0 + 1h), true},
      {file("x", "12-00", t0 + 1h), file("y", "12-00", t0), true},
      {file("x", "12-00", t0), file("y", "12-00", t0), false},
      {file("y", "12-00", t0), file("x", "12-00", t0), true},
      {file("y", "12-00", t0), file("y", "12-00", t0), false},  // equals: the first seen stays
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].a.newerThan(cases[i].b), cases[i].aPreferred) << "case " << i;
}

TEST(DayKeys, FormatShiftsByTheOffsetAndRefusesNonPositiveTimes) {
  EXPECT_EQ(formatDateKey(0, 28800), "");
  EXPECT_EQ(formatDateKey(-5, 28800), "");
  EXPECT_EQ(formatDateKey(1714521600.9, 0), "2024-05-01");
  EXPECT_EQ(formatDateKey(1714521600 - 1, 0), "2024-04-30");
  EXPECT_EQ(formatDateKey(1714521600 - 1, 28800), "2024-05-01");
  EXPECT_EQ(formatDateKey(1714521600, -3600), "2024-04-30");
  // A stored time runs to the end of the year 9999 and no further; past it, or not a number, no day.
  EXPECT_EQ(formatDateKey(253402300799.5, 0), "9999-12-31");
  for (double t : {253402300800.0, std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(formatDateKey(t, 0), "") << t;
  EXPECT_EQ(formatDateKey(1714521600, std::numeric_limits<int64_t>::max()), "");
}

TEST(DayKeys, RangesExpandDayByDayUpTo400Days) {
  std::set<std::string> days;
  EXPECT_TRUE(expandDateRange(days, "2024-02-28", "2024-03-01"));
  EXPECT_EQ(days, (std::set<std::string>{"2024-02-28", "2024-02-29", "2024-03-01"}));
  std::set<std::string> none;
  EXPECT_FALSE(expandDateRange(none, "2024-03-01", "2024-02-28"));
  EXPECT_FALSE(expandDateRange(none, "2023-01-01", "2024-02-06"));  // 401 days
  EXPECT_TRUE(expandDateRange(none, "2023-01-01", "2024-02-05"));   // exactly 400
  EXPECT_FALSE(expandDateRange(none, "2024-13-01", "2024-13-02"));
  EXPECT_TRUE(parseWindowDuration("2024-05-01", "2024-05-15", 14));
  EXPECT_FALSE(parseWindowDuration("2024-05-01", "2024-05-16", 14));
}

TEST_F(NamesTest, TheArchiveFolderTakesOnlyAHexUdid) {
  struct Case {
    std::string udid;
    bool ok;
  } cases[] = {
      {kTestUdid, true},
      {"ABCDEF0123456789abcdef0123456789abcdef01", true},
      {"../../etc", false},
      {"00008030/001A", false},
      {"", false},
      {std::string(65, 'A'), false},
      {"0000 8030", false},
  };
  for (const auto& c : cases) {
    auto d = archiveDirFor(c.udid);
    EXPECT_EQ(d.has_value(), c.ok) << c.udid;
    if (c.ok) EXPECT_EQ(d->parent_path(), fs::path(app::powerLogDataDir()));
  }
  app::settings().set(app::kDataDirKey, "relative/dir");
  auto missing = archiveDirFor(kTestUdid);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "powerlog_data_dir_missing");
}

}  // namespace
}  // namespace tovrax::powerlog
