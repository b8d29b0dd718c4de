// Pages of one WeChat chat on small message databases made here: paging, the owner's own chat,
// group senders, media paths and the bound read's envelopes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "extractors/wechat/reader.h"
#include "extractors/wechat/wechat.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/wechat.h"

namespace tovrax::extractors::wechat {
namespace {

namespace sw = sampletree::wechat;
using fakes::TempDir;

constexpr std::string_view kOwner = "wxid_pageowner";
constexpr std::string_view kPeer = "wxid_peer0001";
constexpr std::string_view kBig = "wxid_bigchat01";
constexpr std::string_view kRoom = "5550001@chatroom";
constexpr std::string_view kMember = "wxid_member01";

struct Db {
  explicit Db(const fs::path& path) {
    EXPECT_TRUE(ensureDir(path.parent_path()));
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec("BEGIN");
  }
  ~Db() {
    exec("COMMIT");
    sqlite3_close(db);
  }
  void exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << " in " << sql;
    sqlite3_free(msg);
  }
  void chat(std::string_view user) {
    exec("CREATE TABLE Chat_" + sw::md5Hex(user) +
         " (TableVer INTEGER DEFAULT 1, MesLocalID INTEGER PRIMARY KEY AUTOINCREMENT, MesSvrID INTEGER DEFAULT 0, "
         "CreateTime INTEGER DEFAULT 0, Message TEXT, Status INTEGER DEFAULT 0, ImgStatus INTEGER DEFAULT 0, "
         "Type INTEGER, Des INTEGER)");
  }
  void row(std::string_view user, int64_t id, int64_t svr, int64_t time, int64_t type, int64_t des,
           std::string_view text) {
    sqlite3_stmt* st = nullptr;
    std::string sql = "INSERT INTO Chat_" + sw::md5Hex(user) +
                      " (MesLocalID, MesSvrID, CreateTime, Type, Des, Message) VALUES (?, ?, ?, ?, ?, ?)";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_int64(st, 2, svr);
    sqlite3_bind_int64(st, 3, time);
    sqlite3_bind_int64(st, 4, type);
    sqlite3_bind_int64(st, 5, des);
    sqlite3_bind_text(st, 6, text.data(), int(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3* db = nullptr;
};

void put(const fs::path& path, std::string_view data) {
  ASSERT_TRUE(ensureDir(path.parent_path()));
  ASSERT_TRUE(writeFileAtomic(path, data));
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, 'p');

// An account with a 250-message chat, a chat of more than a full page, the owner's own chat, a
// group and a chat whose table lacks a column.
class WeChatPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    tree_ = fs::path(dir_->path()) / "tree";
    account_ = sw::md5Hex(kOwner);
    acc_ = accountsDir(tree_) / account_;
    {
      Db d(acc_ / "DB" / "message_1.sqlite");
      d.chat(kPeer);
      for (int i = 1; i <= 250; i++) d.row(kPeer, i, 9000 + i, 1700000000 + i * 10, 1, i % 2, "m" + std::to_string(i));
      d.chat(kOwner);
      d.row(kOwner, 1, 1, 1700000000, 1, 1, "note to self");
      d.row(kOwner, 2, 2, 1700000010, 1, 0, "another");
      d.exec("CREATE TABLE Chat_" + sw::md5Hex("wxid_broken01") + " (MesLocalID INTEGER, Message TEXT)");
    }
    {
      Db d(acc_ / "DB" / "message_2.sqlite");
      d.chat(kBig);
      for (int i = 1; i <= 100005; i++) d.row(kBig, i, 0, 1600000000 + i, 1, 1, "b");
    }
    {
      Db d(acc_ / "DB" / "message_3.sqlite");
      d.chat(kRoom);
      const std::string m(kMember);
      const std::string at97 = "wxid_" + std::string(92, 'q') + ":\nlate colon";
      d.row(kRoom, 1, 11, 1700000001, 1, 1, m + ":\nhello all");
      d.row(kRoom, 2, 12, 1700000002, 1, 1, at97);
      d.row(kRoom, 3, 13, 1700000003, 1, 1, ":\nno sender");
      d.row(kRoom, 4, 14, 1700000004, 1, 1, "wxid_a b:\nspace in prefix");
      d.row(kRoom, 5, 15, 1700000005, 1, 0, m + ":\nmine");
      d.row(kRoom, 6, 0, 1700000006, 43, 1, m + ":\n<msg><videomsg/></msg>");
      d.row(kRoom, 7, 0, 1700000007, 3, 1, "wxid_unknown9:\n<msg><img/></msg>");
    }
    {
      Db d(acc_ / "DB" / "WCDB_Contact.sqlite");
      d.exec("CREATE TABLE Friend (userName TEXT PRIMARY KEY, type INTEGER DEFAULT 0, dbContactRemark BLOB, "
             "dbContactHeadImage BLOB, dbContactProfile BLOB, dbContactSocial BLOB, dbContactChatRoom BLOB, "
             "typeExt INTEGER DEFAULT 0)");
      auto insert = [&](std::string_view user, const Bytes& remark, const Bytes& room) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(d.db, "INSERT INTO Friend (userName, dbContactRemark, dbContactChatRoom) VALUES (?, ?, ?)",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, user.data(), int(user.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, remark.data(), int(remark.size()), SQLITE_TRANSIENT);
        if (room.empty()) sqlite3_bind_null(st, 3);
        else sqlite3_bind_blob(st, 3, room.data(), int(room.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
      };
      insert(kMember, sw::protoText(1, "Member Nick"), {});
      std::string xml = sw::roomMembersXml({{std::string(kMember), "  In-group name "}});
      insert(kRoom, {}, Bytes(xml.begin(), xml.end()));
    }
    const std::string room = sw::md5Hex(kRoom);
    put(acc_ / "Video" / room / "6.mp4", "video");
    put(acc_ / "Video" / room / "6.video_thum", kPng);
    put(acc_ / "Img" / room / "7.pic", kPng);
    put(grandParentDir(acc_) / "share" / account_ / "session" / "headImg" / (sw::md5Hex(kMember) + ".pic"), kPng);
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::vector<WeChatMessage> page(std::string_view user, int64_t limit, int64_t offset, bool media = false) {
    auto r = queryWeChatMessages(acc_, user, limit, offset, media);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : std::vector<WeChatMessage>{};
  }

  static TempDir* dir_;
  static fs::path tree_, acc_;
  static std::string account_;
};
TempDir* WeChatPages::dir_ = nullptr;
fs::path WeChatPages::tree_, WeChatPages::acc_;
std::string WeChatPages::account_;

TEST_F(WeChatPages, PagesAreNormalisedAndRunOldestFirst) {
  struct Case {
    std::string_view user;
    int64_t limit, offset;
    size_t count;
    int64_t first, last;  // local ids of the page's first and last message
  } cases[] = {
      {kPeer, 0, -5, 200, 51, 250},          // default page from the newest
      {kPeer, 50, 100, 50, 101, 150},        // an older page
      {kPeer, -1, 30, 250, 1, 250},          // the whole chat; the offset does nothing
      {kPeer, 10, 245, 5, 1, 5},             // the oldest, partly filled page
      {kPeer, 10, 250, 0, 0, 0},             // past the oldest
      {kBig, 250000, 0, 100000, 6, 100005},  // capped
  };
  for (const auto& c : cases) {
    auto p = page(c.user, c.limit, c.offset);
    ASSERT_EQ(p.size(), c.count) << c.limit << "/" << c.offset;
    if (p.empty()) continue;
    EXPECT_EQ(p.front().id, c.first) << c.limit << "/" << c.offset;
    EXPECT_EQ(p.back().id, c.last) << c.limit << "/" << c.offset;
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end(), [](auto& a, auto& b) { return a.createTime < b.createTime; }));
  }
  auto one = page(kPeer, 1, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].serverId, 9250);
  EXPECT_EQ(one[0].content, "m250");
  EXPECT_EQ(one[0].typeLabel, "Text");
  EXPECT_TRUE(one[0].isFromMe) << "Des 0 is a message the owner sent";
  EXPECT_FALSE(page(kPeer, 1, 1)[0].isFromMe) << "Des 1 is a received one";
}

TEST_F(WeChatPages, BlankUserAndMissingTableGiveNothing) {
  EXPECT_TRUE(page("  \t", 0, 0).empty());
  EXPECT_TRUE(page("wxid_nochat01", 0, 0).empty());
  auto bad = queryWeChatMessages(acc_, "wxid_broken01", 0, 0, false);
  EXPECT_FALSE(bad) << "a table without the message columns fails the query";
}

// The walk the page export streams from gives the whole-chat query's messages, pictures
// included, and the count it is announced with.
TEST_F(WeChatPages, WalkGivesTheWholeChatOldestFirst) {
  for (std::string_view user : {kPeer, kOwner, kRoom}) {
    std::vector<WeChatMessage> walked;
    ASSERT_TRUE(forEachWeChatMessage(acc_, user, true, [&](WeChatMessage&& m) {
      walked.push_back(std::move(m));
      return ok();
    }));
    EXPECT_EQ(json::encode(walked), json::encode(page(user, -1, 0, true))) << user;
    auto count = countWeChatMessages(acc_, user);
    ASSERT_TRUE(count) << user;
    EXPECT_EQ(*count, static_cast<int64_t>(walked.size())) << user;
  }
  for (std::string_view user : {"  \t", "wxid_nochat01"}) {
    EXPECT_TRUE(forEachWeChatMessage(acc_, user, false, [](WeChatMessage&&) -> Status {
      ADD_FAILURE() << "a chat without messages visits nothing";
      return ok();
    }));
    EXPECT_EQ(countWeChatMessages(acc_, user).value_or(-1), 0) << user;
  }
  EXPECT_FALSE(countWeChatMessages(acc_, "wxid_broken01")) << "a table the walk cannot read fails the count";
  EXPECT_FALSE(forEachWeChatMessage(acc_, "wxid_broken01", false, [](WeChatMessage&&) { return ok(); }));
  int seen = 0;
  auto stopped = forEachWeChatMessage(acc_, kPeer, false, [&](WeChatMessage&&) -> Status {
    if (++seen == 3) return fail(Error("stop"));
    return ok();
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(seen, 3) << "a visitor's failure ends the walk";
}

TEST_F(WeChatPages, OwnChatIsAllFromTheOwner) {
  auto p = page(kOwner, 0, 0);
  ASSERT_EQ(p.size(), 2u);
  for (const auto& m : p) EXPECT_TRUE(m.isFromMe) << m.id;
}

TEST_F(WeChatPages, GroupSendersNamesAvatarsAndMedia) {
  auto p = page(kRoom, 0, 0);
  ASSERT_EQ(p.size(), 7u);
  const auto& hello = p[0];
  EXPECT_EQ(hello.senderUsername, kMember);
  EXPECT_EQ(hello.senderName, "In-group name") << "the name in the group comes before the contact's";
  EXPECT_TRUE(hello.senderAvatarDataURL.starts_with("data:image/png;base64,"));
  EXPECT_EQ(hello.content, "hello all");
  EXPECT_EQ(hello.rawContent, std::string(kMember) + ": hello all");
  for (size_t i : {1, 2, 3, 4}) {  // ":" at 97 or 0, a space in the prefix, an outgoing message
    EXPECT_EQ(p[i].senderUsername, "") << p[i].id;
    EXPECT_EQ(p[i].senderName, "") << p[i].id;
    EXPECT_EQ(p[i].senderAvatarDataURL, "") << p[i].id;
    EXPECT_EQ(p[i].content, p[i].rawContent) << p[i].id;
  }
  EXPECT_TRUE(p[4].isFromMe);
  const auto& video = p[5];
  const std::string room = sw::md5Hex(kRoom);
  EXPECT_EQ(video.senderUsername, kMember);
  EXPECT_EQ(video.content, "[Video]") << "only a text loses its sender prefix";
  EXPECT_EQ(video.videoPath, "Video/" + room + "/6.mp4");
  EXPECT_EQ(video.mediaPath, "Video/" + room + "/6.video_thum");
  EXPECT_EQ(video.mediaDataURL, "") << "no media for the page";
  EXPECT_EQ(video.messageHash, sw::md5Hex("0:6"));
  const auto& image = p[6];
  EXPECT_EQ(image.senderName, "wxid_unknown9") << "an unknown sender is shown by user name";
  EXPECT_EQ(image.senderAvatarDataURL, "");
  EXPECT_EQ(image.mediaPath, "Img/" + room + "/7.pic");
  EXPECT_EQ(image.motionPath, "");
  EXPECT_FALSE(image.motionPlayable);
  auto withMedia = page(kRoom, 0, 0, true);
  EXPECT_TRUE(withMedia[6].mediaDataURL.starts_with("data:image/png;base64,"));
  EXPECT_TRUE(withMedia[5].mediaDataURL.starts_with("data:image/png;base64,"));
  EXPECT_EQ(withMedia[0].mediaDataURL, "");
}

TEST_F(WeChatPages, MessageHashOfServerAndLocalId) {
  auto p = page(kRoom, 0, 0);
  EXPECT_EQ(p[6].messageHash, "86e44937883304c5fd5126d6ab876b9c");
  EXPECT_EQ(page(kPeer, 1, 0)[0].messageHash, sw::md5Hex("9250:250"));
}

TEST_F(WeChatPages, BoundReadAnswersEnvelopes) {
  WeChatReader reader;
  auto ok = reader.ReadUnbackWeChatMessages(tree_.string(), account_, std::string(kPeer), 3, 0);
  ASSERT_EQ(ok.status, 0);
  ASSERT_TRUE(ok.data.is_array());
  ASSERT_EQ(ok.data.size(), 3u);
  std::vector<std::string> keys;
  for (auto& [k, v] : ok.data[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "ServerID", "CreateTime", "IsFromMe", "Type", "TypeLabel",
                                            "SenderUsername", "SenderName", "SenderAvatarDataURL", "Content",
                                            "RawContent", "MediaPath", "MediaDataURL", "VoicePath", "VideoPath",
                                            "MotionPath", "MotionPlayable", "MessageHash"}));
  auto empty = reader.ReadUnbackWeChatMessages(tree_.string(), account_, " ", 0, 0);
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.data.is_array() && empty.data.empty()) << empty.data.dump();
  auto bad = reader.ReadUnbackWeChatMessages(tree_.string(), "../../x", std::string(kPeer), 0, 0);
  EXPECT_EQ(bad.status, 1);
  auto broken = reader.ReadUnbackWeChatMessages(tree_.string(), account_, "wxid_broken01", 0, 0);
  EXPECT_EQ(broken.status, 1);
}

}  // namespace
}  // namespace tovrax::extractors::wechat
