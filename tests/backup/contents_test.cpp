// What the page reads of a record and its extracted tree: the data types found, the apps with
// their data flag, folders shown, keychain items and accounts, and the record check every one of
// these paths passes first. The records here are the sample phone's, written beside the simulated
// phone whose apps give the names.
#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "backup/contents.h"
#include "base/files.h"
#include "db/sqlite.h"
#include "platform/reveal.h"
#include "service_fixture.h"
#include "tests/fakes/no_tree_paths.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::backup {
namespace {
namespace fs = std::filesystem;

class RecordContents : public SimPhone {
 protected:
  void SetUp() override {
    SimPhone::SetUp();
    ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
    hooks.reveal = [this](const std::string& p) {
      revealed.push_back(p);
      return ok();
    };
    record = sampletree::writeRecord(phone, root).value();
    tree = record.string() + "_unback";
    ASSERT_TRUE(sampletree::writeUnbackTree(phone, tree));
  }
  fs::path accountsDB() const { return tree / "var/mobile/Library/Accounts/Accounts3.sqlite"; }
  void replaceAccounts(std::string_view sql) {
    fs::remove(accountsDB());
    auto db = db::Database::open(accountsDB()).value();
    ASSERT_TRUE(db.exec(sql));
  }
  sampletree::Phone phone = sampletree::buildPhone();
  fs::path record, tree;
  std::vector<std::string> revealed;
};

TEST_F(RecordContents, TypesOfTheSampleTreeInProbeOrder) {
  auto r = svc().GetUnbackAvailableTypes(tree.string());
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data, nlohmann::ordered_json::parse(R"(["sms","contacts","photos","safari","safari-history",
      "safari-tabs","calendar","callhistory","notes","voicememos","health","tcc","installed-apps","homescreen",
      "accounts","keychain","reminders"])"));

  fs::remove_all(tree);
  ASSERT_TRUE(ensureDir(tree));
  r = svc().GetUnbackAvailableTypes(tree.string());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.data, nlohmann::ordered_json::array()) << "an empty tree holds no types";
}

TEST_F(RecordContents, KeychainTypeNeedsAReadableOrEncryptedKeychain) {
  // A keychain list that yields no item: the type is not offered for a plain record.
  ASSERT_TRUE(writeFileAtomic(tree / "var/Keychains/keychain-backup.plist",
                              std::string_view("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>")));
  auto r = svc().GetUnbackAvailableTypes(tree.string());
  ASSERT_EQ(r.status, 0);
  for (const auto& k : r.data) EXPECT_NE(k, "keychain");
}

TEST_F(RecordContents, PathsOutsideTheRecordsAreRefused) {
  fs::path outside = fs::path(dir.path()) / "elsewhere";
  ASSERT_TRUE(ensureDir(outside / "var"));
  // An existing folder, so that the record check (not the tree check before it) refuses it.
  ASSERT_TRUE(ensureDir(fs::path(dir.path()) / "elsewhere_unback"));
  std::string invalid = app::Localize("backup_record_invalid");
  for (const std::string& p : {outside.string(), root.string() + "/../elsewhere_unback", tree.string() + "/.."}) {
    EXPECT_EQ(svc().GetUnbackAvailableTypes(p).data, invalid) << p;
    EXPECT_EQ(svc().ReadUnbackKeychain(p, "").data, invalid) << p;
    EXPECT_EQ(svc().ReadUnbackAccounts(p).data, invalid) << p;
    EXPECT_EQ(svc().OpenUnbackDataFolder(p, "").data, invalid) << p;
    EXPECT_EQ(svc().ListBackupApps(p).data, invalid) << p;
  }
  EXPECT_TRUE(revealed.empty());
  EXPECT_EQ(svc().GetUnbackAvailableTypes("").status, 1);
}

// Every method that takes the tree checks it first: an empty, root, relative, missing, too long path, a
// link to the root folder or a file is refused with the tree message, in either language, and no
// answer repeats what was sent; nothing is shown in the file manager.
TEST_F(RecordContents, WhatIsNoTreeIsRefusedFirstWithAShortAnswer) {
  auto cases = fakes::noTreePaths(dir.path());
  cases.push_back({tree.string() + "/" + std::string(PATH_MAX, 'a'), "backup_path_too_long"});
  for (auto language : {app::kLanguageEnglish, app::kLanguageChinese}) {
    ASSERT_TRUE(app::SetUiLanguage(language));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(language) + " " + c.path.substr(0, 60));
      const std::string expected = app::Localize(c.message);
      const bool unsafe = c.message == fakes::kUnsafePath;
      if (!unsafe) ASSERT_NE(expected, c.message) << "a catalogue text";
      for (const auto& r : {svc().GetUnbackAvailableTypes(c.path), svc().ReadUnbackKeychain(c.path, ""),
                            svc().ValidateUnbackKeychainPassword(c.path, ""), svc().ReadUnbackAccounts(c.path),
                            svc().OpenUnbackDataFolder(c.path, "sms")}) {
        EXPECT_EQ(r.status, 1);
        if (!unsafe) EXPECT_EQ(r.data, expected);
        EXPECT_LT(r.data.dump().size() + r.error.size(), 1024u) << "the answer repeats the argument";
      }
    }
  }
  ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
  EXPECT_TRUE(revealed.empty());
}

TEST_F(RecordContents, PlainKeychainAnyPasswordAndItsItems) {
  for (std::string pw : {"", "anything"}) {
    auto v = svc().ValidateUnbackKeychainPassword(tree.string(), pw);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.data, true);
  }
  auto r = svc().ReadUnbackKeychain(tree.string(), "");
  ASSERT_EQ(r.status, 0) << r.error;
  std::set<std::string> services;
  for (const auto& i : r.data) services.insert(i["Service"].get<std::string>());
  EXPECT_TRUE(services.count("FieldNotes sync"));
  fs::remove(tree / "var/Keychains/keychain-backup.plist");
  r = svc().ReadUnbackKeychain(tree.string(), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, nlohmann::ordered_json::array()) << "no keychain is an empty list";
}

TEST_F(RecordContents, AccountsWithTheirOwnersNames) {
  // The service keeps no names yet: the selected device's apps name the owners.
  auto r = svc().ReadUnbackAccounts(tree.string());
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_EQ(r.data.size(), 3u) << "the account without a user name is left out";
  EXPECT_EQ(r.data[0]["Description"], "iCloud");
  EXPECT_EQ(r.data[0]["OwningName"], "Settings");
  EXPECT_EQ(r.data[1]["OwningName"], "") << "its owner is no installed app";
  EXPECT_EQ(r.data[2]["OwningBundle"], "com.example.fieldnotes");
  EXPECT_EQ(r.data[2]["OwningName"], "FieldNotes");
  EXPECT_EQ(r.data[2]["Type"], "FieldNotes Sync");
  EXPECT_EQ(r.data[2]["TypeID"], "com.example.fieldnotes.account");
  EXPECT_EQ(r.data[2]["Authenticated"], 0);
  std::vector<std::string> keys;
  for (auto it = r.data[0].begin(); it != r.data[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Description", "Username", "Identifier", "Type", "TypeID",
                                            "OwningBundle", "OwningName", "Active", "Authenticated", "Visible"}));
}

TEST_F(RecordContents, AccountsFolderMovedOutOfTheTreeIsRefused) {
  fs::path folder = accountsDB().parent_path();
  fs::path moved = fs::path(root) / "moved-accounts";
  fs::rename(folder, moved);
  fs::create_symlink(moved, folder);
  auto r = svc().ReadUnbackAccounts(tree.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.data, app::Localize("backup_file_refused"));
}

TEST_F(RecordContents, AccountsDatabaseEdges) {
  std::string schema(sampletree::sqlScript("Accounts3"));
  schema = schema.substr(0, schema.find("INSERT"));
  struct Case {
    const char* name;
    std::string sql;  // empty: no database
    int status;
    nlohmann::ordered_json data;
  };
  const Case cases[] = {
      {"no database", "", 0, nlohmann::ordered_json::array()},
      {"no rows", schema, 0, nullptr},
      {"another layout", "CREATE TABLE other (x);", 0, nlohmann::ordered_json::array()},
  };
  for (const auto& c : cases) {
    if (c.sql.empty()) fs::remove(accountsDB());
    else replaceAccounts(c.sql);
    auto r = svc().ReadUnbackAccounts(tree.string());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.data, c.data) << c.name;
  }
  ASSERT_TRUE(writeFileAtomic(accountsDB(), std::string(4096, 'x')));
  EXPECT_EQ(svc().ReadUnbackAccounts(tree.string()).status, 1) << "a damaged database";
}

TEST_F(RecordContents, AppsOfAPlainRecordAndTheirData) {
  auto byID = [](const nlohmann::ordered_json& apps) {
    std::map<std::string, nlohmann::ordered_json> m;
    for (const auto& a : apps) m[a["BundleID"].get<std::string>()] = a;
    return m;
  };
  // An app whose folder holds only ignorable files has no data; installed ones are still listed.
  fs::remove_all(tree / "Apps/com.example.tidepool");
  ASSERT_TRUE(ensureDir(tree / "Apps/com.example.tidepool"));
  ASSERT_TRUE(writeFileAtomic(tree / "Apps/com.example.tidepool/._stations.json", std::string_view("x")));
  ASSERT_TRUE(writeFileAtomic(tree / "Apps/com.example.tidepool/.DS_Store", std::string_view("x")));
  fs::remove_all(tree / "Apps/group.com.apple.PosterBoard");
  auto r = svc().ListBackupApps(record.string());
  ASSERT_EQ(r.status, 0) << r.error;
  auto apps = byID(r.data);
  EXPECT_EQ(r.data[0]["Name"], "FieldNotes") << "installed apps come first";
  EXPECT_EQ(apps["com.example.fieldnotes"]["HasData"], true);
  EXPECT_EQ(apps["com.example.tidepool"]["HasData"], false);
  EXPECT_EQ(apps["com.example.tidepool"]["Name"], "Tidepool");
  EXPECT_FALSE(apps.count("group.com.apple.PosterBoard")) << "no data and not installed";
  EXPECT_EQ(apps["group.com.apple.notes"]["Name"], "group.com.apple.notes");

  fs::remove_all(tree / "Apps");
  r = svc().ListBackupApps(record.string());
  apps = byID(r.data);
  EXPECT_EQ(apps["com.example.tidepool"]["HasData"], true) << "without an Apps folder every app has data";
  EXPECT_TRUE(apps.count("group.com.apple.PosterBoard"));
}

TEST_F(RecordContents, FoldersShownStayInsideTheTree) {
  ASSERT_TRUE(ensureDir(tree / "Apps/odd"));
  ASSERT_TRUE(writeFileAtomic(tree / "Apps/afile", std::string_view("x")));
  struct Case {
    std::string id;
    fs::path want;
  };
  const Case cases[] = {
      {"", tree},
      {"sms", tree / "var/mobile/Library/SMS"},
      {"com.example.fieldnotes", tree / "Apps/com.example.fieldnotes"},
      {"../../..", tree},
      {"afile", tree},  // a file is never handed over
      {"reminders", tree},  // its folder does not exist here
  };
  for (const auto& c : cases) {
    revealed.clear();
    auto r = svc().OpenUnbackDataFolder(tree.string(), c.id);
    EXPECT_EQ(r.status, 0) << c.id;
    ASSERT_EQ(revealed.size(), 1u) << c.id;
    EXPECT_EQ(fs::path(revealed[0]), c.want) << c.id;
  }
  EXPECT_EQ(svc().OpenUnbackDataFolder("", "sms").status, 1);
}

TEST_F(RecordContents, AFolderTheFileManagerCannotShowIsToldToThePageWithItsPath) {
  hooks.reveal = [](const std::string&) -> Status { return fail("xdg-open: exit status 3"); };
  auto r = svc().OpenUnbackDataFolder(tree.string(), "");
  EXPECT_EQ(r.status, 0);
  std::vector<nlohmann::ordered_json> told;
  for (const auto& [name, v] : events)
    if (name == platform::kRevealFailedEvent) told.push_back(v);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(fs::path(told[0]["path"].get<std::string>()), tree);
}

}  // namespace
}  // namespace tovrax::backup
