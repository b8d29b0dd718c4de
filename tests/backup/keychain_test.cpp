// Keychain items: DER attribute sets, version-3 items decrypted with class keys, the texts shown
// for secrets, duplicates, website logins, and the walk of a keychain list that is not encrypted.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/catalogue.h"
#include "backup/keychain.h"
#include "base/files.h"
#include "fakes/backup/sim_crypto.h"
#include "fakes/device/temp_dir.h"
#include "plist/plist.h"
#include "plist/shared_plist.h"
#include "plist/value.h"

namespace tovrax::backup {
namespace {
using plist::Value;
using Attrs = std::vector<std::pair<std::string, Bytes>>;

class English : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish)); }
  void TearDown() override { (void)app::SetUiLanguage(app::kLanguageEnglish); }
};

TEST(DerElement, LengthForms) {
  struct Case {
    const char* name;
    Bytes in;
    bool valid;
    size_t content, rest;
  };
  const Case cases[] = {
      {"short form", {0x04, 0x02, 'a', 'b', 'z'}, true, 2, 1},
      {"long form, one length byte", {0x04, 0x81, 0x02, 'a', 'b'}, true, 2, 0},
      {"0x85: five length bytes", {0x04, 0x85, 0, 0, 0, 0, 2, 'a', 'b'}, false, 0, 0},
      {"0x80: no length bytes", {0x04, 0x80, 'a'}, false, 0, 0},
      {"length past the end", {0x04, 0x05, 'a'}, false, 0, 0},
      {"length bytes cut", {0x04, 0x82, 0x01}, false, 0, 0},
      {"one byte", {0x04}, false, 0, 0},
  };
  for (const auto& c : cases) {
    DERElement e = readDERElement(c.in);
    EXPECT_EQ(e.valid, c.valid) << c.name;
    if (!c.valid) continue;
    EXPECT_EQ(e.content.size(), c.content) << c.name;
    EXPECT_EQ(e.rest.size(), c.rest) << c.name;
  }
}

TEST(DerAttributes, EntriesKeysAndBrokenValues) {
  // SET { SEQ{"acct","a"}, SEQ{"svce", <broken>}, SEQ{"acct","b"}, <broken entry> }
  Bytes set = {0x31, 21,
               0x30, 0x09, 0x0C, 0x04, 'a', 'c', 'c', 't', 0x04, 0x01, 'a',
               0x30, 0x08, 0x0C, 0x04, 's', 'v', 'c', 'e', 0x04, 0x85,
               0x30, 0x7F};
  set[1] = uint8_t(set.size() - 2);
  auto attrs = parseDERAttributes(set);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(toString((*attrs)["acct"]), "a");
  EXPECT_TRUE((*attrs)["svce"].empty()) << "an invalid value gives an empty value";
  EXPECT_FALSE(parseDERAttributes(Bytes{0x31, 0x85, 0, 0, 0, 0, 0}));

  Bytes twice = {0x31, 0, 0x30, 0x06, 0x0C, 0x01, 'k', 0x04, 0x01, '1', 0x30, 0x06, 0x0C, 0x01, 'k', 0x04, 0x01, '2'};
  twice[1] = uint8_t(twice.size() - 2);
  EXPECT_EQ(toString(parseDERAttributes(twice)->at("k")), "2") << "a later entry replaces an earlier one";
}

TEST(AesCtr, FromCounterOneWithoutTheTag) {
  Bytes key(32, 9), plain = toBytes("attributes of an item, longer than one block");
  Bytes enc = fakes::aesCtr(key, plain);
  Bytes withTag = enc;
  withTag.insert(withTag.end(), 16, 0xAB);
  EXPECT_EQ(aesCTRDecrypt(key, withTag).value(), plain);
  EXPECT_FALSE(aesCTRDecrypt(key, Bytes(15, 0))) << "shorter than the tag";
  EXPECT_FALSE(aesCTRDecrypt(Bytes(7, 1), withTag)) << "bad key";
}

class KeychainItems : public English {
 protected:
  KeychainItems() {
    sim.classKeys = {{6, Bytes(32, 6)}, {7, Bytes(32, 7)}, {11, Bytes(32, 11)}};
  }
  BackupKeybag keybag() const {
    std::map<uint32_t, Bytes> keys;
    for (const auto& [c, k] : sim.classKeys)
      if (c != 11) keys[c] = k;  // class 11 is not in the record's keybag
    return BackupKeybag(std::move(keys));
  }
  plist::ValuePtr item(uint32_t cls, const Attrs& attrs) const {
    return Value::dict({{"v_Data", fakes::keychainItemV3(sim, cls, attrs)}});
  }
  fakes::SimKeybag sim;
};

TEST_F(KeychainItems, DecryptedItemsWithTheirTexts) {
  Bytes zeros = toBytes("hunter2");
  zeros.insert(zeros.end(), 3, 0);
  Bytes v2 = fakes::keychainItemV3(sim, 6, {{"acct", toBytes("v2")}});
  v2[0] = 2;
  auto keychain = Value::dict({
      {"genp", Value::array({
                   item(6, {{"svce", toBytes("mail")}, {"acct", toBytes("alice")}, {"v_Data", zeros}}),
                   item(7, {{"svce", toBytes("mail")}, {"acct", toBytes("alice")}, {"v_Data", toBytes("other")}}),
                   item(6, {{"labl", toBytes("blob")}, {"v_Data", Bytes{0x01, 0xFF, 0x00, 0x02}}}),
                   item(6, {{"v_Data", toBytes("no names at all")}}),
                   item(11, {{"acct", toBytes("lost class")}}),
                   Value::dict({{"v_Data", v2}}),
                   Value::string("not an item"),
                   item(6, {{"acct", toBytes("site")}, {"agrp", toBytes("com.apple.cfnetwork")},
                            {"v_Data", toBytes("pw")}}),
               })},
      {"inet", Value::array({item(7, {{"srvr", toBytes("www.example.com")}, {"acct", toBytes("site")},
                                      {"agrp", toBytes("com.apple.cfnetwork")}, {"v_Data", toBytes("pw")}}),
                             item(7, {{"srvr", toBytes("bin.example.com")}, {"agrp", toBytes("com.apple.cfnetwork")},
                                      {"v_Data", Bytes{0x00, 0x00}}})})},
      {"cert", Value::array({item(6, {{"desc", toBytes("Root CA")}, {"v_Data", Bytes{0x30, 0x82, 0x01}}})})},
  });
  BackupKeybag kb = keybag();
  auto items = decodeKeychainItems(keychain, &kb, 5000);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].Class, "Password");
  EXPECT_EQ(items[0].Secret, "hunter2") << "trailing zero bytes are dropped";
  EXPECT_EQ(items[0].Protection, "When unlocked");
  EXPECT_EQ(items[1].Label, "blob") << "the same item under another class appears once";
  EXPECT_EQ(items[1].Secret, "[binary]");
  EXPECT_FALSE(items[2].IsLogin) << "a generic password is no website login";
  EXPECT_EQ(items[3].Service, "www.example.com") << "the server stands in for the service";
  EXPECT_EQ(items[3].Class, "Internet password");
  EXPECT_EQ(items[3].Protection, "After first unlock");
  EXPECT_TRUE(items[3].IsLogin);
  EXPECT_FALSE(items[4].IsLogin) << "a secret that is not text";
  EXPECT_EQ(items[5].Label, "Root CA") << "the description stands in for the label";
  EXPECT_EQ(items[5].Secret, "[certificate]");
  EXPECT_TRUE(items[0].Created.empty() && items[0].Modified.empty());

  EXPECT_EQ(decodeKeychainItems(keychain, &kb, 2).size(), 2u) << "the limit";
  EXPECT_TRUE(decodeKeychainItems(keychain, nullptr, 5000).empty()) << "no keybag, no items";
}

TEST_F(English, ByteTextsAndKinds) {
  EXPECT_EQ(keychainBytesText({}), "");
  EXPECT_EQ(keychainBytesText(Bytes(4, 0)), "[binary]");
  EXPECT_EQ(keychainBytesText(toBytes("tab\tok\0")), "tab\tok");
  EXPECT_EQ(keychainBytesText(toBytes("del\x7f")), "[binary]");
  EXPECT_EQ(keychainBytesText(toBytes("caf\xc3\xa9")), "caf\xc3\xa9");
  EXPECT_EQ(keychainBytesText(toBytes("bad \xc3")), "[binary]");
  EXPECT_FALSE(isReadableSecret(Bytes(3, 0)));
  EXPECT_TRUE(isPrintableText(""));

  auto attrs = [](std::string_view label, std::string_view service) {
    return std::map<std::string, Bytes>{{"labl", toBytes(label)}, {"svce", toBytes(service)}};
  };
  struct Case {
    std::string_view cls, label, service;
    Bytes v;
    std::string_view want;
  };
  const Case cases[] = {
      {"genp", "PCS MasterKey", "", {1}, "iCloud key"},
      {"genp", "com.apple.ProtectedCloudStorage", "", {1}, "iCloud key"},
      {"genp", "iMessage signing", "", {1}, "messaging key"},
      {"genp", "", "com.apple.ids.x", {1}, "messaging key"},
      {"cert", "", "", {1}, "certificate"},
      {"keys", "", "", {1}, "key"},
      {"genp", "Auth", "push-TOKEN", {1}, "token"},
      {"genp", "", "", toBytes(std::string("bplist00\x01", 9)), "data"},
      {"genp", "", "", {0x30, 0x01}, "DER data"},
      {"genp", "", "", {0x01}, "binary"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keychainItemKind(c.cls, attrs(c.label, c.service), c.v), c.want) << c.label << c.service;

  ASSERT_TRUE(app::SetUiLanguage(app::kLanguageChinese));
  EXPECT_EQ(keychainBytesText(Bytes(2, 0)), "[二进制数据]");
  EXPECT_EQ(keychainClassLabel("cert"), "证书");
  EXPECT_EQ(keychainClassLabel("odd"), "odd");
  EXPECT_EQ(keychainProtectionLabel(8), "始终");
  EXPECT_EQ(keychainProtectionLabel(99), "");
}

TEST_F(English, PlainKeychainListsAreWalked) {
  auto list = Value::dict({
      {"genp", Value::array({
                   Value::dict({{"svce", "mail"}, {"acct", "alice"}, {"pdmn", "ak"}, {"v_Data", toBytes("pw\0")}}),
                   Value::dict({{"svce", "mail"}, {"acct", "alice"}, {"pdmn", "ak"}, {"v_Data", toBytes("again")}}),
                   Value::dict({{"service", "nested"},
                                {"inner", Value::dict({{"acct", "deep"}})},
                                {"secretStuff", Value::dict({{"acct", "hidden"}})},
                                {"cdat", plist::Date::fromUnix(0)}}),
               })},
      {"cert", Value::array({Value::dict({{"labl", "bytes"}, {"data", Bytes{0x00, 0x01}}})})},
  });
  std::vector<KeychainItem> items;
  std::set<std::string> seen;
  flattenKeychainValue(list, items, seen, 2000);
  std::vector<std::string> accounts;
  for (const auto& i : items) accounts.push_back(i.Label.empty() ? i.Service + "/" + i.Account : i.Label);
  EXPECT_EQ(accounts, (std::vector<std::string>{"mail/alice", "nested/", "/deep", "bytes"}))
      << "one item per key, nothing under a secret's entry";
  EXPECT_EQ(items[0].Secret, "pw");
  EXPECT_EQ(items[0].Protection, "ak");
  EXPECT_FALSE(items[1].Created.empty());
  EXPECT_EQ(items[3].Secret, "[binary]");
  std::vector<KeychainItem> capped;
  std::set<std::string> seen2;
  flattenKeychainValue(list, capped, seen2, 1);
  EXPECT_EQ(capped.size(), 1u);
}

TEST_F(English, DatesBeyondTheClockAreNoText) {
  for (double seconds : plist::testing::kDatesBeyondTheClock) {
    std::vector<KeychainItem> items;
    std::set<std::string> seen;
    flattenKeychainValue(Value::dict({{"svce", "mail"}, {"cdat", plist::testing::binaryDate(seconds)}}), items, seen, 10);
    ASSERT_EQ(items.size(), 1u) << seconds;
    EXPECT_EQ(items[0].Created, "") << seconds;
  }
  std::vector<KeychainItem> items;
  std::set<std::string> seen;
  flattenKeychainValue(Value::dict({{"svce", "mail"}, {"cdat", plist::testing::binaryDate(0)}}), items, seen, 10);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].Created.empty());  // a local time
}

// A keychain list that is a few hundred bytes long but names one item through `levels` nested
// lists, each holding the one below it four times, under every class key.
Bytes sharedKeychainList(int levels) {
  plist::testing::SharedPlist p;
  size_t below = p.array({p.dict({{p.text("svce"), p.text("mail")}, {p.text("acct"), p.text("alice")}})});
  for (int i = 1; i < levels; ++i) below = p.array({below, below, below, below});
  return p.bytes(p.dict({{p.text("genp"), below}, {p.text("inet"), below}, {p.text("cert"), below}, {p.text("keys"), below}}));
}

// Every list and dictionary is walked once however often the document names it: the 4^40 paths
// through the shared lists cost 40 lists, the item and the top dictionary.
TEST_F(English, ASharedKeychainListIsWalkedOncePerNode) {
  for (int levels : {8, 40}) {
    Bytes doc = sharedKeychainList(levels);
    auto tree = plist::DecodePlistTree(doc);
    ASSERT_TRUE(tree) << tree.error().text();
    std::vector<KeychainItem> items;
    std::set<std::string> seen;
    EXPECT_EQ(flattenKeychainValue(*tree, items, seen, 2000), size_t(levels) + 2) << levels;
    ASSERT_EQ(items.size(), 1u) << levels;
    EXPECT_EQ(items[0].Account, "alice");
  }
}

// The keychain list of a tree is read as the tree's own regular file: the shared list answers its
// one item, a missing list answers none, and a link in its place or a linked folder above it is
// refused, never followed to the file elsewhere.
TEST_F(English, TheTreesKeychainListIsReadOnlyAsItsOwnFile) {
  namespace fs = std::filesystem;
  fakes::TempDir dir;
  fs::path tree = fs::path(dir.path()) / "rec_unback", folder = tree / "var/Keychains",
           file = folder / "keychain-backup.plist", elsewhere = fs::path(dir.path()) / "elsewhere";
  Bytes doc = sharedKeychainList(40);
  ASSERT_TRUE(ensureDir(elsewhere));
  ASSERT_TRUE(writeFileAtomic(elsewhere / "keychain-backup.plist", doc));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool refused;
    size_t items;
  } cases[] = {
      {"missing", [&] { ASSERT_TRUE(ensureDir(tree)); }, false, 0},
      {"the tree's own", [&] { ASSERT_TRUE(ensureDir(folder)); ASSERT_TRUE(writeFileAtomic(file, doc)); }, false, 1},
      {"a link in its place", [&] {
         ASSERT_TRUE(ensureDir(folder));
         fs::create_symlink(elsewhere / "keychain-backup.plist", file);
       }, true, 0},
      {"its folder linked out", [&] {
         ASSERT_TRUE(ensureDir(folder.parent_path()));
         fs::create_directory_symlink(elsewhere, folder);
       }, true, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(tree);
    c.arrange();
    auto items = loadBackupKeychain(tree.string(), "");
    EXPECT_EQ(!items, c.refused) << c.name;
    if (!items) {
      EXPECT_TRUE(items.error().is(errNotTreeFile)) << c.name << ": " << items.error().text();
      continue;
    }
    EXPECT_EQ(items->size(), c.items) << c.name;
  }
}

}  // namespace
}  // namespace tovrax::backup
