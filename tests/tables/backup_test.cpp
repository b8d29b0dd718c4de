#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tables/backup.h"

namespace tovrax::tables {
namespace {

TEST(BackupTables, FileRulesMatchWholeDomainsAndFolderPrefixes) {
  struct Case {
    const char* key;
    const char* domain;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"photos", "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC", true},
      {"photos", "CameraRollDomain", "", true},
      {"photos", "MediaDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC", false},
      {"safari", "HomeDomain", "Library/Safari", true},
      {"safari", "HomeDomain", "Library/Safari/History.db", true},
      {"safari", "HomeDomain", "Library/SafariX", false},
      {"safari", "HomeDomain", "Library/Safar", false},
      {"safari", "MediaDomain", "Library/Safari/History.db", false},
      {"safari", "homedomain", "Library/Safari/History.db", false},
      {"sms", "MediaDomain", "Library/SMS/Attachments/ab/01/IMG.jpeg", true},
      {"notes", "AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite", true},
      {"com.tencent.xin", "HomeDomain", "Library/Safari", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sysDataFileMatches(c.key, c.domain, c.path), c.match) << c.key << " " << c.domain << " " << c.path;
}

TEST(BackupTables, SystemDataKeysShareOneKeySpace) {
  EXPECT_EQ(sysDataFileRules().size(), 16u);
  EXPECT_EQ(sysDataPathRules().size(), 16u);
  ASSERT_EQ(partialBackupCategories().size(), 16u);
  for (const char* k : {"sms", "photos", "safari", "tcc", "notes", "health"}) EXPECT_TRUE(isSysDataKey(k)) << k;
  EXPECT_FALSE(isSysDataKey("com.apple.mobilesafari"));
  for (const auto& c : partialBackupCategories()) {
    EXPECT_TRUE(isSysDataKey(c.key)) << c.key;
    EXPECT_NE(find(sysDataPathRules(), c.key), nullptr) << c.key;
    EXPECT_FALSE(c.bundleId.empty()) << c.key;
    EXPECT_FALSE(c.labelKey.empty()) << c.key;
  }
  // The given rows of the dialog: keys and the encrypted-only switch.
  const std::pair<int, const char*> keys[] = {{0, "sms"}, {2, "photos"}, {3, "safari"}, {7, "notes"}, {8, "tcc"}, {13, "health"}};
  for (const auto& [i, k] : keys) EXPECT_EQ(partialBackupCategories()[i].key, k);
  const bool encOnly[] = {false, false, false, false, true, true, false, false, false, false, false, false, true, true, true, true};
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(partialBackupCategories()[i].encOnly, encOnly[i]) << "row " << i + 1;
}

TEST(BackupTables, RuleShapes) {
  // Photos is a whole domain; notes has one folder rule and two whole-domain rules.
  ASSERT_EQ(sysDataFileRules().at("photos").size(), 1u);
  EXPECT_TRUE(sysDataFileRules().at("photos")[0].path.empty());
  const auto& notes = sysDataFileRules().at("notes");
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_FALSE(notes[0].path.empty());
  EXPECT_TRUE(notes[1].path.empty() && notes[2].path.empty());
  const auto& health = sysDataFileRules().at("health");
  ASSERT_EQ(health.size(), 2u);
  EXPECT_TRUE(health[0].path.empty());
  EXPECT_FALSE(health[1].path.empty());
  EXPECT_EQ(sysDataPathRules().at("photos").size(), 2u);
  EXPECT_EQ(sysDataPathRules().at("notes").size(), 3u);
  ASSERT_EQ(backupExtraItems().size(), 3u);
  EXPECT_NE(find(backupExtraItems(), "notes"), nullptr);
}

TEST(BackupTables, PathFiltersAreAddedOnce) {
  std::vector<std::string> filters;
  appendSysDataPathFilters("photos", filters);
  appendSysDataPathFilters("sms", filters);
  appendSysDataPathFilters("photos", filters);
  appendSysDataPathFilters("not-a-type", filters);
  EXPECT_EQ(filters.size(), sysDataPathRules().at("photos").size() + sysDataPathRules().at("sms").size());
}

TEST(BackupTables, UnbackFoldersFallBackToTheAppFolder) {
  EXPECT_EQ(unbackFolderPaths().size(), 17u);
  EXPECT_EQ(unbackFolderCandidates("com.tencent.xin"), (std::vector<std::string>{"Apps/com.tencent.xin"}));
  EXPECT_EQ(unbackFolderCandidates("photos").size(), 2u);
  EXPECT_EQ(unbackFolderCandidates("sms"), (std::vector<std::string>{"var/mobile/Library/SMS"}));
}

TEST(BackupTables, ExportLabelsAndInlineImages) {
  EXPECT_EQ(exportSheetLabels().size(), 38u);
  const auto* cam = find(exportSheetLabels(), "kTCCServiceCamera");
  ASSERT_NE(cam, nullptr);
  EXPECT_FALSE(cam->empty());
  EXPECT_EQ(find(exportSheetLabels(), "Camera"), nullptr);

  std::string html = R"(<img src="data:image/png;base64,AAAA"><img src="media/a.png"><img alt="x" src="data:image/jpeg;base64,BB=">)";
  std::vector<std::string> urls;
  re2::StringPiece in(html);
  std::string url;
  while (RE2::FindAndConsume(&in, exportImageRefPattern(), &url)) urls.push_back(url);
  EXPECT_EQ(urls, (std::vector<std::string>{"data:image/png;base64,AAAA", "data:image/jpeg;base64,BB="}));
  EXPECT_EQ(exportImageRefPattern().NumberOfCapturingGroups(), 1);
  RE2::GlobalReplace(&html, exportImageRefPattern(), R"(src="media/x")");
  EXPECT_EQ(html.find("data:"), std::string::npos);
}

}  // namespace
}  // namespace tovrax::tables
