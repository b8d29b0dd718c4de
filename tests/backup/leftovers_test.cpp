// What a crashed or killed run leaves of backup operations: its work folder, its staging copy and
// its scratch folder of decrypted copies go at the next start, and only once their owner run has
// ended; what a live run holds, the records and anything else stay.
#include <fcntl.h>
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
#include "fakes/device/temp_dir.h"
#include "test_files.h"
#include "workspace/session.h"

namespace tovrax::backup {
namespace {
namespace fs = std::filesystem;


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

  // A run killed in the middle of its work: it never cleans up.
  pid_t child = ::fork();
  if (child == 0) {
    bool made = prepareStagingDir(rec, udid, stagingDirFor(rec, 1)).has_value() &&
                claimOperationFolder(device / "2026-01-02_00-00-00.inprogress").has_value() &&
                scratchFolder().has_value();
    ::_exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
