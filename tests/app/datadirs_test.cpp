/*
 * Checks how the program's folders are derived from the data directory setting, the backup path
 * setting and the HOME variable. Paths are worked out from the settings store at the time of the
 * call, so there is no cached value to refresh. Some of them may be relative, while the scratch
 * folder falls back to the home folder or is refused, and the screenshot folder also depends on a
 * device name that must be a single path component.
 */
#include "app/datadirs.h"

#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "app/envelope.h"
#include "test_util.h"

namespace tovrax::app {
namespace {

class DataDirsTest : public ::testing::Test {
 protected:
  // The provider is process-wide and outlives the fixture, so a device selected by one test would
  // otherwise still be selected in the next.
  void TearDown() override { setSelectedDeviceProvider(nullptr); }
  SettingsStore store_;
};

TEST_F(DataDirsTest, FoldersSitUnderTheDataDirectory) {
  // The trailing slash is there on purpose: the joined paths must not contain a double one.
  store_.set(kDataDirKey, "/data/dir/");
  EXPECT_EQ(tempDataDir(store_), "/data/dir/temp");
  EXPECT_EQ(developerImageDir(store_), "/data/dir/dev");
  EXPECT_EQ(backupRootDir(store_), "/data/dir/backup");
  EXPECT_EQ(screenshotRootDir(store_), "/data/dir/screenshots");
  EXPECT_EQ(reportDataDir(store_), "/data/dir/reports");
  EXPECT_EQ(powerLogDataDir(store_), "/data/dir/powerlog");
}

TEST_F(DataDirsTest, AChangedDataDirectoryTakesEffectAtOnce) {
  store_.set(kDataDirKey, "/one");
  EXPECT_EQ(tempDataDir(store_), "/one/temp");
  store_.set(kDataDirKey, "/two");
  EXPECT_EQ(tempDataDir(store_), "/two/temp");
}

TEST_F(DataDirsTest, AnEmptyDataDirectoryGivesRelativePaths) {
  store_.set(kDataDirKey, "");
  EXPECT_EQ(tempDataDir(store_), "temp");
  EXPECT_EQ(developerImageDir(store_), "dev");
}

// Scratch copies of backup databases never go to a folder relative to wherever the program was
// started: with no absolute data directory they go to the default one's temporary folder, and
// with no absolute home folder there is none.
TEST_F(DataDirsTest, TheScratchTemporaryFolderIsNeverRelative) {
  struct Case {
    const char* dataDir;
    // The home folder matters only when the data directory is not absolute. "data" with "/home/u"
    // gives "/home/u/tovrax/temp", whereas "/d" is used as it is even beside a relative home.
    const char* home;
    const char* want;  // nullptr: refused
  } cases[] = {{"/d", "/home/u", "/d/temp"},        {"", "/home/u", "/home/u/tovrax/temp"},
               {"data", "/home/u", "/home/u/tovrax/temp"}, {"./", "/home/u", "/home/u/tovrax/temp"},
               {"", "relative-home", nullptr},      {"/d", "relative-home", "/d/temp"}};
  for (const auto& c : cases) {
    testing::ScopedEnv home("HOME", c.home);
    store_.set(kDataDirKey, c.dataDir);
    auto dir = absoluteTempDataDir(store_);
    if (!c.want) {
      EXPECT_FALSE(dir) << c.dataDir << " " << c.home << ": " << dir.value_or("");
      continue;
    }
    ASSERT_TRUE(dir) << c.dataDir << " " << c.home << ": " << dir.error().text();
    EXPECT_EQ(*dir, c.want) << c.dataDir << " " << c.home;
  }
}

TEST_F(DataDirsTest, BackupRootTakesOnlyAnAbsoluteBackupPath) {
  store_.set(kDataDirKey, "/d");
  struct Case {
    const char* setting;
    // A relative setting is treated like an empty one: both lead to the backup folder under the
    // data directory.
    const char* want;
  } cases[] = {{"/mnt/backups", "/mnt/backups"}, {"relative/backups", "/d/backup"}, {"", "/d/backup"}};
  for (const auto& c : cases) {
    store_.set(kBackupPathKey, c.setting);
    EXPECT_EQ(backupRootDir(store_), c.want) << c.setting;
  }
}

TEST_F(DataDirsTest, ScreenshotFolderRefusesNamesThatAreNotOneFolder) {
  store_.set(kDataDirKey, "/d");
  // Both kinds of slash and the colon are refused wherever they stand, but dots only when they are
  // the whole name. That is why "..a" is accepted further down.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d", "/"}) {
    auto r = screenshotDirForDevice(bad, store_);
    ASSERT_FALSE(r) << bad;
    // The page shows the invalid-name message for these.
    ASSERT_TRUE(SetUiLanguage("en-US"));
    EXPECT_EQ(TranslateError(r.error()).data, Localize("file_name_invalid")) << bad;
    // This fixture does not reset the language, so it is put back here, before the next name and
    // for later tests.
    ASSERT_TRUE(SetUiLanguage("zh-CN"));
  }
  for (const char* good : {"00008030-001A", "my phone", "..a", " "}) {
    auto r = screenshotDirForDevice(good, store_);
    ASSERT_TRUE(r) << good;
    EXPECT_EQ(*r, std::string("/d/screenshots/") + good);
  }
}

TEST_F(DataDirsTest, CurrentDeviceFolderNeedsASelectedDevice) {
  store_.set(kDataDirKey, "/d");
  // No provider is installed yet, which counts as no selected device and must give an error
  // instead of the bare screenshots folder.
  auto none = currentDeviceScreenshotDir(store_);
  ASSERT_FALSE(none);
  EXPECT_EQ(TranslateError(none.error()).data, Localize("not_select_device"));
  setSelectedDeviceProvider([] { return std::optional<std::string>("UDID-1"); });
  // An error would turn into the empty string here and fail the comparison, so no separate success
  // check is needed.
  EXPECT_EQ(currentDeviceScreenshotDir(store_).value_or(""), "/d/screenshots/UDID-1");
}

TEST(DefaultDataDir, IsTheProductFolderCreatedPrivate) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  auto dir = defaultDataDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home / "tovrax");
  // The temporary home starts without the product folder, so this mode comes from the call itself,
  // which creates the folder as well as naming it.
  EXPECT_EQ(testing::modeOf(*dir), 0700u);
}

}  // namespace
}  // namespace tovrax::app
