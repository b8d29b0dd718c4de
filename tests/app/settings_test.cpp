#include "app/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/paths.h"
#include "test_util.h"
#include "base/files.h"

namespace tovrax::app {
namespace {

using testing::TempDir;
using testing::modeOf;
using testing::readText;
using testing::writeText;

class SettingsTest : public ::testing::Test {
 protected:
  std::string product() const { return dir_ / "tovrax"; }
  std::string file() const { return product() + "/config.yaml"; }
  // Loads a fresh store over whatever the file holds now and reads the file back as YAML.
  YAML::Node loadAndReadBack() {
    auto st = loadSettingsIn(store_, product());
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return YAML::LoadFile(file());
  }
  void seed(const std::string& text) {
    store_.stopWatching();  // the last load's watcher would reload the half-made file
    ASSERT_TRUE(ensureDir(product(), 0700));
    writeText(file(), text);
  }

  TempDir dir_;
  SettingsStore store_;
};

TEST_F(SettingsTest, MissingFileIsCreatedPrivateWithVersionTwoAndEmptyDataDir) {
  auto y = loadAndReadBack();
  EXPECT_EQ(y["version"].as<int>(), 2);
  EXPECT_EQ(y["data_dir"].as<std::string>(), "");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(product()), 0700u);
  EXPECT_EQ(store_.getString(kDataDirKey), "");
  EXPECT_EQ(store_.getString(kVersionKey), "2");
}

TEST_F(SettingsTest, OldVersionIsRewrittenKeepingOtherKeysAndEmptyingTheDataDir) {
  seed("version: 1\ndata_dir: /data\nbackup_path: /backups\nserver_endpoint: https://example.test\n");
  auto y = loadAndReadBack();
  EXPECT_EQ(y["version"].as<int>(), 2);
  EXPECT_EQ(y["data_dir"].as<std::string>(), "");
  EXPECT_EQ(y["backup_path"].as<std::string>(), "/backups");
  EXPECT_EQ(y["server_endpoint"].as<std::string>(), "https://example.test");
  EXPECT_EQ(store_.getString(kBackupPathKey), "/backups");
}

// Ten levels of ten aliases each: a few hundred bytes that stand for 10^10 values.
std::string repeatedAliases() {
  std::string y = "version: 2\ndata_dir: /d\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    y += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) y += std::string(i ? ", *" : "*") + prev;
    y += "]\n";
    prev = c;
  }
  return y;
}

TEST_F(SettingsTest, InvalidFilesAreRewritten) {
  struct Case {
    const char* name;
    std::string text;
    bool keepsOther;  // a readable mapping keeps its other keys
  } cases[] = {
      {"real version", "version: 2.0\ndata_dir: /d\nother: x\n", true},
      {"text version", "version: \"2\"\ndata_dir: /d\nother: x\n", true},
      {"list version", "version: [2]\ndata_dir: /d\nother: x\n", true},
      {"no data dir", "version: 2\nother: x\n", true},
      {"data dir is a list", "version: 2\ndata_dir: [a, b]\nother: x\n", true},
      {"data dir is a map", "version: 2\ndata_dir: {a: b}\nother: x\n", true},
      {"not yaml", "version: [2\n  other: x: y: {\n", false},
      {"plain text", "just some words\n", false},
      {"a list", "- version\n- 2\n", false},
      {"empty", "", false},
      {"binary", std::string("\x00\xff\xfe\x01", 4), false},
      {"value holding itself", "version: 2\ndata_dir: &a [*a]\nother: x\n", false},
      {"aliases repeating a value", repeatedAliases(), false},
      {"deep nesting", "version: 2\ndata_dir: " + std::string(50000, '[') + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.text);
    auto y = loadAndReadBack();
    ASSERT_TRUE(y.IsMap());
    EXPECT_EQ(y["version"].as<int>(), 2);
    EXPECT_EQ(y["data_dir"].as<std::string>(), "");
    if (c.keepsOther)
      EXPECT_EQ(y["other"].as<std::string>(), "x");
    else
      EXPECT_EQ(y.size(), 2u);
  }
}

TEST_F(SettingsTest, ValidFilesAreLeftUntouched) {
  for (const char* text : {"version: 2\ndata_dir: \"\"\n", "version: 2\ndata_dir:\n", "# mine\nversion: 2\ndata_dir: /d\nx: [1, 2]\n",
                           "version: 0x2\ndata_dir: /d\n"}) {
    SCOPED_TRACE(text);
    seed(text);
    ASSERT_TRUE(loadSettingsIn(store_, product()));
    EXPECT_EQ(readText(file()), text);
  }
}

TEST_F(SettingsTest, ValuesOfOtherTypesReadAsTextWithoutFailing) {
  seed("version: 2\ndata_dir: /d\nbackup_path: [1, 2]\nflag: true\nn: 12\n");
  ASSERT_TRUE(loadSettingsIn(store_, product()));
  EXPECT_EQ(store_.getString(kBackupPathKey), "");
  EXPECT_EQ(store_.getString("flag"), "true");
  EXPECT_EQ(store_.getString("n"), "12");
  EXPECT_EQ(store_.getString("missing"), "");
  EXPECT_FALSE(store_.isSet("missing"));
}

TEST_F(SettingsTest, SetTextStaysTextAcrossAWriteAndARead) {
  ASSERT_TRUE(loadSettingsIn(store_, product()));
  store_.set(kDataDirKey, "2");
  store_.set(kBackupPathKey, "/has: colon and 'quotes'");
  ASSERT_TRUE(store_.writeConfig());
  SettingsStore again;
  again.configure(product());
  ASSERT_TRUE(again.readInConfig());
  EXPECT_EQ(again.getString(kDataDirKey), "2");
  EXPECT_EQ(again.getString(kBackupPathKey), "/has: colon and 'quotes'");
  // The file is still valid: version an integer, the data directory a text.
  SettingsStore check;
  EXPECT_TRUE(readSettingsVersion(check, file()));
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(SettingsTest, RewrittenFileWithUnprintableTextReadsBack) {
  seed("version: 1\ndata_dir: /d\nbell: a\x07" "b\nweird: \xff:.:\r");
  ASSERT_TRUE(loadSettingsIn(store_, product()));  // the rewrite must be readable
  EXPECT_EQ(store_.getString("bell"), "a\x07" "b");
  EXPECT_TRUE(store_.isSet("weird"));
  EXPECT_EQ(store_.getString(kVersionKey), "2");
}

TEST_F(SettingsTest, UnwritableFolderFailsTheLoad) {
  ASSERT_TRUE(ensureDir(dir_.path(), 0700));
  writeText(product(), "a file where the folder should be");
  EXPECT_FALSE(loadSettingsIn(store_, product()));
}

TEST_F(SettingsTest, ReloadFollowsTheFileButValuesSetInTheRunWin) {
  seed("version: 2\ndata_dir: /first\nbackup_path: /b1\n");
  ASSERT_TRUE(loadSettingsIn(store_, product()));
  store_.set(kDataDirKey, "/chosen");
  writeText(file(), "version: 2\ndata_dir: /edited\nbackup_path: /b2\n");
  ASSERT_TRUE(store_.readInConfig());
  EXPECT_EQ(store_.getString(kDataDirKey), "/chosen");
  EXPECT_EQ(store_.getString(kBackupPathKey), "/b2");
}

TEST_F(SettingsTest, UnreadableReloadKeepsTheValues) {
  seed("version: 2\ndata_dir: /d\nbackup_path: /b\n");
  ASSERT_TRUE(loadSettingsIn(store_, product()));
  writeText(file(), "version: [\n");
  EXPECT_FALSE(store_.readInConfig());
  EXPECT_EQ(store_.getString(kBackupPathKey), "/b");
}

TEST_F(SettingsTest, WatcherReloadsWhenTheFileChangesOnDisk) {
  seed("version: 2\ndata_dir: /d\nbackup_path: /b1\n");
  ASSERT_TRUE(loadSettingsIn(store_, product()));
  auto waitFor = [&](const std::string& want) {
    for (int i = 0; i < 500 && store_.getString(kBackupPathKey) != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return store_.getString(kBackupPathKey);
  };
  // An edit in place, then a replace by rename as editors do.
  writeText(file(), "version: 2\ndata_dir: /d\nbackup_path: /b2\n");
  EXPECT_EQ(waitFor("/b2"), "/b2");
  ASSERT_TRUE(writeFileAtomic(file(), "version: 2\ndata_dir: /d\nbackup_path: /b3\n", 0600));
  EXPECT_EQ(waitFor("/b3"), "/b3");
  store_.stopWatching();
}

}  // namespace
}  // namespace tovrax::app
