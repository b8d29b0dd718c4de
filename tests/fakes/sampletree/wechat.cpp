#include "tests/fakes/sampletree/wechat.h"

#include "tests/fakes/sampletree/media.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <zdict.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <variant>

namespace tovrax::sampletree::wechat {
namespace {

// A chat table as the app creates it in every message shard.
constexpr const char* kChatTableDDL =
    "CREATE TABLE %s (TableVer INTEGER DEFAULT 1, MesLocalID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "MesSvrID INTEGER DEFAULT 0, CreateTime INTEGER DEFAULT 0, Message TEXT, Status INTEGER DEFAULT 0, "
    "ImgStatus INTEGER DEFAULT 0, Type INTEGER, Des INTEGER)";

const std::string kRoot = "Documents/";

Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sample WeChat data: %s\n", what.c_str());
  std::abort();
}

Bytes trainDictionary(std::string_view flavour) {
  std::string samples;
  std::vector<size_t> sizes;
  for (int i = 0; i < 400; i++) {
    std::vector<std::pair<std::string, std::string>> members;
    for (int j = 0; j < 3 + i % 5; j++)
      members.push_back({"wxid_" + std::string(flavour) + std::to_string(i * 7 + j), "成员" + std::to_string(j)});
    std::string x = roomMembersXml(members) + std::string(flavour) + std::to_string(i);
    samples += x;
    sizes.push_back(x.size());
  }
  Bytes dict(8192);
  size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(), unsigned(sizes.size()));
  if (ZDICT_isError(n)) die(std::string("dictionary: ") + ZDICT_getErrorName(n));
  dict.resize(n);
  return dict;
}

struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

using Value = std::variant<std::monostate, int64_t, std::string, Bytes>;

Status run(sqlite3* db, const std::string& sql, const std::vector<Value>& values = {}) {
  Stmt s;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.st, nullptr) != SQLITE_OK) return fail(Error(sqlite3_errmsg(db)));
  for (size_t i = 0; i < values.size(); i++) {
    int at = int(i + 1);
    const Value& v = values[i];
    if (auto* n = std::get_if<int64_t>(&v)) sqlite3_bind_int64(s.st, at, *n);
    else if (auto* t = std::get_if<std::string>(&v)) sqlite3_bind_text(s.st, at, t->data(), int(t->size()), SQLITE_TRANSIENT);
    else if (auto* b = std::get_if<Bytes>(&v)) sqlite3_bind_blob(s.st, at, b->data(), int(b->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(s.st, at);
  }
  if (sqlite3_step(s.st) != SQLITE_DONE) return fail(Error(sqlite3_errmsg(db)));
  return ok();
}

// Rows go in one transaction: a commit per row would sync the file each time.
Bytes database(std::string_view script, const std::function<Status(sqlite3*)>& fill) {
  auto db = databaseFromSQL(sqlScript(script), [&](sqlite3* d) -> Status {
    TRY(run(d, "BEGIN"));
    TRY(fill(d));
    return run(d, "COMMIT");
  });
  if (!db) die(std::string(script) + ": " + db.error().text());
  return std::move(*db);
}

struct FriendRow {
  std::string user;
  int64_t type;
  std::string nick, alias, remark;
  std::string phoneText;
  uint64_t addTime = 0;
  std::string headUrl;
  Bytes roomData;
};

Bytes contactDB(const std::vector<FriendRow>& rows) {
  return database("wechat_contact", [&](sqlite3* db) -> Status {
    for (const auto& r : rows) {
      Bytes name = cat({protoText(1, r.nick), protoText(2, r.alias), protoText(3, r.remark)});
      Bytes profile = r.phoneText.empty() ? Bytes{} : cat({protoVarint(1, 1), protoText(11, r.phoneText)});
      Bytes social = r.addTime ? cat({protoText(1, "sample"), protoVarint(7, r.addTime)}) : Bytes{};
      Bytes head = r.headUrl.empty() ? Bytes{} : cat({protoVarint(1, 0), protoText(2, r.headUrl)});
      TRY(run(db,
              "INSERT INTO Friend (userName, type, dbContactRemark, dbContactProfile, dbContactSocial, "
              "dbContactHeadImage, dbContactChatRoom, typeExt) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              {r.user, r.type, name, profile, social, head, r.roomData.empty() ? Value{} : Value{r.roomData},
               int64_t(0)}));
    }
    return ok();
  });
}

Bytes sessionDB(const std::vector<std::tuple<std::string, int64_t, int64_t>>& rows) {
  return database("wechat_session", [&](sqlite3* db) -> Status {
    for (const auto& [user, unread, time] : rows)
      TRY(run(db, "INSERT INTO SessionAbstract (UsrName, CreateTime, UnReadCount) VALUES (?, ?, ?)",
              {user, time, unread}));
    return ok();
  });
}

struct Msg {
  int64_t id;
  int64_t type;
  Value content;
  int64_t des = 0;  // 0 sent by the owner, 1 received
};

Bytes messageDB(const std::vector<std::pair<std::string, std::vector<Msg>>>& chats) {
  return database("wechat_message", [&](sqlite3* db) -> Status {
    for (const auto& [user, msgs] : chats) {
      std::string table = "Chat_" + md5Hex(user);
      char ddl[512];
      std::snprintf(ddl, sizeof ddl, kChatTableDDL, table.c_str());
      TRY(run(db, ddl));
      TRY(run(db, "INSERT INTO Hello (UsrName, LastLocalID) VALUES (?, ?)", {user, int64_t(msgs.size())}));
      for (const auto& m : msgs)
        TRY(run(db,
                "INSERT INTO " + table +
                    " (MesLocalID, MesSvrID, CreateTime, Message, Type, Des) VALUES (?, ?, ?, ?, ?, ?)",
                {m.id, 7000000000 + m.id, int64_t(1767268800 - 3600 + m.id * 60), m.content, m.type, m.des}));
    }
    return ok();
  });
}

// A small PNG (a 1x1 picture): the head images only need to sniff as images.
Bytes png(uint8_t shade) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0, 0x3A, 0x7E, 0x9B, 0x55, 0, 0, 0, 10,
                                 'I', 'D', 'A', 'T', 0x78, 0x9C, 0x63, 0x60, 0, 0, 0, 2, 0, 1, 0xE5, 0x27, 0xDE,
                                 0xFC, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  Bytes b(std::begin(kPng), std::end(kPng));
  b.push_back(shade);  // bytes after IEND make the pictures differ; decoders ignore them
  return b;
}

const Bytes kTone = {
#include "sample_tone.inc"
};

}  // namespace

const Bytes& toneSilk() { return kTone; }
Bytes toneSilkPlain() { return kTone.empty() ? Bytes{} : Bytes(kTone.begin() + 1, kTone.end()); }

std::string md5Hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  return toHex(ByteView(d, n));
}

const Bytes& zstdDictionary() {
  static const Bytes d = trainDictionary("room");
  return d;
}
const Bytes& otherZstdDictionary() {
  static const Bytes d = trainDictionary("other");
  return d;
}

Bytes zstdFrame(std::string_view data, const Bytes* dictionary) {
  Bytes out(ZSTD_compressBound(data.size()));
  ZSTD_CCtx* c = ZSTD_createCCtx();
  size_t n = dictionary ? ZSTD_compress_usingDict(c, out.data(), out.size(), data.data(), data.size(),
                                                  dictionary->data(), dictionary->size(), 3)
                        : ZSTD_compressCCtx(c, out.data(), out.size(), data.data(), data.size(), 3);
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) die(std::string("compress: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Bytes protoVarint(uint32_t field, uint64_t v) {
  Bytes b;
  auto put = [&](uint64_t x) {
    while (x >= 0x80) {
      b.push_back(uint8_t(x | 0x80));
      x >>= 7;
    }
    b.push_back(uint8_t(x));
  };
  put(uint64_t(field) << 3);
  put(v);
  return b;
}

Bytes protoText(uint32_t field, std::string_view text) {
  Bytes b;
  auto put = [&](uint64_t x) {
    while (x >= 0x80) {
      b.push_back(uint8_t(x | 0x80));
      x >>= 7;
    }
    b.push_back(uint8_t(x));
  };
  put((uint64_t(field) << 3) | 2);
  put(text.size());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string roomMembersXml(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string x = "<RoomData>";
  for (const auto& [user, shown] : members)
    x += "<Member UserName=\"" + user + "\"><DisplayName>" + shown + "</DisplayName></Member>";
  return x + "</RoomData>";
}

std::vector<PhoneFile> weChatFiles() {
  const std::string a = md5Hex(kOwnerA), b = md5Hex(kOwnerB);
  const std::string dom(kDomain);
  std::vector<PhoneFile> files;
  auto add = [&](const std::string& rel, Bytes data) {
    files.push_back({dom, rel, FileKind::File, std::move(data), 0644, kSampleTime});
  };

  // Account A: friends, two rooms, service accounts and its own entry.
  std::string room = roomMembersXml({{std::string(kOwnerA), "我"},
                                     {std::string(kFriend), "张三 &amp; 同事"},
                                     {std::string(kFriend2), "李四"},
                                     {std::string(kFriend), "张三"}});
  Bytes brokenFrame = zstdFrame(roomMembersXml({{std::string(kFriend), "坏"}}));
  brokenFrame.resize(brokenFrame.size() - 3);  // the frame ends early
  add(kRoot + a + "/DB/WCDB_Contact.sqlite",
      contactDB({
          {std::string(kOwnerB), 1, "Bob", "bob_b", "", "", 0, "http://wx.qlogo.cn/mmhead/sample_b/132", {}},
          {std::string(kFriend), 3, "张三", "zhangsan", "三哥", "+86 138-0013-8000 / 021-5555-0100", 1700000000,
           "http://wx.qlogo.cn/mmhead/sample_zs/132", {}},
          {std::string(kFriend2), 1, "李四", "", "", "", 1700000500, "https://wx.qlogo.cn/mmhead/sample_ls/0", {}},
          {"weixin", 3, "微信团队", "", "", "", 0, "", {}},
          {"gh_SampleNews", 3, "Sample News", "", "", "", 0, "", {}},
          {std::string(kRoom), 2, "", "", "", "", 0, "", zstdFrame(room, &zstdDictionary())},
          {std::string(kBrokenRoom), 2, "", "", "", "", 0, "", brokenFrame},
      }));
  add(kRoot + a + "/session/session.db",
      sessionDB({{std::string(kFriend), 2, 1767268000},
                 {std::string(kRoom), 0, 1767267000},
                 {"weixin", 1, 1767266000},
                 {"GH_SampleNews", 0, 1767265000},
                 {"", 0, 1767264000},
                 {std::string(kOwnerA), 0, 1767263000},
                 {std::string(kOwnerB), 0, 1767262000},
                 {std::string(kBrokenRoom), 0, 1767261000}}));
  Bytes dictText = zstdFrame("字典压缩的消息", &zstdDictionary());
  Bytes corrupt = zstdFrame("这条消息坏了");
  corrupt.resize(corrupt.size() / 2);
  std::vector<Msg> friendChat = {{1, 1, std::string("你好\n明天见[微笑]"), 1},
                                 {2, 3, std::string("<msg><img length=\"1024\"/></msg>"), 1},
                                 {3, 34, std::string("<msg><voicemsg length=\"1\"/></msg>"), 0},
                                 {4, 1, dictText, 1},
                                 {5, 1, corrupt, 1},
                                 {6, 10000, std::string("\"张三\" 撤回了一条消息"), 1},
                                 {7, 34, std::string("<msg><voicemsg length=\"1\"/></msg>"), 1},
                                 {8, 34, std::string("<msg><voicemsg length=\"1\"/></msg>"), 1},
                                 {9, 43, std::string("<msg><videomsg length=\"4\"/></msg>"), 1}};
  // Enough later text for more than one page of the chat.
  for (int64_t id = 10; id <= kFriendChatLastId; id++)
    friendChat.push_back({id, 1, "第 " + std::to_string(id) + " 条消息", id % 3 == 0 ? 0 : 1});
  add(kRoot + a + "/DB/message_1.sqlite", messageDB({{std::string(kFriend), friendChat}}));
  add(kRoot + a + "/DB/message_2.sqlite",
      messageDB({{std::string(kRoom),
                  {{1, 1, std::string(kFriend) + ":\n大家好", 1},
                   {2, 1, std::string("我到了"), 0},
                   {3, 1, std::string(kFriend2) + ":\n收到[微笑]", 1},
                   // A member who has left: no name and no picture stored anywhere.
                   {4, 1, std::string(kFormerMember) + ":\n我先退群了", 1}}}}));
  // Bob's chat, and the owner's own chat, whose messages are all the owner's.
  // Bob's chat also holds a link whose preview picture is stored beside it, and a live photo whose
  // clip uses a codec no page can play.
  add(kRoot + a + "/DB/message_10.sqlite",
      messageDB({{std::string(kOwnerB),
                  {{1, 1, std::string("hi Bob"), 0},
                   {2, 49, std::string(kLinkContent), 1},
                   {3, 3, std::string("<msg><img length=\"512\"/></msg>"), 1}}},
                 {std::string(kOwnerA), {{1, 1, std::string("备忘：买牛奶"), 1}, {2, 1, std::string("note to self"), 0}}}}));
  add(kRoot + a + "/fts/fts_message.db", database("wechat_fts", [](sqlite3*) { return ok(); }));
  // Media of the friend's chat.
  const std::string f = md5Hex(kFriend);
  add(kRoot + a + "/Img/" + f + "/2.pic", png(2));
  add(kRoot + a + "/Img/" + f + "/2.pic_thum", png(3));
  // The picture is a live photo: its motion clip lies beside it.
  add(kRoot + a + "/Img/" + f + "/2.pic_live.mov", bmffMovie("qt  ", "hvc1"));
  // Voice: the tone in the app's form as .aud, in the plain form as .silk, and an MP3; a video
  // with its thumbnail.
  add(kRoot + a + "/Audio/" + f + "/3.aud", toneSilk());
  add(kRoot + a + "/Audio/" + f + "/3.mp3", textBytes("ID3sample"));
  add(kRoot + a + "/Audio/" + f + "/7.silk", toneSilkPlain());
  add(kRoot + a + "/Audio/" + f + "/8.mp3", textBytes(std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + std::string(64, '\xff')));
  add(kRoot + a + "/Video/" + f + "/9.mp4", bmffMovie("isom", "avc1"));
  add(kRoot + a + "/Video/" + f + "/9.video_thum", png(4));
  const std::string bob = md5Hex(kOwnerB);
  add(kRoot + a + "/Img/" + bob + "/2.pic", png(5));
  add(kRoot + a + "/Img/" + bob + "/3.pic", png(6));
  add(kRoot + a + "/Img/" + bob + "/3.pic_live.mov", bmffMovie("qt  ", "mp4v"));
  // The owner's settings file names the owner's head image (the first address ending "/132"); its
  // checksum file is skipped.
  add(kRoot + "MMappedKV/mmsetting.archive." + std::string(kOwnerA),
      textBytes("\x01\x02headimgurl\x12https://wx.qlogo.cn/mmhead/sample_owner_a/0\x03"
                "\x12http://wx.qlogo.cn/mmhead/sample_owner_a/132\x03\x05"));
  add(kRoot + "MMappedKV/mmsetting.archive." + std::string(kOwnerA) + ".crc",
      textBytes("https://wx.qlogo.cn/mmhead/crc_only/132"));
  add(kRoot + "MMappedKV/mmsetting.archive." + std::string(kOwnerB),
      textBytes("\x0ahttps://wx.qlogo.cn/mmhead/sample_owner_b/132\x03"));

  // Account B: a few rows naming A's owner.
  add(kRoot + b + "/DB/WCDB_Contact.sqlite",
      contactDB({{std::string(kOwnerA), 1, "Alice", "alice_a", "", "", 0, "", {}},
                 {std::string(kFriend), 1, "张三", "", "", "", 0, "", {}}}));
  add(kRoot + b + "/session/session.db", sessionDB({{std::string(kOwnerA), 0, 1767260000}}));
  add(kRoot + b + "/DB/message_1.sqlite", messageDB({{std::string(kOwnerA), {{1, 1, std::string("hello Alice"), 1}}}}));

  // The app's reserved folder looks like an account and holds a database; it is never listed.
  add(kRoot + "00000000000000000000000000000000/DB/WCDB_Contact.sqlite",
      contactDB({{"wxid_reserved", 1, "Reserved", "", "", "", 0, "", {}}}));

  // Head images: the owner's own, the friend's under A, the second friend's only under B, and
  // one ".pic" that holds text.
  add("share/" + a + "/session/headImg/" + a + ".pic", png(10));
  add("share/" + a + "/session/headImg/" + f + ".pic", png(11));
  add("share/" + b + "/session/headImg/" + md5Hex(kFriend2) + ".pic", png(12));
  add("share/" + a + "/session/headImg/" + md5Hex(kOwnerB) + ".pic", textBytes("not a picture, only text\n"));
  return files;
}

}  // namespace tovrax::sampletree::wechat
