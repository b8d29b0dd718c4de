// WeChat's container, contacts, accounts, conversations and message content, on small databases
// made here and on the sample phone's two-account tree.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "app/catalogue.h"
#include "base/files.h"
#include "base/json.h"
#include "extractors/wechat/reader.h"
#include "extractors/wechat/wechat.h"
#include "extractors/wechat/wechat_protocol.h"
#include "tables/tables.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/http/http_server.h"
#include "tests/fakes/sampletree/media.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"
#include "tests/fakes/sampletree/wechat.h"

namespace tovrax::extractors::wechat {
namespace {

namespace sw = sampletree::wechat;
using fakes::TempDir;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The shared decoder knows the sample dictionary, as the program's resources would.
class Tables : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::path dict = tables::zstdDictionaryDir(dir_.path());
    ASSERT_TRUE(ensureDir(dict));
    ASSERT_TRUE(writeFileAtomic(dict / "sample.dict", sw::zstdDictionary()));
    ASSERT_TRUE(tables::initAll(dir_.path()));
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
  }
  TempDir dir_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Tables);

void sql(const fs::path& path, const std::string& script) {
  ASSERT_TRUE(ensureDir(path.parent_path()));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &msg);
  std::string why = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

void put(const fs::path& path, ByteView data) {
  ASSERT_TRUE(ensureDir(path.parent_path()));
  ASSERT_TRUE(writeFileAtomic(path, data));
}
void put(const fs::path& path, std::string_view text) { put(path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }

// The sample phone's extracted tree, written once for the tests that read it.
const fs::path& sampleTree() {
  static TempDir dir;
  static fs::path tree = [] {
    fs::path t = fs::path(dir.path()) / "tree";
    auto st = sampletree::writeUnbackTree(sampletree::buildPhone(), t);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return t;
  }();
  return tree;
}
const std::string kA = sw::md5Hex(sw::kOwnerA), kB = sw::md5Hex(sw::kOwnerB);
fs::path accountA() { return accountsDir(sampleTree()) / kA; }

TEST(WeChatAccountIds, PatternReservedNameAndDots) {
  const std::string good = sw::md5Hex("wxid_x");
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {good, true},
      {std::string(proto::kReservedAccount), false},
      {"ABCDEF0123456789ABCDEF0123456789", false},  // digests are lower-case
      {good.substr(1), false},
      {good + "0", false},
      {".", false},
      {"..", false},
      {"", false},
      {"../" + good, false},
  };
  TempDir root;
  for (const auto& c : cases) {
    EXPECT_EQ(isAccountName(c.id), c.valid) << c.id;
    auto dir = resolveAccountDir(root.path(), c.id);
    EXPECT_EQ(dir.has_value(), c.valid) << c.id;
    if (dir) EXPECT_EQ(*dir, accountsDir(root.path()) / c.id);
    else EXPECT_EQ(dir.error().text(), kInvalidAccountText) << c.id;
  }
}

TEST(WeChatZstd, FramesPlainDictionaryBrokenAndCapped) {
  auto other = tables::ZstdDecoder::create({sw::otherZstdDictionary()});
  ASSERT_TRUE(other);
  Bytes magicOnly(std::begin(tables::zstdFrameMagic), std::end(tables::zstdFrameMagic));
  Bytes empty = sw::zstdFrame("");
  Bytes big = sw::zstdFrame(std::string((16u << 20) + 1, 'x'));
  Bytes atCap = sw::zstdFrame(std::string(16u << 20, 'x'));
  struct Case {
    const char* name;
    Bytes blob;
    bool framed, ok;
    std::string text;  // decoded text when ok and framed
  } cases[] = {
      {"plain text", bytes("hello"), false, true, ""},
      {"short blob", Bytes{0x28, 0xB5}, false, true, ""},
      {"plain frame", sw::zstdFrame("普通帧"), true, true, "普通帧"},
      {"dictionary frame", sw::zstdFrame("字典帧的内容", &sw::zstdDictionary()), true, true, "字典帧的内容"},
      {"magic only", magicOnly, true, false, ""},
      {"decodes to nothing", empty, true, false, ""},
      {"unknown dictionary", sw::zstdFrame("别的字典", &sw::otherZstdDictionary()), true, false, ""},
      {"over the cap", big, true, false, ""},
  };
  for (const auto& c : cases) {
    Decoded d = zstdDecodeIfFramed(c.blob);
    EXPECT_EQ(d.framed, c.framed) << c.name;
    EXPECT_EQ(d.ok, c.ok) << c.name;
    if (c.framed && c.ok) EXPECT_EQ(str(d.data), c.text) << c.name;
    else EXPECT_EQ(d.data, c.blob) << c.name << ": the blob comes back as stored";
  }
  EXPECT_EQ(zstdDecodeIfFramed(atCap).data.size(), 16u << 20) << "exactly the cap still decodes";
  // A decoder that has the other dictionary decodes that frame.
  EXPECT_TRUE(zstdDecodeIfFramed(sw::zstdFrame("别的字典", &sw::otherZstdDictionary()), other->get()).ok);
}

TEST(WeChatShards, ListedInPathOrderWithChatTablesOnly) {
  TempDir root;
  fs::path acc = accountsDir(root.path()) / sw::md5Hex("wxid_me");
  const std::string t1 = "Chat_" + md5Hex("wxid_one"), t2 = "Chat_" + md5Hex("wxid_two");
  sql(acc / "DB/message_1.sqlite", "CREATE TABLE \"" + t1 + "\" (MesLocalID INTEGER); INSERT INTO \"" + t1 +
                                       "\" VALUES (1), (2); CREATE TABLE chat_lower (x); CREATE TABLE Hello (x);");
  sql(acc / "DB/message_2.sqlite", "CREATE TABLE \"" + t2 + "\" (MesLocalID INTEGER); INSERT INTO \"" + t2 +
                                       "\" VALUES (1); CREATE TABLE \"" + t1 + "\" (MesLocalID INTEGER);"
                                       "CREATE TABLE \"Chat_a\"\"b\" (x); INSERT INTO \"Chat_a\"\"b\" VALUES (1);");
  sql(acc / "DB/message_10.sqlite", "CREATE TABLE \"" + t1 + "\" (MesLocalID INTEGER); INSERT INTO \"" + t1 +
                                        "\" VALUES (1), (2), (3);");
  put(acc / "DB/message_3.sqlite", "not a database");
  auto list = listMessageDBs(acc);
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& t : *list) got.push_back(fs::path(t.dbPath).filename().string() + ":" + t.table);
  std::string db = acc.string();
  EXPECT_EQ(got, (std::vector<std::string>{"message_1.sqlite:" + t1, "message_10.sqlite:" + t1,
                                           "message_2.sqlite:" + t2, "message_2.sqlite:" + t1,
                                           "message_2.sqlite:Chat_a\"b"}));
  auto found = findChatTableDB(acc, "wxid_one");
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(found->dbPath).filename(), "message_1.sqlite") << "the shard that sorts first wins";
  EXPECT_FALSE(findChatTableDB(acc, "WXID_ONE")) << "names are digested as stored";
  EXPECT_EQ(countTableRows(acc, acc / "DB/message_2.sqlite", "Chat_a\"b"), 1);
  EXPECT_EQ(countTableRows(acc, acc / "DB/message_2.sqlite", "Chat_missing"), 0);
  EXPECT_EQ(countMessages(acc), 2 + 3 + 1 + 0 + 1);
  EXPECT_EQ(countMessages(accountsDir(root.path()) / sw::md5Hex("nobody")), 0);
}

TEST(WeChatSQLite, PathCharactersDoNotChangeWhatOpens) {
  TempDir root;
  // "x.db?mode=memory" must open the file of that name, not an empty in-memory database.
  fs::path odd = fs::path(root.path()) / "a#b%20" / "x.db?mode=memory";
  sql(odd, "CREATE TABLE Friend (userName TEXT); INSERT INTO Friend VALUES ('u');");
  EXPECT_EQ(countTableRows(root.path(), odd, "Friend"), 1);
}

// The account's DB folder moved out of the tree and linked back: none of its databases is read as
// the phone's (before the move the same files are read).
TEST(WeChatSQLite, DatabasesBelowALinkedDBFolderAreRefused) {
  TempDir root, outside;
  fs::path acc = accountsDir(root.path()) / sw::md5Hex("wxid_me");
  const std::string table = "Chat_" + md5Hex("wxid_one");
  sql(acc / "DB/message_1.sqlite", "CREATE TABLE \"" + table + "\" (MesLocalID INTEGER); INSERT INTO \"" + table +
                                       "\" VALUES (1), (2);");
  sql(contactDBPath(acc), "CREATE TABLE Friend (userName TEXT); INSERT INTO Friend VALUES ('wxid_one');");
  ASSERT_EQ(countMessages(acc), 2);
  ASSERT_EQ(countTableRows(acc, contactDBPath(acc), "Friend"), 1);
  fs::rename(acc / "DB", outside / "DB");
  fs::create_directory_symlink(outside / "DB", acc / "DB");
  EXPECT_EQ(countMessages(acc), 0);
  EXPECT_EQ(countTableRows(acc, contactDBPath(acc), "Friend"), 0);
  EXPECT_FALSE(findChatTableDB(acc, "wxid_one"));
  auto d = openSQLite(acc, contactDBPath(acc));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(errNotTreeFile)) << d.error().text();
}

TEST(WeChatContactBlobs, FieldsSurviveABreakMidField) {
  Bytes name = sw::cat({sw::protoText(1, " 张三 "), sw::protoText(2, "zs"), sw::protoText(3, "三哥")});
  Bytes cut = sw::cat({sw::protoText(1, "Nick"), sw::protoText(2, "alias-that-breaks")});
  cut.resize(cut.size() - 4);
  Bytes varintCut = sw::cat({sw::protoVarint(7, 1700000000), Bytes{0x40, 0xFF}});  // field 8, varint cut
  Bytes fixed = sw::cat({Bytes{0x09, 1, 2, 3, 4, 5, 6, 7, 8}, Bytes{0x15, 1, 2, 3, 4}, sw::protoText(3, "r")});
  Bytes group = sw::cat({sw::protoText(1, "a"), Bytes{0x1B}, sw::protoText(3, "never")});
  struct Case {
    const char* name;
    Bytes blob;
    NameFields want;
  } cases[] = {
      {"whole", name, {"张三", "zs", "三哥"}},
      {"length past the end", cut, {"Nick", "", ""}},
      {"skips fixed fields", fixed, {"", "", "r"}},
      {"group ends the scan", group, {"a", "", ""}},
      {"empty", {}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = contactNameFields(c.blob);
    EXPECT_EQ(got.nickName, c.want.nickName) << c.name;
    EXPECT_EQ(got.alias, c.want.alias) << c.name;
    EXPECT_EQ(got.remark, c.want.remark) << c.name;
  }
  auto f = parseProtoStringFields(varintCut);
  EXPECT_EQ(f.varints.at(7), 1700000000u);
  EXPECT_EQ(f.varints.count(8), 0u);
  EXPECT_EQ(contactPhoneNumbers(sw::protoText(11, "mobile +86 138-0013-8000, home 021-5555-0100")),
            "138-0013-8000, 021-5555-0100");
  EXPECT_EQ(contactHeadImageURL(sw::cat({sw::protoText(2, "ftp://x"), sw::protoText(3, " http://wx.qlogo.cn/a ")})),
            "http://wx.qlogo.cn/a");
}

TEST(WeChatText, CleanDisplayText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Alice   \t Smith \n", "Alice Smith"},
      {"\u201c张三\u201d", "张三"},
      {"张三 Sales", "张三"},
      {"张三 李四", "张三 李四"},  // the space has Han after it
      {"李四13800", "李四"},
      {"王五:经理", "王五"},
      {"王五\uff1a经理", "王五"},
      {"赵六*", "赵六"},
      {"Bob 2", "Bob 2"},
      {"\"'  '\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanDisplayText(c.in), c.want) << c.in;
  EXPECT_TRUE(containsHan("abc中"));
  EXPECT_FALSE(containsHan("abc ＡＢＣ"));
  EXPECT_EQ(decodeHtmlEntities("a &amp; b &lt;&#20320;&#x597D;&gt; &notit; &copy &bogus;"),
            "a & b <你好> ¬it; © &bogus;");
}

TEST(WeChatContent, SplitGroupSenderAtTheLimit) {
  const std::string sender96 = "wxid_" + std::string(91, 'a');  // ":" at byte 96
  struct Case {
    std::string in;
    bool ok;
    std::string sender, body;
  } cases[] = {
      {"wxid_abcdef:\n你好", true, "wxid_abcdef", "你好"},
      {":\n你好", false, "", ":\n你好"},
      {sender96.substr(0, 40) + ":x", true, sender96.substr(0, 40), "x"},
      {"wxid_abcdef 12:x", false, "", "wxid_abcdef 12:x"},
      {"note:x", false, "", "note:x"},
      {"no colon", false, "", "no colon"},
  };
  for (const auto& c : cases) {
    auto g = splitGroupSender(c.in);
    EXPECT_EQ(g.ok, c.ok) << c.in;
    EXPECT_EQ(g.sender, c.sender) << c.in;
    EXPECT_EQ(g.body, c.body) << c.in;
  }
  // The sender pattern allows 40 characters after "wxid_"; the position limit is the byte offset.
  std::string at96 = std::string(95, 'a');
  at96 = "a" + at96.substr(0, 95);  // 96 letters, too long for the pattern but shows the offset rule
  EXPECT_FALSE(splitGroupSender(at96 + ":x").ok);
  std::string at97 = "wxid_" + std::string(92, 'b') + ":x";
  EXPECT_EQ(at97.find(':'), 97u);
  EXPECT_FALSE(splitGroupSender(at97).ok);
}

TEST(WeChatContent, PerType) {
  Bytes corrupt = sw::zstdFrame("坏掉的帧");
  corrupt.resize(corrupt.size() - 2);
  struct Case {
    int64_t type;
    Bytes blob;
    std::string content, raw;
  } cases[] = {
      {1, bytes("第一行\n第二行 [微笑]"), "第一行 第二行 🙂", "第一行 第二行 [微笑]"},
      {1, sw::zstdFrame("压缩的文字", &sw::zstdDictionary()), "压缩的文字", "压缩的文字"},
      {1, corrupt, "[Text could not be decoded]", ""},
      {1, Bytes{0, 1, 2}, "[Text]", ""},
      {3, bytes("<msg><img/></msg>"), "[Image]", "<msg><img/></msg>"},
      {34, {}, "[Voice]", ""},
      {43, {}, "[Video]", ""},
      {47, {}, "[Sticker]", ""},
      {48, {}, "[Location]", ""},
      {50, {}, "[Call]", ""},
      {49, bytes("<msg><appmsg><title>标题</title></appmsg></msg>"), "[App Message]",
       "<msg><appmsg><title>标题</title></appmsg></msg>"},
      {49, bytes("<title>Tom &amp; Jerry</title>"), "Tom & Jerry", "<title>Tom &amp; Jerry</title>"},
      {49, bytes("\x01\x02分享的文章\x03"), "分享的文章", "分享的文章"},
      {49, bytes("\x01x\x02"), "[App Message]", "x"},
      {10000, bytes("\"张三\" 撤回了一条消息"), "\"张三\" 撤回了一条消息", "\"张三\" 撤回了一条消息"},
      {10002, bytes("<sysmsg>你 邀请了 李四</sysmsg>"), "你 邀请了 李四", "<sysmsg>你 邀请了 李四</sysmsg>"},
      {10000, bytes("\x01中\x02"), "中", "中"},
      {10000, bytes("\x01\x02"), "[System Message]", ""},
      {9999, bytes("plain"), "[Message type 9999]", "plain"},
      {9999, bytes("<appmsg>"), "[App Message]", "<appmsg>"},
  };
  for (const auto& c : cases) {
    auto got = messageContent(c.type, c.blob);
    EXPECT_EQ(got.content, c.content) << c.type << " " << str(c.blob);
    EXPECT_EQ(got.raw, c.raw) << c.type << " " << str(c.blob);
  }
  EXPECT_EQ(typeText(10002), typeText(10000));
}

TEST(WeChatMedia, PathsAndDataURLs) {
  TempDir root;
  fs::path acc = fs::path(root.path()) / "acc";
  const std::string u = md5Hex("wxid_friend");
  for (auto rel : {"Audio/" + u + "/5.mp3", "Audio/" + u + "/5.amr", "Audio/" + u + "/6.mp3", "Audio/" + u + "/6.aud",
                   "Audio/" + u + "/6.amr", "Img/" + u + "/7.pic", "Video/" + u + "/8.mp4"})
    put(acc / rel, "x");
  EXPECT_EQ(audioPath(acc, "wxid_friend", 5), "Audio/" + u + "/5.amr");
  EXPECT_EQ(audioPath(acc, "wxid_friend", 6), "Audio/" + u + "/6.aud");
  EXPECT_EQ(audioPath(acc, "wxid_friend", 9), "");
  EXPECT_EQ(imagePath(acc, "wxid_friend", 7), "Img/" + u + "/7.pic");
  EXPECT_EQ(imagePath(acc, "wxid_friend", 0), "");
  EXPECT_EQ(videoPath(acc, "wxid_friend", 8), std::make_pair("Video/" + u + "/8.mp4", std::string()));
  EXPECT_EQ(audioMimeType("a/B.M4A"), "audio/mp4");
  EXPECT_EQ(audioMimeType("x.aud"), "");

  const Bytes gif = bytes("GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  put(acc / "pic.bin", gif);
  put(acc / "note.txt", "only text");
  put(fs::path(root.path()) / "outside.gif", gif);
  fs::create_symlink(fs::path(root.path()) / "outside.gif", acc / "link.gif");
  EXPECT_TRUE(treeImageDataURL(acc, "pic.bin").starts_with("data:image/gif;base64,"));
  EXPECT_EQ(treeImageDataURL(acc, "note.txt"), "");
  EXPECT_EQ(treeImageDataURL(acc, "../outside.gif"), "");
  EXPECT_EQ(treeImageDataURL(acc, "link.gif"), "") << "a link that leads out is not followed";
  EXPECT_EQ(treeImageDataURL(acc, ""), "");
  EXPECT_EQ(treeFileDataURL(acc, "note.txt", " text/plain "), "data:text/plain;base64,b25seSB0ZXh0");
  EXPECT_EQ(treeFileDataURL(acc, "note.txt", " "), "");
  // Above the size limit a file shows nothing rather than being read whole.
  {
    std::ofstream big(acc / "big.gif", std::ios::binary);
    big.write(reinterpret_cast<const char*>(gif.data()), std::streamsize(gif.size()));
    big.seekp(std::streamoff(proto::kMaxDataURLFile));
    big.put('\0');
  }
  EXPECT_EQ(treeImageDataURL(acc, "big.gif"), "");
}

TEST(WeChatTree, AccountsSortedCountedAndNamedFromTheOtherDatabase) {
  auto accounts = listAccounts(sampleTree());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 2u) << "the reserved folder is not an account";
  const auto& a = (*accounts)[0];
  const auto& b = (*accounts)[1];
  EXPECT_EQ(a.id, kA);
  EXPECT_EQ(a.name, "Alice") << "A's own database does not list A; B's does";
  EXPECT_EQ(a.relativePath, "Apps/com.tencent.xin/Documents/" + kA);
  EXPECT_EQ(a.contactCount, 7);
  EXPECT_EQ(a.conversationCount, 8);
  EXPECT_EQ(a.messageCount, sw::kFriendChatLastId + 4 + 3 + 2);
  EXPECT_TRUE(a.avatarDataURL.starts_with("data:image/png;base64,"));
  EXPECT_EQ(b.id, kB);
  EXPECT_EQ(b.name, "Bob");
  EXPECT_EQ(b.messageCount, 1);
  EXPECT_EQ(b.avatarDataURL, "");

  // With one account there is no other database to name it from.
  TempDir one;
  fs::path acc = accountsDir(one.path()) / kA;
  fs::create_directories(acc.parent_path());
  fs::copy(accountA(), acc, fs::copy_options::recursive);
  auto single = listAccounts(one.path());
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].name, "");
  // Nothing at all: no list, no error.
  TempDir none;
  auto empty = listAccounts(none.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(WeChatTree, ConversationsSkipServiceChatsAndTitleRooms) {
  auto r = querySessions(accountA(), kA, nullptr);
  ASSERT_TRUE(r.status);
  std::vector<std::string> users;
  for (const auto& c : r.list) users.push_back(c.username);
  EXPECT_EQ(users, (std::vector<std::string>{std::string(sw::kFriend), std::string(sw::kRoom),
                                             std::string(sw::kOwnerA), std::string(sw::kOwnerB),
                                             std::string(sw::kBrokenRoom)}));
  const auto& f = r.list[0];
  EXPECT_EQ(f.displayName, "三哥");
  EXPECT_EQ(f.alias, "zhangsan");
  EXPECT_EQ(f.unreadCount, 2);
  EXPECT_EQ(f.lastTime, 1767268000);
  EXPECT_EQ(f.messageCount, sw::kFriendChatLastId);
  EXPECT_TRUE(f.avatarDataURL.starts_with("data:image/png"));
  EXPECT_EQ(f.headImgURL, "") << "a local picture leaves the address empty";
  EXPECT_EQ(r.list[1].displayName, "三哥\u3001李四") << "owner left out, each member once";
  EXPECT_EQ(r.list[1].messageCount, 4);
  EXPECT_EQ(r.list[2].displayName, "Me");
  EXPECT_EQ(r.list[3].displayName, "Bob");
  EXPECT_EQ(r.list[3].messageCount, 3);
  EXPECT_EQ(r.list[3].avatarDataURL, "") << "a .pic holding text is no picture";
  EXPECT_EQ(r.list[3].headImgURL, "http://wx.qlogo.cn/mmhead/sample_b/132");
  EXPECT_EQ(r.list[4].displayName, "三哥") << "a frame that does not decode is searched as stored";

  auto names = chatRoomMemberNames(accountA(), sw::kRoom);
  EXPECT_EQ(names[std::string(sw::kFriend)], "张三") << "the later entry replaces the earlier";
  EXPECT_EQ(names.size(), 3u);
  EXPECT_TRUE(chatRoomMemberIDs(accountA(), sw::kFriend).empty()) << "not a room";
}

TEST(WeChatTree, RoomTitleStopsAtTwelveNames) {
  TempDir root;
  fs::path acc = accountsDir(root.path()) / sw::md5Hex("wxid_me");
  std::vector<std::pair<std::string, std::string>> members{{"wxid_me", "me"}};
  for (int i = 1; i <= 14; i++) members.push_back({"wxid_member" + std::to_string(i), ""});
  Bytes frame = sw::zstdFrame(sw::roomMembersXml(members));
  std::string hex = toHex(frame);
  sql(acc / "DB/WCDB_Contact.sqlite", std::string(sampletree::sqlScript("wechat_contact")) +
                                          "INSERT INTO Friend (userName, type, dbContactChatRoom) VALUES "
                                          "('9@chatroom', 2, X'" + hex + "');");
  std::string title = chatRoomTitle(acc, "9@chatroom", {});
  EXPECT_EQ(title, "wxid_member1、wxid_member2、wxid_member3、wxid_member4、wxid_member5、wxid_member6、"
                   "wxid_member7、wxid_member8、wxid_member9、wxid_member10、wxid_member11、wxid_member12");
  EXPECT_EQ(chatRoomTitle(acc, "8@chatroom", {}), "") << "no member list: no title";
}

TEST(WeChatTree, ContactsFilteredAndAvatarsFoundThroughTheIndex) {
  MediaResolver resolver(accountA(), kA);
  auto r = queryContacts(accountA(), kA, &resolver);
  ASSERT_TRUE(r.status);
  auto people = filterPersonContacts(r.contacts.list);
  std::vector<std::string> users;
  for (const auto& c : people) users.push_back(c.username);
  EXPECT_EQ(users, (std::vector<std::string>{std::string(sw::kFriend2), std::string(sw::kOwnerB),
                                             std::string(sw::kFriend)}));
  const Contact& lisi = people[0];
  EXPECT_TRUE(lisi.avatarDataURL.starts_with("data:image/png")) << "found only under the other account";
  EXPECT_EQ(lisi.addTime, 1700000500);
  const Contact& zs = people[2];
  EXPECT_EQ(zs.phone, "138-0013-8000, 021-5555-0100");
  EXPECT_EQ(zs.remark, "三哥");
  EXPECT_EQ(zs.nickName, "张三");
  auto all = r.contacts.byName;
  EXPECT_EQ(all.at(std::string(sw::kRoom)).displayName, sw::kRoom) << "no name: the user name";
  EXPECT_EQ(resolver.accountAvatarDataURL().substr(0, 22), "data:image/png;base64,");
  auto [pic, ext] = resolver.userAvatarBytes(sw::kFriend2);
  EXPECT_EQ(ext, ".png");
  EXPECT_EQ(contactNames(accountA()).at(std::string(sw::kFriend)), "三哥");
  EXPECT_EQ(contactHeadImageURLFor(accountA(), sw::kFriend), "http://wx.qlogo.cn/mmhead/sample_zs/132");
}

TEST(WeChatReads, EnvelopesOfTheBoundReads) {
  WeChatReader reader;
  auto accounts = reader.ReadUnbackWeChatAccounts(sampleTree().string());
  ASSERT_EQ(accounts.status, 0) << accounts.error;
  EXPECT_EQ(accounts.data[0]["ID"], kA);
  EXPECT_EQ(accounts.data[0].begin().key(), "ID");
  auto bad = reader.ReadUnbackWeChatConversations(sampleTree().string(), "../x");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.data, "This is not a valid WeChat account of the backup");
  auto none = reader.ReadUnbackWeChatContacts(sampleTree().string(), sw::md5Hex("wxid_absent"));
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.data.is_array() && none.data.empty());
}

TEST(WeChatReads, LiveMotionClipOnlyInsideTheAccountAndOfAPlayableCodec) {
  WeChatReader reader;
  const std::string chat = std::string(sw::kFriend);
  fs::path img = accountA() / "Img" / md5Hex(chat);
  put(img / "41.pic_live.mov", sampletree::bmffMovie("qt  ", "hvc1"));
  put(img / "42.pic_live.mov", sampletree::bmffMovie("qt  ", "mp4v"));
  put(fs::path(sampleTree()) / "outside.mov", sampletree::bmffMovie("qt  ", "hvc1"));
  fs::create_symlink(fs::path(sampleTree()) / "outside.mov", img / "43.pic_live.mov");

  auto clip = reader.ReadUnbackWeChatLiveMotion(sampleTree().string(), kA, chat, 41);
  ASSERT_EQ(clip.status, 0) << clip.error;
  EXPECT_TRUE(clip.data.get<std::string>().starts_with("data:video/quicktime;base64,"));
  for (int64_t id : {42, 43, 44, 0}) {  // codec not playable, a link out, no file, no id
    auto none = reader.ReadUnbackWeChatLiveMotion(sampleTree().string(), kA, chat, id);
    EXPECT_EQ(none.status, 0) << id;
    EXPECT_EQ(none.data, "") << id;
  }
  auto bad = reader.ReadUnbackWeChatLiveMotion(sampleTree().string(), "../x", chat, 41);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.data, "This is not a valid WeChat account of the backup");
}

// ---- Head-image download over loopback ----

class WeChatFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = fakes::TestCa::generate();
    auto srv = fakes::HttpServer::start(&ca_);
    ASSERT_TRUE(srv);
    tls_ = std::move(*srv);
    auto plain = fakes::HttpServer::start();
    ASSERT_TRUE(plain);
    plain_ = std::move(*plain);
    opts_.hostSuffixes = {"localhost"};
    opts_.caFile = ca_.caFile(dir_.path());
    png_ = std::string("\x89PNG\r\n\x1a\n") + std::string(64, 'p');
  }
  std::string at(const fakes::HttpServer& s, const std::string& scheme, const std::string& path) {
    return scheme + "://localhost:" + std::to_string(s.port()) + path;
  }
  TempDir dir_;
  fakes::TestCa ca_;
  std::unique_ptr<fakes::HttpServer> tls_, plain_;
  FetchOptions opts_;
  std::string png_;
};

TEST_F(WeChatFetch, AllowedHostAnswersADataURL) {
  tls_->route("/head.png", {200, png_});
  auto url = fetchImageAsDataURL(at(*tls_, "https", "/head.png"), opts_);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, "data:image/png;base64," + base64Encode(bytes(png_)));
}

TEST_F(WeChatFetch, CompressedPictureArrivesUndone) {
  for (const char* encoding : fakes::kContentEncodings) {
    fakes::HttpAnswer a{200, png_};
    a.encoding = encoding;
    tls_->route("/head.png", a);
    auto url = fetchImageAsDataURL(at(*tls_, "https", "/head.png"), opts_);
    ASSERT_TRUE(url) << encoding << ": " << url.error().text();
    EXPECT_EQ(*url, "data:image/png;base64," + base64Encode(bytes(png_))) << encoding;
  }
}

TEST_F(WeChatFetch, PlainHttpAddressIsFetchedOverHttps) {
  tls_->route("/head.png", {200, png_});
  plain_->route("/head.png", {200, png_});
  auto url = fetchImageAsDataURL(at(*tls_, "http", "/head.png"), opts_);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(tls_->targets(), std::vector<std::string>{"/head.png"});
  // The same rewrite towards a port that speaks only plain http fails, and nothing is asked there.
  opts_.timeout = std::chrono::milliseconds(1500);
  EXPECT_FALSE(fetchImageAsDataURL(at(*plain_, "http", "/head.png"), opts_));
  EXPECT_EQ(plain_->requests(), 0);
}

TEST_F(WeChatFetch, RefusalsAndFailures) {
  tls_->route("/missing", {404, "no"});
  tls_->route("/moved", fakes::HttpAnswer::redirect(at(*tls_, "https", "/head.png")));
  tls_->route("/head.png", {200, png_});
  tls_->route("/big.png", {200, png_ + std::string((5u << 20) - png_.size(), 'x')});
  tls_->route("/text", {200, "just some text"});
  struct Case {
    std::string url;
    std::string errorHas;
  } cases[] = {
      {"ftp://localhost/x", "not https"},
      {"https://evillocalhost:" + std::to_string(tls_->port()) + "/head.png", "evillocalhost"},
      {"https://127.0.0.1:" + std::to_string(tls_->port()) + "/head.png", "127.0.0.1"},
      {at(*tls_, "https", "/missing"), "404"},
      {at(*tls_, "https", "/moved"), "302"},
      {at(*tls_, "https", "/big.png"), "larger than 4 MiB"},
      {at(*tls_, "https", "/text"), "not an image"},
  };
  for (const auto& c : cases) {
    auto r = fetchImageAsDataURL(c.url, opts_);
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().text().find(c.errorHas), std::string::npos) << c.url << ": " << r.error().text();
  }
  EXPECT_EQ(tls_->targets(), (std::vector<std::string>{"/missing", "/moved", "/big.png", "/text"}))
      << "refused hosts are never asked; the redirect is not followed";
}

TEST(WeChatHosts, SuffixMustBeWholeLabels) {
  std::vector<std::string> s{"qlogo.cn", "qpic.cn"};
  EXPECT_TRUE(hostAllowed("wx.qlogo.cn", s));
  EXPECT_TRUE(hostAllowed("QLOGO.CN", s));
  EXPECT_FALSE(hostAllowed("evilqlogo.cn", s));
  EXPECT_FALSE(hostAllowed("qlogo.cn.evil.com", s));
  EXPECT_FALSE(hostAllowed("", s));
}

}  // namespace
}  // namespace tovrax::extractors::wechat
