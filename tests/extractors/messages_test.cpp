// The messages reader on small databases: texts from attributed bodies, dates, addresses, peers
// found through the conversation, attachments and their kinds, link previews, data URLs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "app/catalogue.h"
#include "base/json.h"
#include "extractors/messages.h"
#include "plist/plist.h"
#include "tests/extractors/messages_fixture.h"
#include "tests/fakes/peak_memory.h"
#include "plist/shared_plist.h"

namespace tovrax::extractors {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using testing::SmsTree;
using testing::sqlBlob;

Bytes body(std::string_view afterPlus) {
  std::string s = "\x04\x0bstreamtyped...NSString\x01\x94\x84\x01+";
  s += afterPlus;
  return toBytes(s);
}

TEST(AttributedBody, LengthFormsAndShortBlobs) {
  struct Case {
    std::string afterPlus;
    std::string want;
  } cases[] = {
      {std::string("\x81\x05\x00", 3) + "Hello and more", "Hello"},
      {"\x03" "Hello", "Hel"},
      {std::string("\x82\x04\x00\x00\x00", 5) + "Wxyz!", "Wxyz"},
      {"\x10" "Hello", "Hello"},       // the stated length passes the end: cut there
      {"\x81\x05", ""},                // too short for the 16-bit length
      {std::string("\x82\x01\x00", 3), ""},
      {"", ""},                        // nothing after "+"
  };
  for (const auto& c : cases) EXPECT_EQ(attributedBodyText(body(c.afterPlus)), c.want) << c.want;
  EXPECT_EQ(attributedBodyText(toBytes("no class name +\x03" "abc")), "");
  EXPECT_EQ(attributedBodyText(sampletree::attributedBody(std::string(300, 'x'))), std::string(300, 'x'));
}

TEST(MessageText, ObjectCharactersAndAddressesAndPlugins) {
  ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
  EXPECT_EQ(stripObjectChars("  \xEF\xBF\xBC \xEF\xBF\xBD  "), "");
  EXPECT_EQ(stripObjectChars("\xEF\xBF\xBCphoto caption "), "photo caption");

  struct Addr {
    const char* text;
    bool ok;
  } addrs[] = {{"", false},
               {"+15551234567", true},
               {"owner@example.com", true},
               {"E:6F1C2B3A-1D2E-4F50-8A9B-0C1D2E3F4A5B", false},
               {"12", false},
               {"555-1234", true},
               {"电话123", true}};
  for (const auto& a : addrs) EXPECT_EQ(looksLikeAddress(a.text), a.ok) << a.text;

  EXPECT_EQ(pluginAppLabel("com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:com.apple.findmy.FindMyMessagesApp"),
            "Find My");
  EXPECT_EQ(pluginAppLabel(" com.apple.messages.URLBalloonProvider "), "Link");
  EXPECT_EQ(pluginAppLabel("com.apple.messages.MSMessageExtensionBalloonPlugin:TEAM:com.example.game "), "com.example.game");
  EXPECT_EQ(pluginAppLabel("plugin: "), "");
  EXPECT_EQ(pluginAppLabel(""), "");
}

TEST(MessageDate, NanosecondsAndOlderSeconds) {
  struct Case {
    int64_t stored, seconds;
  } cases[] = {
      {700000000000000000, 1678307200},
      {0, 978307200},
      {700000000, 1678307200},          // an older database counting seconds
      {-31536000, 946771200},           // seconds before 2001
      {700000000999999999, 1678307200}, // truncated toward zero
  };
  for (const auto& c : cases) EXPECT_EQ(messageDateToUnix(c.stored), c.seconds) << c.stored;
}

TEST(DevicePaths, MapIntoTheHomeFolderAndStayThere) {
  SmsTree t;
  std::string want = (t.root() / "var/mobile/Library/SMS/Attachments/ab/01/IMG.JPG").string();
  for (const char* p : {"~/Library/SMS/Attachments/ab/01/IMG.JPG", "/var/mobile/Library/SMS/Attachments/ab/01/IMG.JPG",
                        "file:///var/mobile/Library/SMS/Attachments/ab/01/IMG.JPG",
                        "/private/var/mobile/Library/SMS/Attachments/ab/01/IMG.JPG", "SMS/Attachments/ab/01/IMG.JPG",
                        "Attachments/ab/01/IMG.JPG", "  ~/Library/SMS/Attachments/ab/01/IMG.JPG\n"})
    EXPECT_EQ(backupPathForDevicePath(t.root(), p), want) << p;
  EXPECT_EQ(backupPathForDevicePath(t.root(), ""), "");
  EXPECT_EQ(backupPathForDevicePath(t.root(), "~/Library/../../../etc/passwd"), "");
  EXPECT_EQ(backupPathForDevicePath(t.root(), "~/Library/SMS/../../Media/x.jpg"),
            (t.root() / "var/mobile/Media/x.jpg").string());
}

// The sample database's tables with the rows of a case.
struct Reader : ::testing::Test {
  SmsTree t;
  void rows(const std::string& sql) { t.database(testing::smsSchema(), sql); }
  std::vector<BackupMessage> read() {
    auto r = readMessages(t.root());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : std::vector<BackupMessage>{};
  }
};

TEST_F(Reader, MissingDatabaseAnswersAnEmptyList) {
  auto env = MessagesReader().ReadUnbackSMS(t.root().string());
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.toJson().dump(), R"({"Status":0,"Data":[],"Error":""})");
}

// A FIFO in place of sms.db answers at once instead of hanging the call; a link out of the tree is
// not followed.
TEST_F(Reader, SpecialFilesAndLinksInPlaceOfTheDatabaseAreRefused) {
  fs::path sms = messagesDatabasePath(t.root());
  fs::create_directories(sms.parent_path());
  ASSERT_EQ(::mkfifo(sms.c_str(), 0600), 0);
  auto env = MessagesReader().ReadUnbackSMS(t.root().string());
  EXPECT_EQ(env.status, 1);
  EXPECT_NE(env.error.find("backup_file_refused"), std::string::npos) << env.error;
  fs::remove(sms);
  TempDir outside;
  {
    auto d = db::Database::open(fs::path(outside.path()) / "sms.db");
    ASSERT_TRUE(d);
  }
  fs::create_symlink(fs::path(outside.path()) / "sms.db", sms);
  env = MessagesReader().ReadUnbackSMS(t.root().string());
  EXPECT_EQ(env.status, 1);
  EXPECT_NE(env.error.find("backup_file_refused"), std::string::npos) << env.error;
}

TEST_F(Reader, TextsPeersDirectionsAndNullRows) {
  rows("INSERT INTO handle (ROWID, id, service) VALUES (1, '+15551234567', 'iMessage'), (2, 'alex@example.com', 'iMessage');"
       "INSERT INTO chat (ROWID, guid) VALUES (1, 'c1');"
       "INSERT INTO chat_handle_join VALUES (1, 2);"
       "INSERT INTO chat_message_join VALUES (1, 4, 0);"
       "INSERT INTO message (ROWID, guid, text, attributedBody, handle_id, service, date, is_from_me, destination_caller_id) VALUES"
       " (1, 'g1', NULL, " + sqlBlob(sampletree::attributedBody("only in the body")) + ", 1, 'iMessage', 700000000000000000, 0, '+15550001111'),"
       " (2, 'g2', 'stored text', " + sqlBlob(sampletree::attributedBody("ignored")) + ", 1, 'SMS', 0, 1, '+15550001111'),"
       " (3, 'g3', NULL, NULL, 1, NULL, NULL, 2, 'E:6F1C2B3A-1D2E-4F50-8A9B-0C1D2E3F4A5B'),"
       " (4, 'g4', 'from the group', NULL, 0, 'iMessage', 10, 0, 'owner@example.com');");
  auto m = read();
  ASSERT_EQ(m.size(), 4u);
  std::map<int64_t, BackupMessage> by;
  for (auto& x : m) by[x.id] = x;
  EXPECT_EQ(by[1].text, "only in the body");
  EXPECT_EQ(by[1].date, 1678307200);
  EXPECT_EQ(by[1].sender, "+15551234567");
  EXPECT_EQ(by[1].receiver, "+15550001111");
  EXPECT_EQ(by[2].text, "stored text");
  EXPECT_TRUE(by[2].isFromMe);
  EXPECT_EQ(by[2].sender, "+15550001111");
  EXPECT_EQ(by[2].receiver, "+15551234567");
  EXPECT_EQ(by[2].service, "SMS");
  // A row of NULLs is kept; a from-me flag of 2 is not from me; an account id is no address.
  EXPECT_EQ(by[3].text, "");
  EXPECT_FALSE(by[3].isFromMe);
  EXPECT_EQ(by[3].receiver, "");
  EXPECT_EQ(by[3].date, 978307200);
  // No handle on the row: the conversation's member is the peer, and the sender.
  EXPECT_EQ(by[4].peer, "alex@example.com");
  EXPECT_EQ(by[4].sender, "alex@example.com");
  EXPECT_EQ(by[4].receiver, "owner@example.com");
  Json j = json::encode(by[3]);
  EXPECT_FALSE(j.contains("Attachments"));
  EXPECT_FALSE(j.contains("RichLink"));
}

TEST_F(Reader, OlderSchemaWithoutOptionalColumns) {
  t.database(testing::kOldSchema,
             "INSERT INTO handle VALUES (1, 'bob@example.com', 'iMessage');"
             "INSERT INTO message VALUES (1, 'g1', NULL, 1, " + sqlBlob(sampletree::attributedBody("old")) + ", 'iMessage', 400000000, 0, NULL);"
             "INSERT INTO attachment VALUES (1, 'a1', '~/Library/SMS/Attachments/x/IMG.PNG', 'image/png');"
             "INSERT INTO message_attachment_join VALUES (1, 1);");
  auto m = read();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, "old");
  EXPECT_EQ(m[0].date, 1378307200);
  EXPECT_EQ(m[0].receiver, "");
  ASSERT_EQ(m[0].attachments.size(), 1u);
  EXPECT_EQ(m[0].attachments[0].kind, "image");  // by its type: the file is not there
  EXPECT_EQ(m[0].attachments[0].sourceApp, "");
}

TEST_F(Reader, AttachmentKinds) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  t.file("Library/SMS/Attachments/a/sticker.dat", png);
  t.file("Library/SMS/Attachments/a/Audio Message.caf", sampletree::waveTone(50));
  t.file("Library/SMS/Attachments/a/other.caf", toBytes("caff\0\1\0\0desc"));
  t.file("Library/SMS/Attachments/a/pic.bin", sampletree::jpegImage(8, 8, 1));
  Bytes heic = sampletree::heicImage(16, 16, 1);
  if (!heic.empty()) t.file("Library/SMS/Attachments/a/IMG_1.HEIC", heic);
  std::string attribution = sqlBlob(toBytes(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>name</key><string> Camera </string></dict></plist>"));
  rows("INSERT INTO message (ROWID, guid, date) VALUES (1, 'g1', 0);"
       "INSERT INTO attachment (ROWID, guid, filename, mime_type, is_sticker, attribution_info) VALUES"
       " (1, 'a1', '~/Library/SMS/Attachments/a/sticker.dat', NULL, 1, NULL),"
       " (2, 'a2', '~/Library/SMS/Attachments/a/Audio Message.caf', 'audio/x-caf', 0, NULL),"
       " (3, 'a3', '~/Library/SMS/Attachments/a/other.caf', 'audio/x-caf', 0, NULL),"
       " (4, 'a4', '~/Library/SMS/Attachments/a/pic.bin', NULL, 0, " + attribution + "),"
       " (5, 'a5', '~/Library/SMS/Attachments/a/IMG_1.HEIC', 'image/heic', 0, NULL),"
       " (6, 'a6', '~/Library/SMS/Attachments/a/movie.mov', NULL, 1, NULL),"
       " (7, 'a7', '~/Library/../../../outside/clip.MP4', NULL, 0, NULL),"
       " (8, 'a8', '~/Library/SMS/Attachments/a/', 'text/vcard', 0, NULL);"
       "INSERT INTO message_attachment_join VALUES (1,1),(1,2),(1,3),(1,4),(1,5),(1,6),(1,7),(1,8);");
  auto m = read();
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].attachments.size(), 8u);
  const auto& a = m[0].attachments;
  EXPECT_EQ(a[0].kind, "image");  // a sticker that is a picture stays one
  EXPECT_TRUE(a[0].isImage);
  EXPECT_EQ(a[1].kind, "audio");  // WAVE data under .caf
  EXPECT_EQ(a[2].kind, "other");
  EXPECT_EQ(a[3].kind, "image");  // sniffed
  EXPECT_EQ(a[3].sourceApp, "Camera");
  if (!heic.empty()) {
    EXPECT_EQ(a[4].kind, "image");
  }
  EXPECT_EQ(a[5].kind, "sticker");
  EXPECT_EQ(a[6].kind, "video");  // no tree path: type and extension alone
  EXPECT_EQ(a[6].filename, "clip.MP4");
  EXPECT_EQ(a[7].filename, "");
  EXPECT_EQ(a[7].kind, "other");
  for (const auto& x : a) EXPECT_EQ(x.size, 0);
}

// A link payload as the archiver writes it: {"richLinkMetadata": {"title": ...}}.
Bytes linkPayload(std::string_view title) {
  using plist::Value;
  auto U = [](uint64_t n) { return Value::uid(n); };
  auto doc = Value::dict(
      {{"$archiver", "NSKeyedArchiver"},
       {"$version", uint64_t{100000}},
       {"$top", Value::dict({{"root", U(1)}})},
       {"$objects", Value::array({"$null", Value::dict({{"NS.keys", Value::array({U(2)})}, {"NS.objects", Value::array({U(3)})}}),
                                  "richLinkMetadata", Value::dict({{"title", title}, {"$class", U(4)}}),
                                  Value::dict({{"$classname", "LPLinkMetadata"}})})}});
  return plist::EncodePlistBytes(doc, plist::PlistFormat::Binary).value();
}

TEST_F(Reader, PayloadSharingOneListManyTimesOverCostsNoMoreThanItsSize) {
  // 22 levels of a list holding the next one four times: 4^22 paths in a few hundred bytes.
  Bytes bomb = plist::testing::sharedListArchive(22);
  ASSERT_LT(bomb.size(), 1024u);
  auto rowsWith = [&](const std::string& firstPayload) {
    return "INSERT INTO message (ROWID, guid, text, date, payload_data) VALUES"
           " (1, 'g1', 'shared', 1, " + firstPayload + "),"
           " (2, 'g2', 'linked', 2, " + sqlBlob(linkPayload("A title")) + "),"
           " (3, 'g3', 'plain', 3, NULL);";
  };
  auto readInChild = [&] { (void)readMessages(t.root()); };
  rows(rowsWith("NULL"));
  auto clean = fakes::peakMemoryOfChild(readInChild, 1L << 30);
  ASSERT_TRUE(clean.ok);
  ASSERT_TRUE(std::filesystem::remove(t.dbPath()));
  rows(rowsWith(sqlBlob(bomb)));
  const long bound = clean.kib + 64 * 1024;
  auto shared = fakes::peakMemoryOfChild(readInChild, bound);
  ASSERT_FALSE(shared.stopped) << "the reader passed " << bound << " KiB (a clean tree peaks at " << clean.kib << ")";
  ASSERT_TRUE(shared.ok);
  EXPECT_LE(shared.kib, bound);

  auto m = read();
  ASSERT_EQ(m.size(), 3u);
  std::map<int64_t, BackupMessage> by;
  for (auto& x : m) by[x.id] = x;
  EXPECT_EQ(by[1].text, "shared");
  EXPECT_FALSE(by[1].richLink) << "nothing a preview shows";
  EXPECT_EQ(by[1].richTitle, "");
  ASSERT_TRUE(by[2].richLink);
  EXPECT_EQ(by[2].richLink->title, "A title");
  EXPECT_EQ(by[3].text, "plain");
}

TEST(LinkPreviewFixUp, IconInRangeOnlyAndCardIndexes) {
  auto msg = [](int64_t icon, std::vector<int64_t> cards, size_t n) {
    BackupMessage m;
    for (size_t i = 0; i < n; i++) m.attachments.push_back({.id = int64_t(100 + i), .isImage = true, .kind = "image"});
    m.richLink = LinkPreview{.title = "t", .iconIndex = icon, .cardIndexes = std::move(cards)};
    fixLinkPreview(m);
    return m;
  };
  auto a = msg(1, {}, 1);
  EXPECT_EQ(a.richLink->iconID, 0);
  auto b = msg(0, {0, 0, 5}, 2);
  EXPECT_EQ(b.richLink->iconID, 100);
  EXPECT_TRUE(b.attachments[0].cardAsset);
  EXPECT_FALSE(b.attachments[1].cardAsset);
  EXPECT_TRUE(b.richLink->cardIndexes.empty());
  Json j = json::encode(*b.richLink);
  EXPECT_EQ(j.dump(), R"({"Title":"t","Subtitle":"","Service":"","URL":"","IconID":100})");
}

TEST_F(Reader, AttachmentDataURLsAndTheSizeLimit) {
  Bytes jpg = sampletree::jpegImage(8, 8, 3);
  t.file("Library/SMS/Attachments/a/IMG.JPG", jpg);
  Bytes big(kAttachmentFileLimit + 1, 0);
  std::memcpy(big.data(), jpg.data(), jpg.size());
  t.file("Library/SMS/Attachments/a/BIG.JPG", big);
  t.file("Library/SMS/Attachments/a/voice.caf", sampletree::waveTone(20));
  Bytes heic = sampletree::heicImage(20, 10, 2);
  if (!heic.empty()) {
    t.file("Library/SMS/Attachments/a/IMG.HEIC", heic);
    Bytes bigHeic = heic;
    bigHeic.resize(kAttachmentFileLimit + 10, 0);
    t.file("Library/SMS/Attachments/a/BIG.HEIC", bigHeic);
  }
  rows("INSERT INTO attachment (ROWID, guid, filename, mime_type) VALUES"
       " (1, 'a1', '~/Library/SMS/Attachments/a/IMG.JPG', 'image/jpeg'),"
       " (2, 'a2', '~/Library/SMS/Attachments/a/BIG.JPG', 'image/jpeg'),"
       " (3, 'a3', '~/Library/SMS/Attachments/a/voice.caf', NULL),"
       " (4, 'a4', '~/Library/SMS/Attachments/a/IMG.HEIC', 'image/heic'),"
       " (5, 'a5', '~/Library/SMS/Attachments/a/BIG.HEIC', NULL),"
       " (6, 'a6', '~/Library/SMS/Attachments/a/gone.jpg', 'image/jpeg'),"
       " (7, 'a7', '~/Library/SMS/Attachments/a/notes.txt', 'text/plain');");
  MessagesReader r;
  auto url = [&](int64_t id) {
    auto env = r.ReadUnbackSMSAttachment(t.root().string(), id);
    EXPECT_EQ(env.status, 0);
    return env.data.is_string() ? env.data.get<std::string>() : std::string("<not text>");
  };
  EXPECT_EQ(url(1), "data:image/jpeg;base64," + base64Encode(jpg));
  EXPECT_EQ(url(2), "");
  EXPECT_TRUE(url(3).starts_with("data:audio/x-wav;base64,UklGR"));
  if (!heic.empty()) {
    std::string png = url(4);
    ASSERT_TRUE(png.starts_with("data:image/png;base64,")) << png.substr(0, 40);
    auto bytes = base64Decode(png.substr(22));
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[1], 'P');
    EXPECT_EQ(url(5), "");
  } else {
    GTEST_LOG_(INFO) << "libheif has no HEVC encoder here: HEIC cases skipped";
  }
  EXPECT_EQ(url(6), "");
  EXPECT_EQ(url(7), "");
  EXPECT_EQ(url(99), "");

  auto pics = readMessageAttachmentFile(t.root(), {1, 2, 4, 1});
  ASSERT_EQ(pics.size(), 1u);  // too large and HEIC left out
  EXPECT_EQ(pics[1].second, "jpg");
  EXPECT_EQ(imageExtFromMagic("image/webp"), "");
}

TEST(AttachmentDatabase, MissingDatabaseIsAnErrorForOneAttachment) {
  SmsTree t;
  auto env = MessagesReader().ReadUnbackSMSAttachment(t.root().string(), 1);
  EXPECT_EQ(env.status, 1);
}

TEST(Heic, DeclaredHugeDimensionsFailInsteadOfAllocating) {
  Bytes heic = sampletree::heicImage(16, 16, 5);
  if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  SmsTree t;
  std::string ok = t.file("a/ok.heic", heic);
  EXPECT_FALSE(heicToPNG(t.root(), ok).empty());
  EXPECT_TRUE(isHeicImage(t.root(), ok));
  // The picture's declared size lives in its "ispe" property: width and height after version and flags.
  std::string_view s(reinterpret_cast<const char*>(heic.data()), heic.size());
  size_t at = s.find("ispe");
  ASSERT_NE(at, std::string_view::npos);
  for (size_t i = at + 8; i < at + 16; i++) heic[i] = (i - at) % 4 == 0 ? 0x00 : 0xff;
  std::string huge = t.file("a/huge.heic", heic);
  EXPECT_TRUE(heicToPNG(t.root(), huge).empty());
  EXPECT_FALSE(isHeicImage(t.root(), t.file("a/short", toBytes("\0\0\0\x18" "ftyp"))));
  EXPECT_FALSE(isHeicImage(t.root(), t.file("a/mp4", toBytes(std::string("\0\0\0\x18" "ftypisom\0\0\0\0", 16)))));
}

}  // namespace
}  // namespace tovrax::extractors
