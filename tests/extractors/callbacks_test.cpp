// The orders, folder walks, archive search, note-table numbers and trims the readers hand to
// library code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "extractors/callbacks.h"
#include "extractors/wechat/wechat.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/wechat.h"

namespace tovrax::extractors {
namespace {

namespace fs = std::filesystem;
namespace sw = sampletree::wechat;
using plist::Value;
using plist::ValuePtr;

TEST(ReaderOrders, ContactsAccountsConversationsAndMessages) {
  std::vector<wechat::Contact> contacts(4);
  contacts[0].type = 3, contacts[0].username = "anna";
  contacts[1].type = 3, contacts[1].username = "Zed";
  contacts[2].type = 1, contacts[2].username = "zoe";
  contacts[3].type = 3, contacts[3].username = "Zed", contacts[3].nickName = "second";
  std::stable_sort(contacts.begin(), contacts.end(), byContactTypeAndName);
  std::vector<std::string> names;
  for (const auto& c : contacts) names.push_back(c.username + c.nickName);
  EXPECT_EQ(names, (std::vector<std::string>{"zoe", "Zed", "Zedsecond", "anna"})) << "byte order: Zed before anna";

  std::vector<wechat::Account> accounts(4);
  accounts[0].id = "b", accounts[0].messageCount = 5;
  accounts[1].id = "c", accounts[1].messageCount = 0;
  accounts[2].id = "a", accounts[2].messageCount = 5;
  accounts[3].id = "d", accounts[3].messageCount = 9;
  std::sort(accounts.begin(), accounts.end(), byAccountMessageCount);
  std::vector<std::string> ids;
  for (const auto& a : accounts) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "b", "c"}));

  std::vector<BackupMessage> msgs(3);
  msgs[0].id = 1, msgs[0].date = 20;
  msgs[1].id = 2, msgs[1].date = 10;
  msgs[2].id = 3, msgs[2].date = 10;
  std::stable_sort(msgs.begin(), msgs.end(), byMessageDate);
  EXPECT_EQ((std::vector<int64_t>{msgs[0].id, msgs[1].id, msgs[2].id}), (std::vector<int64_t>{2, 3, 1}))
      << "equal dates keep their query order";
  std::vector<ConversationGroup> groups{{"old", {}, 5}, {"tie1", {}, 7}, {"newest", {}, 9}, {"tie2", {}, 7}};
  std::stable_sort(groups.begin(), groups.end(), byConversationRecency);
  std::vector<std::string> peers;
  for (const auto& g : groups) peers.push_back(g.peer);
  EXPECT_EQ(peers, (std::vector<std::string>{"newest", "tie1", "tie2", "old"}));
}

TEST(ReaderWalks, NamedFilesInEveryCaseAndPicturesByExtension) {
  fakes::TempDir dir;
  fs::path root(dir.path());
  for (std::string rel : {"IMG_0001.HEIC", "a/Img_0001.Heic", "img_0001.heic", "IMG_0001.HEIC.png", "iMG_0001.heic/x",
                          "photo.JPEG", "photo.JPEG.txt", ".png", "b/c.gif", "b/c.heic", "notes.txt"})
  {
    ASSERT_TRUE(ensureDir((root / rel).parent_path()));
    ASSERT_TRUE(writeFileAtomic(root / rel, std::string_view("x")));
  }
  auto rel = [&](const std::vector<fs::path>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.lexically_relative(root).string());
    return out;
  };
  EXPECT_EQ(rel(collectNamedFiles(root, "img_0001.heic")),
            (std::vector<std::string>{"IMG_0001.HEIC", "a/Img_0001.Heic", "img_0001.heic"}))
      << "every letter case, in walk order; a folder of that name is no match";
  EXPECT_EQ(rel(collectImageFiles(root)), (std::vector<std::string>{".png", "IMG_0001.HEIC.png", "b/c.gif", "photo.JPEG"}));
  EXPECT_TRUE(collectNamedFiles(root / "missing", "x").empty());

  struct Case {
    std::string path, type;
  } cases[] = {{"a/b.JPG", "image/jpeg"}, {"x.jpeg", "image/jpeg"}, {"x.webp", "image/webp"}, {"x.bmp", "image/bmp"},
               {"x.Gif", "image/gif"},    {"x.png", "image/png"},   {"dir.png/file", ""},    {"photo.JPEG.txt", ""},
               {"noext", ""},            {"x.heic", ""}};
  for (const auto& c : cases) EXPECT_EQ(imageMimeByExt(c.path), c.type) << c.path;
}

ValuePtr nest(int levels, ValuePtr inner) {
  for (int i = 0; i < levels; i++) inner = Value::dict({{"child", inner}});
  return inner;
}

TEST(ReaderArchiveSearch, KeysThenValuesInStoredOrderDownToDepth24) {
  static constexpr std::string_view keys[] = {"title", "name"};
  auto title = [](std::string_view t) { return Value::dict({{"title", Value::string(std::string(t))}}); };
  struct Case {
    std::string what;
    ValuePtr tree;
    std::string found;
  } cases[] = {
      {"a blank key is passed over", Value::dict({{"title", Value::string("   ")}, {"name", Value::string(" Found ")}}), "Found"},
      {"then nested values", Value::dict({{"title", Value::string(" ")}, {"child", title("Nested")}}), "Nested"},
      {"values in stored order", Value::dict({{"b", title("first")}, {"a", title("second")}}), "first"},
      {"lists in order", Value::array({Value::integer(1), title("in list"), title("later")}), "in list"},
      {"a text that is not under a key", Value::array({Value::string("bare")}), ""},
      {"depth 24 is searched", nest(24, title("deep")), "deep"},
      {"depth 25 is not", nest(25, title("too deep")), ""},
      {"nothing", nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findStringByKeys(c.tree, keys), c.found) << c.what;

  // A node shared by the archive, met first below the limit and then near the top, is found.
  ValuePtr shared = title("shared");
  EXPECT_EQ(findStringByKeys(Value::array({nest(24, shared), shared}), keys), "shared");
  // Shared nodes on every level do not make the walk exponential.
  ValuePtr dag = Value::dict({{"x", Value::integer(0)}});
  for (int i = 0; i < 40; i++) dag = Value::array({dag, dag});
  EXPECT_EQ(findStringByKeys(dag, keys), "");
}

TEST(ReaderNoteTable, EntryNumbers) {
  auto bytes = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  Bytes withNumber = sw::protoText(13, bytes(sw::cat({sw::protoText(3, bytes(sw::protoText(2, bytes(sw::protoVarint(1, 5))))),
                                                      sw::protoText(3, bytes(sw::protoText(2, bytes(sw::protoVarint(2, 42)))))})));
  Bytes noNumber = sw::protoText(13, bytes(sw::protoText(3, bytes(sw::protoText(2, bytes(sw::protoVarint(1, 5)))))));
  Bytes noMap = sw::protoText(12, "x");
  std::vector<ByteView> objects{withNumber, noNumber, noMap};
  struct Case {
    int64_t index, number;
  } cases[] = {{0, 42}, {1, -1}, {2, -1}, {-1, -1}, {3, -1}};
  for (const auto& c : cases) EXPECT_EQ(noteTableEntryNumber(objects, c.index), c.number) << c.index;
}

TEST(ReaderTrims, SpacesAndQuotesAtBothEndsOnly) {
  EXPECT_TRUE(isSpaceOrQuote(U'\u3000'));
  EXPECT_FALSE(isSpaceOrQuote(U'A'));
  EXPECT_EQ(wechat::cleanDisplayText("\u201cAnna\u201d"), "Anna");
  EXPECT_EQ(wechat::cleanDisplayText(" 'Bob' "), "Bob");
  EXPECT_EQ(wechat::cleanDisplayText("O'Neil \"Jr\""), "O'Neil \"Jr");
}

}  // namespace
}  // namespace tovrax::extractors
