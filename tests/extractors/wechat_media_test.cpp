// A message's picture and voice, avatars and the one-time head-image download over loopback
// HTTPS (the fakes' server and authority), and the owner's head-image address.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "app/settings.h"
#include "base/files.h"
#include "extractors/voice/silk_worker.h"
#include "extractors/wechat/reader.h"
#include "extractors/wechat/wechat.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/http/http_server.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"
#include "tests/fakes/sampletree/wechat.h"

namespace tovrax::extractors::wechat {
namespace {

namespace sw = sampletree::wechat;
using fakes::TempDir;

// The parent folders are made first, so tests can name deep paths directly. A failed assertion
// leaves this helper, not the test.
void put(const fs::path& p, std::string_view data) {
  ASSERT_TRUE(ensureDir(p.parent_path()));
  ASSERT_TRUE(writeFileAtomic(p, data));
}

// Builds a contact database from the sample schema, with one friend per pair. The head image
// column holds a small protobuf message with the address as text in field 2. An empty address
// still makes a row, which gives a contact without a picture.
void contacts(const fs::path& dbPath, const std::vector<std::pair<std::string, std::string>>& userAndHead) {
  ASSERT_TRUE(ensureDir(dbPath.parent_path()));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, std::string(sampletree::sqlScript("wechat_contact")).c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const auto& [user, head] : userAndHead) {
    Bytes blob = sw::cat({sw::protoVarint(1, 0), sw::protoText(2, head)});
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Friend (userName, type, dbContactHeadImage) VALUES (?, 1, ?)", -1, &st, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound bytes need not outlive the
    // call.
    sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

// The eight-byte PNG signature plus filler, enough to be recognised by content though it is no
// complete picture. The second one differs in its filler, so a test can tell which file was
// returned.
const std::string kPngA = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'a');
const std::string kPngB = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'b');
std::string pngURL(const std::string& png) {
  return "data:image/png;base64," + base64Encode(ByteView(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
}

// Message 5 has a picture and a thumbnail, and the picture wins. Message 6 has just a thumbnail
// beside its video and gets that. Message 7 has a .pic file with text in it, which is refused by
// content. Message 8 has no files, and 0 and -1 are no usable ids.
TEST(WeChatMediaRead, PictureBeforeThumbnailAndNothingElse) {
  TempDir dir;
  const std::string account = sw::md5Hex("wxid_mediaowner");
  // Account and chat folders are named by the MD5 of the user name, not by the name itself.
  fs::path acc = accountsDir(dir.path()) / account;
  const std::string u = sw::md5Hex("wxid_chat0001");
  put(acc / "Img" / u / "5.pic", kPngA);
  put(acc / "Video" / u / "5.video_thum", kPngB);
  put(acc / "Video" / u / "6.video_thum", kPngB);
  put(acc / "Video" / u / "6.mp4", "not a picture");
  put(acc / "Img" / u / "7.pic", "text, not a picture");
  WeChatReader reader;
  struct Case {
    int64_t id;
    std::string data;
  } cases[] = {{5, pngURL(kPngA)}, {6, pngURL(kPngB)}, {7, ""}, {8, ""}, {0, ""}, {-1, ""}};
  for (const auto& c : cases) {
    auto r = reader.ReadUnbackWeChatMedia(dir.path(), account, "wxid_chat0001", c.id);
    // A picture that is not there is an ordinary answer: status 0 with empty data.
    EXPECT_EQ(r.status, 0) << c.id;
    EXPECT_EQ(r.data, c.data) << c.id;
  }
  // A malformed account name is an error, unlike a missing picture.
  EXPECT_EQ(reader.ReadUnbackWeChatMedia(dir.path(), "../x", "wxid_chat0001", 5).status, 1);
}

// The sample phone's friend chat: the tone as .aud (with the 0x02 byte) and as .silk, an MP3.
TEST(WeChatMediaRead, VoiceOfTheSampleChat) {
  const char* src = std::getenv("TOVRAX_SOURCE_DIR");
  fs::path script = fs::path(src ? src : ".") / "tools/silkworker/worker.mjs";
  if (sw::toneSilk().empty() || !fs::exists(script.parent_path() / "node_modules/silk-wasm"))
    GTEST_SKIP() << "tools/silkworker is not installed (scripts/setup.sh)";
  // The reader converts through the shared worker, so that one must be set up before the first
  // voice is read.
  voice::configureSilkWorker({.node = "node", .script = script});
  TempDir dir;
  fs::path tree = fs::path(dir.path()) / "tree";
  ASSERT_TRUE(sampletree::writeUnbackTree(sampletree::buildPhone(), tree));
  const std::string a = sw::md5Hex(sw::kOwnerA);
  WeChatReader reader;
  struct Case {
    int64_t id;
    std::string prefix;
  } cases[] = {{3, "data:audio/wav;base64,UklGR"}, {7, "data:audio/wav;base64,UklGR"}, {8, "data:audio/mpeg;base64,"},
               {1, ""}};
  for (const auto& c : cases) {
    auto r = reader.ReadUnbackWeChatAudio(tree.string(), a, std::string(sw::kFriend), c.id);
    ASSERT_EQ(r.status, 0) << c.id;
    std::string url = r.data.get<std::string>();
    // An empty prefix means that no voice is expected. It needs its own branch because every
    // string starts with the empty string.
    EXPECT_TRUE(c.prefix.empty() ? url.empty() : url.starts_with(c.prefix)) << c.id << ": " << url.substr(0, 40);
  }
  auto silk = reader.ReadUnbackWeChatAudio(tree.string(), a, std::string(sw::kFriend), 7);
  auto aud = reader.ReadUnbackWeChatAudio(tree.string(), a, std::string(sw::kFriend), 3);
  // Message 3 has the tag byte and message 7 does not, yet the decoded sound must be the same to
  // the last byte.
  EXPECT_EQ(silk.data, aud.data) << "both forms of the tone give the same WAV";
  EXPECT_EQ(reader.ReadUnbackWeChatAudio(tree.string(), "nope", std::string(sw::kFriend), 3).status, 1);
  // The rest of the test reads paths from the pages and converts nothing, so the worker is no
  // longer needed.
  voice::stopSharedSilkWorker();

  // The pages carry the media paths of the same messages.
  auto page = queryWeChatMessages(accountsDir(tree) / a, sw::kFriend, -1, 0, false);
  ASSERT_TRUE(page);
  // The whole chat comes back, as many rows as the last id. The checks below rely on a row
  // standing at its id less one: index 2 is message 3.
  ASSERT_EQ(page->size(), size_t(sw::kFriendChatLastId));
  const std::string f = sw::md5Hex(sw::kFriend);
  EXPECT_EQ((*page)[2].voicePath, "Audio/" + f + "/3.aud");
  EXPECT_EQ((*page)[6].voicePath, "Audio/" + f + "/7.silk");
  EXPECT_EQ((*page)[7].voicePath, "Audio/" + f + "/8.mp3");
  EXPECT_EQ((*page)[8].videoPath, "Video/" + f + "/9.mp4");
  // For a video the picture path is the thumbnail, while videoPath names the film.
  EXPECT_EQ((*page)[8].mediaPath, "Video/" + f + "/9.video_thum");
  auto own = queryWeChatMessages(accountsDir(tree) / a, sw::kOwnerA, 0, 0, false);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 2u);
  // In the owner's chat with himself both messages count as sent by the owner.
  EXPECT_TRUE((*own)[0].isFromMe && (*own)[1].isFromMe);
}

// The address is returned as it is stored, http for one owner and https for the other. An owner
// without settings gives an empty string, also when ownerHeadURL looks further than the files.
TEST(WeChatOwnerHead, SettingsFileFirstAddressOfThe132Size) {
  TempDir dir;
  fs::path tree = fs::path(dir.path()) / "tree";
  ASSERT_TRUE(sampletree::writeUnbackTree(sampletree::buildPhone(), tree));
  EXPECT_EQ(ownerHeadURLFromFiles(tree, sw::md5Hex(sw::kOwnerA)), "http://wx.qlogo.cn/mmhead/sample_owner_a/132")
      << "the earlier address of another size and the checksum file are passed over";
  EXPECT_EQ(ownerHeadURLFromFiles(tree, sw::md5Hex(sw::kOwnerB)), "https://wx.qlogo.cn/mmhead/sample_owner_b/132");
  EXPECT_EQ(ownerHeadURLFromFiles(tree, sw::md5Hex("wxid_nobody")), "");
  EXPECT_EQ(ownerHeadURL(tree, sw::md5Hex("wxid_nobody")), "");
}

// An account with friends whose head images live on the loopback server, and a second account
// whose contacts hold the owner's address.
class WeChatAvatarDownload : public ::testing::Test {
 protected:
  // The order matters: the authority signs for the server, and the port is known only once the
  // server runs, so routes and contacts that contain it come afterwards.
  void SetUp() override {
    ca_ = fakes::TestCa::generate();
    auto srv = fakes::HttpServer::start(&ca_);
    ASSERT_TRUE(srv);
    tls_ = std::move(*srv);
    FetchOptions opts;
    // Downloads are limited to this host name, and the authority file below lets the client accept
    // the server's certificate.
    opts.hostSuffixes = {"localhost"};
    opts.caFile = ca_.caFile(dir_.path());
    opts.timeout = std::chrono::milliseconds(5000);
    reader_.setFetchOptions(opts);
    tree_ = fs::path(dir_.path()) / "tree";
    acc_ = accountsDir(tree_) / owner_;
    const std::string base = "https://localhost:" + std::to_string(tls_->port());
    tls_->route("/head.png", {200, kPngA});
    tls_->route("/owner/132", {200, kPngB});
    tls_->route("/moved", fakes::HttpAnswer::redirect(base + "/head.png"));
    // One byte more than 4 MiB, 4194305 in all. It starts like a real PNG, so size is the reason
    // left for refusing it.
    tls_->route("/big.png", {200, kPngA + std::string((4u << 20) + 1 - kPngA.size(), 'x')});
    tls_->route("/text", {200, "not a picture"});
    // One friend has a good address and the others each fail in their own way. The lookalike host
    // ends in the letters localhost without a dot before them, so comparing plain text endings
    // would wrongly let it through.
    contacts(acc_ / "DB" / "WCDB_Contact.sqlite",
             {{"wxid_friend01", base + "/head.png"},
              {"wxid_foreign1", "https://example.org/head.png"},
              {"wxid_lookalike", "https://evillocalhost:" + std::to_string(tls_->port()) + "/head.png"},
              {"wxid_moved001", base + "/moved"},
              {"wxid_bigone01", base + "/big.png"},
              {"wxid_textual1", base + "/text"},
              {"wxid_nohead01", ""}});
    // The owner's address is known just from the contacts of another account. It says http but
    // points at the TLS port, so the download works only if the scheme is changed.
    contacts(accountsDir(tree_) / sw::md5Hex("wxid_otheracct") / "DB" / "WCDB_Contact.sqlite",
             {{std::string(ownerUser_), "http://localhost:" + std::to_string(tls_->port()) + "/owner/132"}});
  }
  // Downloaded pictures lie outside the account folder, in a share folder next to the one that
  // holds the accounts, under the MD5 of the user name.
  fs::path stored(const std::string& name) {
    return grandParentDir(acc_) / "share" / owner_ / "session" / "headImg" / (name + ".pic");
  }
  std::string avatar(const std::string& user) {
    auto r = reader_.ReadUnbackWeChatAvatar(tree_.string(), owner_, user);
    EXPECT_EQ(r.status, 0) << user;
    // The question mark keeps an answer of the wrong type apart from the empty string that means
    // no picture.
    return r.data.is_string() ? r.data.get<std::string>() : "?";
  }

  TempDir dir_;
  // The server was given a pointer to this authority. Declared before tls_, it is destroyed after
  // it.
  fakes::TestCa ca_;
  std::unique_ptr<fakes::HttpServer> tls_;
  WeChatReader reader_;
  std::string ownerUser_ = "wxid_avatarowner";
  // Computed from ownerUser_, which must therefore be declared first.
  std::string owner_ = sw::md5Hex(ownerUser_);
  fs::path tree_, acc_;
};

// The server keeps a list of the paths it was asked for. After two equal answers it still holds
// one entry, so the second came from disk.
TEST_F(WeChatAvatarDownload, DownloadedOnceThenFromTheStoredPicture) {
  EXPECT_EQ(avatar("wxid_friend01"), pngURL(kPngA));
  auto file = readFile(stored(sw::md5Hex("wxid_friend01")), 1 << 20);
  ASSERT_TRUE(file);
  // The picture is stored exactly as it was received.
  EXPECT_EQ(std::string(file->begin(), file->end()), kPngA);
  EXPECT_EQ(avatar("wxid_friend01"), pngURL(kPngA));
  EXPECT_EQ(tls_->targets(), std::vector<std::string>{"/head.png"}) << "the second answer comes from the file";
}

TEST_F(WeChatAvatarDownload, OwnerAddressFromAnotherAccountFetchedOverHttps) {
  auto own = reader_.ReadUnbackWeChatAccountAvatar(tree_.string(), owner_);
  ASSERT_EQ(own.status, 0);
  EXPECT_EQ(own.data, pngURL(kPngB));
  EXPECT_EQ(tls_->targets(), std::vector<std::string>{"/owner/132"}) << "the stored http address went over https";
  EXPECT_TRUE(fs::exists(stored(owner_)));
  // Asking by user name leads to the same stored file as asking for the account, so the list of
  // requests does not grow.
  EXPECT_EQ(avatar(ownerUser_), pngURL(kPngB)) << "the owner's user name answers the owner's avatar";
  EXPECT_EQ(tls_->targets().size(), 1u);
  EXPECT_EQ(reader_.ReadUnbackWeChatAccountAvatar(tree_.string(), "../../x").status, 1);
}

TEST_F(WeChatAvatarDownload, NoRefusalStoresAnything) {
  // Covers refusal before a request (foreign host, lookalike, no address, unknown or empty user)
  // and after one (redirect, too large, not a picture). Each gives an empty answer with status 0.
  for (std::string user : {"wxid_foreign1", "wxid_lookalike", "wxid_moved001", "wxid_bigone01", "wxid_textual1",
                           "wxid_nohead01", "wxid_unknown1", ""}) {
    EXPECT_EQ(avatar(user), "") << user;
    EXPECT_FALSE(fs::exists(stored(sw::md5Hex(user)))) << user;
  }
  // The parent of any stored name is the picture folder itself, so not even the folder may have
  // been made.
  EXPECT_FALSE(fs::exists(stored("").parent_path())) << "nothing was stored at all";
  // The list follows the order of the users above. After /moved there is no /head.png, though that
  // is where the redirect points.
  EXPECT_EQ(tls_->targets(), (std::vector<std::string>{"/moved", "/big.png", "/text"}))
      << "other hosts are never asked; the redirect is not followed";
}

}  // namespace
}  // namespace tovrax::extractors::wechat

namespace tovrax::extractors::wechat {
namespace {

// Case is ignored and jpeg becomes jpg. One leading dot is dropped, not two: ..png leaves .png,
// which is no known type.
TEST(WeChatExportHelpers, SheetExtensionsTreeImagesAndTimes) {
  struct Ext {
    std::string in, out;
  } exts[] = {{".GIF", "gif"}, {"jpeg", "jpg"}, {".jpg", "jpg"}, {"png", "png"}, {".webp", ""}, {"..png", ""}, {"", ""}};
  for (const auto& e : exts) EXPECT_EQ(sheetImageExt(e.in), e.out) << e.in;

  fakes::TempDir dir;
  fs::path root = fs::path(dir.path()) / "acc";
  put(root / "Img/a.pic", kPngA);
  put(root / "Img/text.pic", "only text");
  put(root / "Img/empty.pic", "");
  // A valid picture outside the root, so ../outside.png can be refused only for its path.
  put(fs::path(dir.path()) / "outside.png", kPngA);
  auto found = readImageUnderRoot(root, "Img/./a.pic");
  ASSERT_TRUE(found);
  // The extension comes from the content, as the file is called .pic. Here it has its dot, while
  // sheetImageExt answers without one.
  EXPECT_EQ(found->ext, ".png");
  EXPECT_EQ(std::string(found->data.begin(), found->data.end()), kPngA);
  for (std::string bad : {".", "", "../outside.png", "Img/../../outside.png", "/etc/hosts", "Img/text.pic",
                          "Img/empty.pic", "Img/none.pic"})
    EXPECT_FALSE(readImageUnderRoot(root, bad)) << bad;

  EXPECT_EQ(formatUnixTime(0), "");
  EXPECT_EQ(formatUnixTime(-5), "");
  // Compares the length only, because the text depends on the local time zone, which this test
  // does not set.
  EXPECT_EQ(formatUnixTime(1700000000).size(), std::string("2023-11-14 22:13:20").size());
}

}  // namespace
}  // namespace tovrax::extractors::wechat
