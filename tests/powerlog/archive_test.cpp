// One archive folder of generated logs: data ranges and their time base, the date index, the
// listings of the page and the clean-ups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "powerlog/archive.h"
#include "powerlog/archive_env.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/sqlite_ro.h"

namespace tovrax::powerlog {
namespace {

namespace fs = std::filesystem;

TEST_F(ArchiveTest, ARangeIsReadInTheFilesOwnTimeZone) {
  auto path = writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", dayOf(kMay1));
  // The rows run hourly from 00:00 to 23:00 local time, end included, so the largest time is 23
  // hours after the smallest.
  auto r = readPowerLogTimeRange(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->offsetSeconds, 28800);
  EXPECT_EQ(r->dataMin, kMay1);
  EXPECT_EQ(r->dataMax, kMay1 + 86400 - 3600);
  // Local midnight at UTC+8 is 16:00 UTC of the day before. Formatted without the offset, the
  // first key would be 2024-04-30.
  EXPECT_EQ(formatDateKey(r->dataMin, r->offsetSeconds), "2024-05-01");
  EXPECT_EQ(formatDateKey(r->dataMax, r->offsetSeconds), "2024-05-01");
}

TEST_F(ArchiveTest, RelativeTimesAreShiftedOnlyByAUsableOffset) {
  auto spec = dayOf(kMay1);
  // The generated rows now hold their times minus the reference time, and the file's own offset
  // says how much to add to get Unix time back.
  spec.relativeBase = kReferenceTime;
  spec.timeOffset = kReferenceTime;
  auto shifted = readPowerLogTimeRange(writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec));
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->dataMin, kMay1);

  spec.timeOffset = 5000;  // below the reference time: no Unix offset
  auto kept = readPowerLogTimeRange(writeLog("powerlog_2024-05-02_0A1B2C3D.PLSQL", spec));
  ASSERT_TRUE(kept);
  // With the offset refused, the times come back as stored, still relative, and the read itself
  // does not fail.
  EXPECT_EQ(kept->dataMin, kMay1 - kReferenceTime);
}

TEST(TimeOffset, IsRefusedWhenItPointsPastTheFutureSlackOrTimesAreAbsolute) {
  // A fixed current time keeps the outcome independent of the clock. In the first case time plus
  // offset lands exactly on it, which is still accepted.
  double now = 1714521600;
  EXPECT_TRUE(shouldApplyTimeOffset(true, "2024-05-01", 0, now - kReferenceTime, now - kReferenceTime, kReferenceTime, now));
  EXPECT_FALSE(shouldApplyTimeOffset(false, "", 0, 100, 200, kReferenceTime, now));
  // One below the reference time is already too small for an offset; the first case shows that the
  // reference time itself is accepted.
  EXPECT_FALSE(shouldApplyTimeOffset(true, "", 0, 100, 200, kReferenceTime - 1, now));
  EXPECT_FALSE(shouldApplyTimeOffset(true, "", 0, now, now, kReferenceTime, now));  // already Unix
  EXPECT_FALSE(shouldApplyTimeOffset(true, "", 0, now, now, kReferenceTime, now));
  // Adding the reference time gives a moment 40 days after now, which lies beyond the slack.
  double farFuture = now - kReferenceTime + 40 * 86400;
  EXPECT_FALSE(shouldApplyTimeOffset(true, "", 0, farFuture, farFuture, kReferenceTime, now));
}

TEST_F(ArchiveTest, EmptyBoundTablesGiveNoRangeAndTheNameDateIsListed) {
  auto spec = dayOf(kMay1);
  spec.emptyTables = true;
  auto path = writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);
  EXPECT_FALSE(readPowerLogTimeRange(path));
  // The file gives no range, so the rebuild leaves no entry for it. The listings then have only
  // the date in the file name, and the empty dataMin tells a caller that no data range is known.
  rebuildPowerLogIndex(dir_);
  EXPECT_TRUE(loadPowerLogIndex(dir_).empty());
  EXPECT_EQ(listArchiveDates(dir_).value(), std::vector<std::string>{"2024-05-01"});
  auto info = listArchiveDateInfo(dir_).value();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].archiveDate, "2024-05-01");
  EXPECT_EQ(info[0].dataMin, "");
}

TEST_F(ArchiveTest, ARangeOver400DaysFallsBackToTheNameDate) {
  fakes::PowerLogSpec spec = dayOf(kMay1);
  // Daily rows from day 0 to day 401 would list 402 dates if the range were believed. No index was
  // built before the listing.
  spec.end = kMay1 + 401LL * 86400;
  spec.step = 86400;
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);
  EXPECT_EQ(listArchiveDates(dir_).value(), std::vector<std::string>{"2024-05-01"});
}

TEST_F(ArchiveTest, DatesCoverEveryDayOfEachRangeAndComeFromTheIndexWhenItHasThem) {
  auto spec = dayOf(kMay1);
  // The last row is at 23:00 on May 2, so this file covers two dates while its name carries only
  // the first.
  spec.end = kMay1 + 2 * 86400 - 3600;  // two days in one file
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);
  writeLog("powerlog_2024-05-05_0A1B2C3D.PLSQL", dayOf(kMay1 + 4 * 86400));
  rebuildPowerLogIndex(dir_);
  EXPECT_EQ(listArchiveDates(dir_).value(), (std::vector<std::string>{"2024-05-01", "2024-05-02", "2024-05-05"}));
  // The index answers without opening the file: a changed entry shows.
  auto index = loadPowerLogIndex(dir_);
  // Only the entry moves; the file still ends on May 5. May 6 can therefore appear only if the
  // listing trusts the index.
  index["powerlog_2024-05-05_0A1B2C3D.PLSQL"].dataMax += 86400;
  savePowerLogIndex(dir_, index);
  EXPECT_EQ(listArchiveDates(dir_).value().back(), "2024-05-06");
  auto info = listArchiveDateInfo(dir_).value();
  // This listing has one entry per file, not per day: two files here against the three dates
  // above. The archive date comes from the name, the limits from the data.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].archiveDate, "2024-05-01");
  EXPECT_EQ(info[0].dataMin, "2024-05-01");
  EXPECT_EQ(info[0].dataMax, "2024-05-02");
}

TEST_F(ArchiveTest, AnIndexEntryWithARelativeTimeIsDroppedOnLoad) {
  // In the first entry dataMax is 3600, far too small for a Unix time, so the whole entry goes
  // although its dataMin is fine. The second covers one hour of real time and stays.
  writeText(std::string(kIndexFileName),
            R"({"files":{"a.PLSQL":{"dataMin":1714492800,"dataMax":3600,"offset":0},)"
            R"("b.PLSQL":{"dataMin":1714492800,"dataMax":1714496400,"offset":28800}}})");
  auto index = loadPowerLogIndex(dir_);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.contains("b.PLSQL"));
  writeText(std::string(kIndexFileName), "{not json");
  // An unreadable index counts as an empty one and not as an error, so a damaged file cannot block
  // the caller.
  EXPECT_TRUE(loadPowerLogIndex(dir_).empty());
}

TEST_F(ArchiveTest, TheIndexIsWrittenWhole0644AndLeavesNoTemporaryFile) {
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", dayOf(kMay1));
  rebuildPowerLogIndex(dir_);
  struct stat st {};
  ASSERT_EQ(::stat(powerLogIndexPath(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The folder is compared as a whole, so a temporary file left over from the write would show up
  // as a third name.
  EXPECT_EQ(names(), (std::vector<std::string>{"powerlog_2024-05-01_0A1B2C3D.PLSQL", std::string(kIndexFileName)}));
  auto text = readTextFile(powerLogIndexPath(dir_), 1 << 20).value();
  // The offset has to be stored with the range, because without it the times cannot be turned into
  // local dates without opening the log again.
  EXPECT_NE(text.find(R"("offset":28800)"), std::string::npos) << text;
}

TEST_F(ArchiveTest, ListingsReportAMissingFolderAndAFolderWithoutLogs) {
  fs::remove_all(dir_);
  // A missing folder and a folder without logs have different ids. The second call still finds the
  // folder missing, so a listing must not create it.
  EXPECT_EQ(listArchiveDates(dir_).error().text(), kDataDirMissingId);
  EXPECT_EQ(listArchiveDateInfo(dir_).error().text(), kDataDirMissingId);
  fs::create_directories(dir_);
  writeText("notes.txt", "x");
  EXPECT_EQ(listArchiveDates(dir_).error().text(), kNoDataId);
  EXPECT_EQ(listArchiveDateInfo(dir_).error().text(), kNoDataId);
}

TEST_F(ArchiveTest, LeftoversEmptyAndUnreadableFilesAreRemoved) {
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", dayOf(kMay1));
  // Covers a partial download, the hidden temporary file of one, a log of zero length and a log
  // that holds plain text. Only the state after both calls is checked, so the test does not fix
  // which call removes which file.
  writeText("powerlog_2024-05-02_0A1B2C3D.PLSQL.part", "half");
  writeText(".powerlog_2024-05-02_0A1B2C3D.PLSQL.part.tmp-0123456789ab", "half");
  writeText("powerlog_2024-05-03_0A1B2C3D.PLSQL", "");
  writeText("powerlog_2024-05-04_0A1B2C3D.PLSQL", "this is no database, just text that is long enough");
  removePowerLogTempFiles(dir_);
  removeInvalidPowerLogFiles(dir_);
  EXPECT_EQ(names(), std::vector<std::string>{"powerlog_2024-05-01_0A1B2C3D.PLSQL"});
}

TEST_F(ArchiveTest, PruningKeepsTheUntimedFileOfADayElseTheLatestTimedOne) {
  // May 1 has a timed and an untimed file, and the untimed one wins. May 2 has only timed ones, so
  // 21-30 wins over 08-00. May 3 has a single file, which must survive.
  writeLog("powerlog_2024-05-01_08-00_AAAAAAAA.PLSQL", dayOf(kMay1));
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", dayOf(kMay1));
  writeLog("powerlog_2024-05-02_08-00_AAAAAAAA.PLSQL", dayOf(kMay1 + 86400));
  writeLog("powerlog_2024-05-02_21-30_BBBBBBBB.PLSQL", dayOf(kMay1 + 86400));
  writeLog("powerlog_2024-05-03_0A1B2C3D.PLSQL", dayOf(kMay1 + 2 * 86400));
  ASSERT_TRUE(prunePowerLogFiles(dir_));
  EXPECT_EQ(names(), (std::vector<std::string>{"powerlog_2024-05-01_0A1B2C3D.PLSQL",
                                              "powerlog_2024-05-02_21-30_BBBBBBBB.PLSQL",
                                              "powerlog_2024-05-03_0A1B2C3D.PLSQL"}));
}

TEST_F(ArchiveTest, ARemovalThatKeepsFailingCostsTwentyAttemptsAndTwentyWaits) {
  writeLog("powerlog_2024-05-01_08-00_AAAAAAAA.PLSQL", dayOf(kMay1));
  writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", dayOf(kMay1));
  int attempts = 0;
  std::vector<Duration> waits;
  // The fake reports a busy file and deletes nothing. Both lambdas refer to locals of this test;
  // the fixture resets the hooks in TearDown, so no later test can reach them.
  archiveHooks().remove = [&](const fs::path&) {
    ++attempts;
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  archiveHooks().sleep = [&](Duration d) { waits.push_back(d); };
  // Pruning reports success even though the file could not be removed; the surplus log simply
  // stays in the folder.
  ASSERT_TRUE(prunePowerLogFiles(dir_));
  EXPECT_EQ(attempts, 20);
  // A wait also follows the last attempt, hence 20 and not 19. The replaced sleep keeps the test
  // from spending that time.
  ASSERT_EQ(waits.size(), 20u);
  EXPECT_EQ(waits[0], std::chrono::milliseconds(250));
  EXPECT_TRUE(has("powerlog_2024-05-01_08-00_AAAAAAAA.PLSQL"));
}

TEST_F(ArchiveTest, ADatabaseIsValidOnlyWhenItOpensAndHasTables) {
  auto good = writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", dayOf(kMay1));
  EXPECT_TRUE(validatePowerLogFile(good));
  // SQLite opens a file of zero length as an empty database, so opening alone would not refuse it;
  // the check for tables does.
  writeText("empty.PLSQL", "");
  EXPECT_FALSE(validatePowerLogFile((dir_ / "empty.PLSQL").string()));
  EXPECT_FALSE(validatePowerLogFile((dir_ / "missing.PLSQL").string()));
  // Read-only: checking writes nothing beside the file.
  EXPECT_FALSE(has("missing.PLSQL"));
  EXPECT_FALSE(has("powerlog_2024-05-01_0A1B2C3D.PLSQL-journal"));
}

TEST(ReadOnlyUri, EscapesWhatAUriWouldReadAsQueryOrFragment) {
  // The percent sign must be escaped along with the other two, or the characters behind it could
  // be read as an escape sequence. Slashes stay as they are, and the mode parameter is the only
  // real query.
  EXPECT_EQ(readOnlyUri("/data/a?b#c%d.PLSQL"), "file:/data/a%3Fb%23c%25d.PLSQL?mode=ro");
}

}  // namespace
}  // namespace tovrax::powerlog
