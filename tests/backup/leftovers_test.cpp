// What a crashed or killed run leaves of backup operations: its work folder, its staging copy and
// its scratch folder of decrypted copies go at the next start, and only once their owner run has
// ended; what a live run holds, the records and anything else stay.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/datadirs.h"
#include "app/settings.h"
#include "backup/backup_protocol.h"
#include "backup/leftovers.h"
#include "backup/service.h"
#include "base/files.h"
#include "db/sqlite.h"
#include "fakes/device/temp_dir.h"
#include "fakes/test_child.h"
#include "test_files.h"
#include "workspace/session.h"

namespace tovrax::backup {
namespace {
namespace fs = std::filesystem;


// A run of the program that makes a staging copy, a work folder and its scratch folder, then ends
// without removing them: a[0] the data folder, a[1] the record, a[2] its device id.
const testchild::Register endedRun{"ended-run", [](const std::vector<std::string>& a) {
  app::settings().set(app::kDataDirKey, a[0]);
  fs::path rec = a[1];
  bool made = prepareStagingDir(rec, a[2], stagingDirFor(rec, 1)).has_value() &&
              claimOperationFolder(rec.parent_path() / "2026-01-02_00-00-00.inprogress").has_value() &&
              scratchFolder().has_value();
  return made ? 0 : 1;
}};

void makeOld(const fs::path& p) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  (std::chrono::system_clock::now() - std::chrono::hours(24 * 8)).time_since_epoch())
                  .count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(BackupLeftovers, WhatAnEndedRunLeftGoesAtStartUpAndNothingElse) {
  fakes::TempDir tmp;
  app::settings().set(app::kDataDirKey, tmp / "data");
  const std::string udid = "00008110-000FA17FA17FA170";
  fs::path root = tmp / "backup", device = root / udid, rec = device / "2026-01-01_00-00-00";
  put(rec / proto::kInfoPlist, "info");
  put(rec / "ab" / std::string(40, 'a'), "stored");

  // A run that ends in the middle of its work: it never cleans up.
  auto run = testchild::start("ended-run", {tmp / "data", rec.string(), udid});
  pid_t child = run->pid();
  int status = run->wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::path theirStaging = rec.string() + ".staging-" + std::to_string(child) + "-1";
  ASSERT_TRUE(fs::exists(theirStaging / udid / "ab" / std::string(40, 'a')));

  // This run's own, held while it lives.
  fs::path mine = stagingDirFor(rec, 7);
  ASSERT_TRUE(prepareStagingDir(rec, udid, mine));
  auto myScratch = scratchFolder();
  ASSERT_TRUE(myScratch);
  // Left by an earlier version, without an owner: kept for a week, then removed.
  fs::path youngLegacy = rec.string() + ".staging", oldLegacy = device / "2025-01-01_00-00-00.inprogress";
  put(youngLegacy / udid / "x", "x");
  put(oldLegacy / udid / "x", "x");
  makeOld(oldLegacy);
  fs::path temp = app::tempDataDir();
  put(temp / "manifest-Ab12Cd", "plain copy");
  makeOld(temp / "manifest-Ab12Cd");
  put(temp / "manifest-Young1", "plain copy");
  put(temp / "monitor-notes.txt", "not ours");
  makeOld(temp / "monitor-notes.txt");

  removeBackupLeftovers(root);
  EXPECT_EQ(names(device), (std::set<std::string>{rec.filename().string(), mine.filename().string(),
                                                  youngLegacy.filename().string()}));
  EXPECT_EQ(names(temp / "backup-scratch"), std::set<std::string>{myScratch->filename().string()});
  EXPECT_EQ(names(temp), (std::set<std::string>{"backup-scratch", "manifest-Young1", "monitor-notes.txt"}));
  EXPECT_TRUE(fs::exists(rec / "ab" / std::string(40, 'a')));
  EXPECT_TRUE(fs::exists(mine / udid / "ab" / std::string(40, 'a')));

  // At exit this run's scratch folder goes; its staging copies are its operations' to remove.
  removeOwnBackupScratch();
  EXPECT_TRUE(names(temp / "backup-scratch").empty());
  EXPECT_TRUE(fs::exists(mine));
}

// A run of the program reading a database with a write-ahead log (messages, health), until it is
// killed: a[0] the data folder, a[1] the database.
const testchild::Register readingRun{"reads-a-logged-database", [](const std::vector<std::string>& a) {
  app::settings().set(app::kDataDirKey, a[0]);
  keepPrivateCopiesInScratch();
  auto db = db::openSQLiteReadOnly(a[1]);
  if (!db) return 1;
  testchild::tell("open");
  for (;;) ::pause();
}};
const testchild::Register nextStart{"next-start", nextStartRoutine};

// The private copy a killed run made of a logged database goes at the next start.
TEST(BackupLeftovers, AKilledRunsPrivateDatabaseCopyGoesAtTheNextStart) {
  fakes::TempDir tmp;
  std::string data = tmp / "data";
  fs::path logged = fs::path(tmp / "tree") / "sms.db";
  app::settings().set(app::kDataDirKey, data);
  fs::create_directories(logged.parent_path());
  sqlite3* w = nullptr;
  ASSERT_EQ(sqlite3_open(logged.c_str(), &w), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(w, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v);"
                            "INSERT INTO t VALUES('in the log')", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_GT(fs::file_size(logged.string() + "-wal"), 0u);

  auto run = testchild::start("reads-a-logged-database", {data, logged.string()});
  ASSERT_EQ(run->line(), "open");
  auto copies = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(app::tempDataDir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().starts_with("tovrax-db-")) out.push_back(it->path());
    return out;
  };
  ASSERT_EQ(copies().size(), 1u) << "the copy lies in the run's scratch folder";
  run->signal(SIGKILL);
  run->wait();
  ASSERT_EQ(copies().size(), 1u) << "a killed run removes nothing";

  auto start = testchild::start("next-start", {data, tmp / "backup"});
  int status = start->wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(copies().empty());
  sqlite3_close(w);
}

// With no data folder set (or a relative one), scratch goes to the default data folder's temporary
// folder, never below the folder the program was started from; the start-up clean-up of scratch
// of earlier versions looks there too, and never at same-named files in the current folder.
TEST(BackupLeftovers, ScratchNeverGoesToTheCurrentFolder) {
  fakes::TempDir tmp;
  fs::path home = tmp / "home", cwd = tmp / "started-here";
  fs::create_directories(home);
  fs::create_directories(cwd);
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  fs::path oldCwd = fs::current_path();
  ::setenv("HOME", home.c_str(), 1);
  fs::current_path(cwd);
  struct Restore {
    std::string home;
    fs::path cwd;
    ~Restore() {
      if (home.empty()) ::unsetenv("HOME");
      else ::setenv("HOME", home.c_str(), 1);
      std::error_code ec;
      fs::current_path(cwd, ec);
      app::settings().set(app::kDataDirKey, "");
    }
  } restore{oldHome, oldCwd};
  put(cwd / "temp" / "manifest-abcdef", "someone's file");
  makeOld(cwd / "temp" / "manifest-abcdef");
  for (const char* setting : {"", "data"}) {
    app::settings().set(app::kDataDirKey, setting);
    auto scratch = scratchFolder();
    ASSERT_TRUE(scratch) << setting << ": " << scratch.error().text();
    EXPECT_TRUE(scratch->string().starts_with((home / "tovrax/temp/backup-scratch/").string())) << *scratch;
    removeBackupLeftovers(tmp / "backup");
    removeOwnBackupScratch();
  }
  EXPECT_EQ(names(cwd), std::set<std::string>{"temp"}) << "nothing made in the current folder";
  EXPECT_TRUE(fs::exists(cwd / "temp" / "manifest-abcdef"));
}

TEST(BackupLeftovers, OperationFolderNames) {
  struct Case {
    const char* name;
    bool operation;
  } cases[] = {
      {"2026-01-01_00-00-00.inprogress", true}, {"2026-01-01_00-00-00.staging", true},
      {"2026-01-01_00-00-00.staging-12-3", true}, {"2026-01-01_00-00-00", false},
      {"2026-01-01_00-00-00_unback", false},      {"a.stagingx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOperationFolderName(c.name), c.operation) << c.name;
}

}  // namespace
}  // namespace tovrax::backup
