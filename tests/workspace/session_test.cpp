/*
 * Checks how session folders are named, marked with an owner file, cleaned up and adopted, and how
 * an owner record is matched to a running process. Tests that need an environment build a
 * FakeWorkspace first, which puts a temporary folder, a settable clock and a fake process table in
 * place of the real ones. In that table this process is pid 4242, pids entered with run are alive,
 * and others are gone. The clean-up tests lay out folders and files, run one clean-up and then
 * look at what is left on disk. The dropped-view folder is state outside the workspace, so tests
 * that set it clear it again.
 */
#include "workspace/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "base/log.h"
#include "workspace/fake_workspace.h"

namespace tovrax::workspace {
namespace {

namespace fs = std::filesystem;
using testing::ageBy;
using testing::FakeProcessTable;
using testing::FakeWorkspace;
using testing::ownerOf;

constexpr int64_t kSelf = FakeProcessTable::kSelf;
constexpr int64_t kSelfStart = FakeProcessTable::kSelfStart;
// In seconds, as ageBy takes it. It lies past the age at which entries without a known owner are
// removed, while the six days used below are still under it.
constexpr int64_t kEightDays = 8 * 24 * 3600;

// Folder names carry local time, so building the time from local fields makes the expected names
// hold in whatever time zone the test runs.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 2024 and January become 124 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime find out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The clock stands still, so three calls in a row want the same name. The second and third have to
// fall back to the endings -1 and -2 instead of sharing a folder.
TEST(SessionDirTest, NamedByLocalTimeAndPidWithRetryFormOnClash) {
  FakeWorkspace ws;
  ws.setClock(localTime(2024, 1, 31, 23, 59, 58));
  auto a = createSessionDir();
  auto b = createSessionDir();
  auto c = createSessionDir();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(fs::path(*a).filename(), "2024-01-31_23-59-58-p4242");
  EXPECT_EQ(fs::path(*b).filename(), "2024-01-31_23-59-58-p4242-1");
  EXPECT_EQ(fs::path(*c).filename(), "2024-01-31_23-59-58-p4242-2");
  for (const auto& d : {*a, *b, *c}) {
    // The retry ending must not disturb reading the time and the pid back from the name:
    // "-p4242-2" still gives 4242.
    EXPECT_TRUE(parseSessionTime(fs::path(d).filename().string()));
    EXPECT_EQ(pidOfPath(d), kSelf);
    auto owner = readSessionOwner(d);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, kSelf);
    EXPECT_EQ(owner->pidCreatedAtMilliSec, kSelfStart);
    EXPECT_EQ(owner->recordDir, d);
  }
  struct stat st{};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // The mask drops the file type bits. Others may read the folder, but the owner file is for its
  // user alone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((fs::path(*a) / kOwnerFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// 2024 is a leap year and 2023 is not, so the same day passes once and fails once. An impossible
// date has to be refused, not rolled over to March 1 as mktime would do.
TEST(SessionDirTest, SessionNamesParseOnlyValidTimes) {
  for (auto [name, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"2024-01-31_23-59-59", true},
           {"2024-02-29_00-00-00-p12-3", true},
           {"2023-02-29_00-00-00-p12", false},
           {"2024-13-01_00-00-00", false},
           {"2024-01-31 23-59-59", false},
           {"2024-01-31_23-59", false},
           {"monitor-spool", false}})
    EXPECT_EQ(parseSessionTime(name), ok) << name;
}

TEST(SessionDirTest, NothingIsMadeOrRemovedWithoutAnAbsoluteTempFolder) {
  FakeWorkspace ws;
  // Pid 99 is not in the process table, so a clean-up that ran would delete this folder. Its
  // survival shows that an empty or relative temp path stops the work before anything is touched.
  fs::path stale = ws.folder("2020-01-01_00-00-00-p99", ownerOf(99));  // its owner is gone
  for (std::string temp : {"", "data/temp"}) {
    ws.setTemp(temp);
    EXPECT_FALSE(createSessionDir());
    EXPECT_FALSE(ensureSessionDir("2024-01-31_23-59-59-p1"));
    bool consoleRan = false;
    cleanupStaleSessions([&] { consoleRan = true; });
    cleanupStaleSessionsEarly([](std::string_view) { return true; });
    removeOrphanRecordDirs("");
    EXPECT_FALSE(consoleRan) << temp;
  }
  EXPECT_TRUE(fs::exists(stale));
}

TEST(SessionDirTest, EnsureRecreatesAVanishedSessionFolderWithItsOwner) {
  FakeWorkspace ws;
  auto dir = createSessionDir();
  ASSERT_TRUE(dir);
  // Stands for a folder deleted under a running session. Creating it again without the owner file
  // would leave it looking ownerless to later clean-ups.
  fs::remove_all(*dir);
  ASSERT_TRUE(ensureSessionDir(*dir));
  EXPECT_TRUE(readSessionOwner(*dir));
  EXPECT_FALSE(ensureSessionDir(""));
}

// Start-up clean-up over every kind of workspace entry.
TEST(CleanupTest, StartupRemovesOnlyWhatDeadOwnersOrNoOwnersLeftBehind) {
  FakeWorkspace ws;
  // Pid 101 is never entered, so it is gone. Pid 102 runs with start 7000 while its owner file
  // says 6000, as after a pid was reused. Pid 103 runs but its start cannot be read, and looking
  // up 104 gives an error.
  constexpr int64_t live = 100, dead = 101, reused = 102, unknown = 103, failing = 104;
  ws.processes.run(live, 5000);
  ws.processes.run(reused, 7000);
  ws.processes.run(unknown, 0);
  ws.processes.failLookup(failing);
  struct Case {
    const char* name;
    std::optional<SessionOwner> owner;
    int64_t age;
    bool kept;
  };
  // With an owner file, the owner's life decides and age does not: the live one is kept after
  // eight days, the dead one goes at age 0. Without an owner file age decides, even though pid 105
  // in the name is not running. A name that holds no session time is left alone however old it is.
  const Case sessions[] = {
      {"2024-01-01_00-00-00-p100", ownerOf(live, 5000), kEightDays, true},
      {"2024-01-01_00-00-01-p101", ownerOf(dead, 5000), 0, false},
      {"2024-01-01_00-00-02-p102", ownerOf(reused, 6000), 0, false},  // pid now another process
      {"2024-01-01_00-00-03-p103", ownerOf(unknown), kEightDays, true},   // by pid alone
      {"2024-01-01_00-00-04-p104", ownerOf(failing, 1), 0, true},       // lookup failed: running
      {"2024-01-01_00-00-05-p105", std::nullopt, 6 * 24 * 3600, true},
      {"2024-01-01_00-00-06-p105", std::nullopt, kEightDays, false},
      {"not-a-session", std::nullopt, kEightDays, true},
  };
  std::vector<fs::path> paths;
  for (const auto& c : sessions) {
    paths.push_back(ws.folder(c.name, c.owner));
    // Ageing comes last, because writing the owner file into the folder sets the folder's
    // modification time to now.
    ageBy(paths.back(), c.age);
  }
  // Spool folders follow the same rule: the owner file if there is one, otherwise age.
  const Case spools[] = {
      {"p-100-s-1", ownerOf(live, 5000), kEightDays, true},
      {"p-101-s-1", ownerOf(dead), 0, false},
      {"p-105-s-1", std::nullopt, kEightDays, false},
      {"p-105-s-2", std::nullopt, 0, true},
  };
  std::vector<fs::path> spoolPaths;
  for (const auto& c : spools) {
    spoolPaths.push_back(ws.folder(std::string(kSpoolFolderName) + "/" + c.name, c.owner));
    ageBy(spoolPaths.back(), c.age);
  }
  // View files have no owner file, so the pid in the name takes its place, and a dead one is
  // enough to remove the file after a minute. Names without a pid go by age.
  const Case views[] = {
      {"view-p100-1.json", std::nullopt, kEightDays, true},
      {"view-p101-1.json", std::nullopt, 60, false},  // minutes old, owner gone
      {"stray.json", std::nullopt, kEightDays, false},
      {"fresh.json", std::nullopt, 0, true},
  };
  std::vector<fs::path> viewPaths;
  for (const auto& c : views) {
    viewPaths.push_back(ws.file(std::string(kViewFolderName) + "/" + c.name));
    ageBy(viewPaths.back(), c.age);
  }
  int consoleRuns = 0;
  // Has to be in place before the clean-up, since the failed lookup of pid 104 is reported through
  // the log alone.
  log::ScopedCapture capture;
  cleanupStaleSessions([&] { ++consoleRuns; });
  EXPECT_EQ(consoleRuns, 1);
  EXPECT_TRUE(capture.sink().contains("process lookup failed"));
  for (size_t i = 0; i < std::size(sessions); ++i) EXPECT_EQ(fs::exists(paths[i]), sessions[i].kept) << sessions[i].name;
  for (size_t i = 0; i < std::size(spools); ++i) EXPECT_EQ(fs::exists(spoolPaths[i]), spools[i].kept) << spools[i].name;
  for (size_t i = 0; i < std::size(views); ++i) EXPECT_EQ(fs::exists(viewPaths[i]), views[i].kept) << views[i].name;
  EXPECT_TRUE(fs::exists(ws.temp()));
}

TEST(CleanupTest, StartupKeepsTheDroppedFilesFolder) {
  FakeWorkspace ws;
  // Pid 101 is gone, so this folder would be removed if it were not set as the dropped one.
  fs::path dropped = ws.folder("2024-01-01_00-00-00-p101", ownerOf(101));
  setDroppedViewDir(dropped.string());
  cleanupStaleSessions({});
  // The setting is not part of the workspace and would carry over into later tests.
  setDroppedViewDir("");
  EXPECT_TRUE(fs::exists(dropped));
}

TEST(CleanupTest, ExitRemovesEverythingThisProcessOwnsAndNothingElse) {
  FakeWorkspace ws;
  ws.processes.run(100, 5000);
  fs::path mine = ws.folder("2024-01-01_00-00-00-p4242", ownerOf(kSelf, kSelfStart));
  fs::path lostOwner = ws.folder("2024-01-01_00-00-01-p4242");  // owner file gone, name says ours
  // Same pid, but a start one tick later than ours: another run that had this id, so its folder is
  // not ours to remove at exit.
  fs::path otherRun = ws.folder("2024-01-01_00-00-02-p4242", ownerOf(kSelf, kSelfStart + 1));
  fs::path theirs = ws.folder("2024-01-01_00-00-03-p100", ownerOf(100, 5000));
  // No owner file here either, so the pid in the folder name has to show that it is ours.
  fs::path mySpool = ws.folder(std::string(kSpoolFolderName) + "/p-4242-s-3");
  fs::path theirSpool = ws.folder(std::string(kSpoolFolderName) + "/p-100-s-1", ownerOf(100, 5000));
  fs::path myView = ws.file(std::string(kViewFolderName) + "/view-p4242-7.json");
  fs::path myLog = ws.file("console-p4242.log");
  fs::path theirLog = ws.file("console-p100.log");
  // The predicate accepts both console logs. The pid in the name then decides, so the log of pid
  // 100 stays.
  cleanupStaleSessionsEarly([](std::string_view n) { return n.starts_with("console-") && n.ends_with(".log"); });
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(lostOwner));
  EXPECT_TRUE(fs::exists(otherRun));
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_FALSE(fs::exists(mySpool));
  EXPECT_TRUE(fs::exists(theirSpool));
  EXPECT_FALSE(fs::exists(myView));
  EXPECT_FALSE(fs::exists(ws.temp() + "/" + std::string(kViewFolderName)));  // emptied, so removed
  EXPECT_FALSE(fs::exists(myLog));
  EXPECT_TRUE(fs::exists(theirLog));
  EXPECT_TRUE(fs::exists(ws.temp()));
}

// The three folders have the same dead owner, so nothing but the argument and the dropped setting
// can save the first two.
TEST(CleanupTest, SessionStartKeepsCurrentAndDroppedFolders) {
  FakeWorkspace ws;
  fs::path current = ws.folder("2024-01-01_00-00-00-p101", ownerOf(101));
  fs::path dropped = ws.folder("2024-01-01_00-00-01-p101", ownerOf(101));
  fs::path gone = ws.folder("2024-01-01_00-00-02-p101", ownerOf(101));
  // The trailing slash checks that the comparison does not depend on how the path is spelled.
  setDroppedViewDir(dropped.string() + "/");
  removeOrphanRecordDirs(current.string());
  setDroppedViewDir("");
  EXPECT_TRUE(fs::exists(current));
  EXPECT_TRUE(fs::exists(dropped));
  EXPECT_FALSE(fs::exists(gone));
}

TEST(CleanupTest, EmptyFolderRemovalSparesAllButSpoolAndViewFolders) {
  FakeWorkspace ws;
  fs::create_directories(ws.temp());
  fs::path spool = ws.folder(std::string(kSpoolFolderName));
  // As empty as the spool folder, so its survival shows that the name counts and not just the
  // emptiness.
  fs::path other = ws.folder("other");
  removeDirIfEmpty(ws.temp());
  removeDirIfEmpty(other);
  removeDirIfEmpty(spool);
  EXPECT_TRUE(fs::exists(ws.temp()));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(spool));
}

TEST(AdoptTest, DroppedSessionFolderOfAnEndedRunBecomesOurs) {
  FakeWorkspace ws;
  ws.processes.run(100, 5000);
  fs::path ended = ws.folder("2024-01-01_00-00-00-p101", ownerOf(101, 9));
  fs::path running = ws.folder("2024-01-01_00-00-01-p100", ownerOf(100, 5000));
  fakes::TempDir elsewhere;
  // Its name has the form of a session folder and its pid is gone, but it lies outside the temp
  // folder, so no owner file may be written into it.
  fs::path outside = fs::path(elsewhere.path()) / "2024-01-01_00-00-02-p101";
  fs::create_directories(outside);
  adoptDroppedSessionFile(ended.string());
  adoptDroppedSessionFile(running.string());
  adoptDroppedSessionFile(outside.string());
  EXPECT_EQ(readSessionOwner(ended)->pid, kSelf);
  // A folder whose owner still runs keeps that owner, or our exit would delete it under the other
  // process.
  EXPECT_EQ(readSessionOwner(running)->pid, 100);
  EXPECT_FALSE(fs::exists(outside / kOwnerFileName));
  // Other instances' start-up keeps it now, and our exit removes it.
  cleanupStaleSessions({});
  EXPECT_TRUE(fs::exists(ended));
  cleanupStaleSessionsEarly({});
  EXPECT_FALSE(fs::exists(ended));
}

TEST(OwnerTest, ThisProcessIsKnownByPidAndStartTime) {
  FakeWorkspace ws;
  // A record without a start names the pid alone, so the pid is enough. With a start, the run has
  // to match too.
  EXPECT_TRUE(isOwnedByThisProcessAlive(ownerOf(kSelf)));
  EXPECT_TRUE(isOwnedByThisProcessAlive(ownerOf(kSelf, kSelfStart)));
  EXPECT_FALSE(isOwnedByThisProcessAlive(ownerOf(kSelf, kSelfStart - 1)));
  EXPECT_FALSE(isOwnedByThisProcessAlive(ownerOf(kSelf + 1)));
  ws.processes.run(kSelf, 0);  // our own start time unreadable
  // With no start to compare against, the pid decides, even for a record whose start of 1 is
  // plainly different.
  EXPECT_TRUE(isOwnedByThisProcessAlive(ownerOf(kSelf, 1)));
}

// The wall-clock start moves when the clock is stepped; the run (boot and clock ticks) does not.
TEST(OwnerTest, AClockStepNeverMakesALiveOwnerLookGone) {
  FakeWorkspace ws;
  ws.processes.run(100, 5000);
  SessionOwner stepped = ownerOf(100, 5000);
  // An hour is taken off the recorded wall-clock start, while the boot id and the 5000 ticks still
  // match the process table. These two must win, or a live owner's folder would be deleted.
  stepped.pidCreatedAtMilliSec = 5000 - 3600 * 1000;
  EXPECT_TRUE(isSameLiveProcessOwner(stepped));
  SessionOwner mine = ownerOf(kSelf, kSelfStart);
  mine.pidCreatedAtMilliSec += 1000;
  EXPECT_TRUE(isOwnedByThisProcessAlive(mine));
  // The same ticks in another boot are another process.
  SessionOwner otherBoot = ownerOf(100, 5000);
  // Ticks count within one boot, so an equal 5000 means nothing once the boot id differs.
  otherBoot.bootId = "earlier-boot";
  EXPECT_FALSE(isSameLiveProcessOwner(otherBoot));
  // Written by this workspace: the run is recorded beside the pid.
  auto dir = createSessionDir();
  ASSERT_TRUE(dir);
  auto owner = readSessionOwner(*dir);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->bootId, FakeProcessTable::kBoot);
  // The fake table uses a process's start as its ticks, so the start is the value expected here.
  EXPECT_EQ(owner->startTicks, kSelfStart);
}

}  // namespace
}  // namespace tovrax::workspace
