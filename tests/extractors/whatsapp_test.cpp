// WhatsApp's text rules, container, owner and avatars, chats and message pages, on small chat
// databases made from the app's schema and on the sample phone's tree.
#include <gtest/gtest.h>

#include "export/dataurl.h"
#include "extractors/whatsapp/reader.h"
#include "plist/plist.h"
#include "tests/extractors/whatsapp_fixture.h"
#include "tests/fakes/sampletree/media.h"

namespace tovrax::extractors::whatsapp {
namespace {

using testing::putFile;
using testing::sampleTree;
using testing::Tree;
namespace sw = sampletree::whatsapp;

constexpr int64_t kEpoch = 978307200;
const Bytes kPNG = [] {
  const uint8_t b[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1};
  return Bytes(std::begin(b), std::end(b));
}();

TEST(WhatsAppText, NamesTextsUsersAndSubjects) {
  struct Case {
    std::string in, name, text;
  } cases[] = {
      {"\u200EAnna\u00A0\u00A0Lee\u2069", "Anna Lee", "Anna\u00A0\u00A0Lee\u2069"},
      {" \u200F \u00A0\u202A ", "", " \u200F \u00A0\u202A "},
      {"\u200E\u200B\u00ADHi\u200Ethere\u200F", "\u200B\u00ADHithere", "Hi\u200Ethere\u200F"},
      {std::string("ok\0\0", 4), std::string("ok\0\0", 4), "ok"},
      {"\uFEFF\u2066", "\uFEFF", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanWhatsAppName(c.in), c.name) << c.in;
    EXPECT_EQ(trimWhatsAppText(c.in), c.text) << c.in;
  }

  for (auto [jid, user] : std::initializer_list<std::pair<const char*, const char*>>{
           {"15550002222@s.whatsapp.net", "15550002222"}, {"@g.us", "@g.us"}, {"plain", "plain"}, {"a@b@c", "a"}})
    EXPECT_EQ(jidUser(jid), user);

  for (auto [json, subject] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"({"subject":"  Trip \n"})", "Trip"}, {R"({"name":"Trip"})", ""}, {"Trip", ""},
           {R"({"subject":7})", ""}, {R"(["subject"])", ""}})
    EXPECT_EQ(groupSubjectFromJSON(json), subject) << json;

  EXPECT_EQ(whatsAppUnixTime(0), 0);
  EXPECT_EQ(whatsAppUnixTime(-5), 0);
  EXPECT_EQ(whatsAppUnixTime(100.9), 100 + kEpoch);
}

TEST(WhatsAppPictures, ReadImageFileCheckedByContentAndInsideTheRoot) {
  Tree t;
  fs::path root = t.root() / "pics";
  const Bytes jpeg = sampletree::jpegImage(4, 4, 1);
  putFile(root / "a.png", kPNG);
  putFile(root / "b.dat", jpeg);
  putFile(root / "c.gif", "GIF89a\x01\0\x01\0\0\0\0");
  putFile(root / "d.webp", sw::webpImage());
  putFile(root / "e.bmp", "BM\x3a\0\0\0\0\0\0\0\x36\0\0\0");
  putFile(root / "f.jpg", "%PDF-1.4\n%%EOF\n");
  putFile(root / "g.jpg", "");
  putFile(root / "..h.png", kPNG);
  putFile(t.root() / "outside.png", kPNG);
  ASSERT_TRUE(ensureDir(root / "sub"));
  struct Case {
    std::string rel, ext;
  } cases[] = {
      {"a.png", ".png"}, {"b.dat", ".jpg"}, {"c.gif", ".gif"}, {"d.webp", ".webp"}, {"e.bmp", ".bmp"},
      {"sub/../a.png", ".png"},
      {"f.jpg", ""},              // a PDF
      {"g.jpg", ""},              // zero bytes
      {"../outside.png", ""},     // the parent folder
      {t.root() / "outside.png", ""},  // absolute
      {".", ""}, {"sub/..", ""},  // the root itself
      {"..h.png", ""},            // begins with two dots
      {"sub", ""}, {"missing.png", ""},
  };
  for (const auto& c : cases) {
    auto [bytes, ext] = readImageFileChecked(root, c.rel);
    EXPECT_EQ(ext, c.ext) << c.rel;
    EXPECT_EQ(bytes.empty(), c.ext.empty()) << c.rel;
  }
  // The page's test from a file's first bytes agrees with the full read, its size cap included.
  putFile(root / "big.png", kPNG);
  fs::resize_file(root / "big.png", (uint64_t{32} << 20) + 1);
  auto isImage = [&](const std::string& rel) {
    auto file = TreeFile::open(root, root / rel);
    return file && isImageFile(*file);
  };
  for (std::string rel : {"a.png", "b.dat", "c.gif", "d.webp", "e.bmp", "f.jpg", "g.jpg", "sub", "missing.png", "big.png"})
    EXPECT_EQ(isImage(rel), !readImageFileChecked(root, rel).second.empty()) << rel;
  EXPECT_FALSE(isImage("big.png"));
}

TEST(WhatsAppAvatars, PatternsInOrderSortedAndEscaped) {
  Tree t;
  fs::path dir = t.root() / "Profile";
  const Bytes jpeg = sampletree::jpegImage(4, 4, 2);
  putFile(dir / "111-1.jpg", "not a picture");  // sorts first, unreadable: skipped
  putFile(dir / "111-2.jpg", jpeg);
  putFile(dir / "111-3.jpg", jpeg);
  putFile(dir / "111-1.thumb", jpeg);
  putFile(dir / "222.thumb", jpeg);
  putFile(dir / "12-9.jpg", jpeg);   // what "1*" or "1?" would reach as patterns
  putFile(dir / "1b-9.jpg", jpeg);   // what "[ab]" would reach
  putFile(dir / "x\\-9.jpg", jpeg);  // a user of its own whose name holds a backslash
  struct Case {
    std::string jid, name;
  } cases[] = {
      {"111@s.whatsapp.net", "111-2.jpg"},
      {"222@s.whatsapp.net", "222.thumb"},
      {"333@s.whatsapp.net", ""},
      {"1*@s.whatsapp.net", ""},
      {"1?@s.whatsapp.net", ""},
      {"1[ab]@s.whatsapp.net", ""},
      {"x\\@s.whatsapp.net", "x\\-9.jpg"},
      {"../Profile/111@s.whatsapp.net", ""},
      {"@s.whatsapp.net", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(whatsAppAvatarFileName(dir, c.jid), c.name) << c.jid;
  EXPECT_TRUE(whatsAppAvatarDataURL(dir, "111@s.whatsapp.net").starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(whatsAppAvatarDataURL(dir, "333@s.whatsapp.net"), "");
}

TEST(WhatsAppContainer, FirstCandidateWithAChatDatabaseWins) {
  Tree t;
  EXPECT_FALSE(whatsAppContainerPath(t.root()));
  ASSERT_TRUE(ensureDir(t.container(0) / "ChatStorage.sqlite"));  // a folder is no database
  t.chat("", 1);
  auto c = whatsAppContainerPath(t.root());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dir, t.container(1));
  fs::remove(t.container(0) / "ChatStorage.sqlite");
  t.chat("", 0);
  c = whatsAppContainerPath(t.root());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dir, t.container(0));
  EXPECT_EQ(c->chatDB, t.container(0) / "ChatStorage.sqlite");
}

TEST(WhatsAppOwner, JIDsFromEitherPreferenceFormAndTheOwnerDatabase) {
  for (auto format : {plist::PlistFormat::Binary, plist::PlistFormat::Xml}) {
    Tree t;
    fs::path c = t.container(1);
    auto prefs = plist::EncodePlistBytes(
        plist::Value::dict({{"OwnJabberID", " 15550001111@s.whatsapp.net "}, {"LastOwnJabberID", "15550001111@s.whatsapp.net"}}),
        format);
    ASSERT_TRUE(prefs);
    putFile(c / "Library/Preferences/group.net.whatsapp.WhatsAppSMB.shared.plist", *prefs);
    EXPECT_EQ(whatsAppOwnJIDs(c), std::vector<std::string>{"15550001111@s.whatsapp.net"});
    testing::runSQL(c / "ContactsV2.sqlite", std::string(sampletree::sqlScript("whatsapp_contacts")));
    EXPECT_EQ(whatsAppOwnJIDs(c), (std::vector<std::string>{"15550001111@s.whatsapp.net", "98765432109876@lid"}));
  }
  Tree t;
  putFile(t.container() / "Library/Preferences/group.net.whatsapp.WhatsApp.shared.plist", "not a property list");
  EXPECT_TRUE(whatsAppOwnJIDs(t.container()).empty());
}

TEST(WhatsAppOwner, AvatarFromOwnerFilesThenJIDPicturesThenTheDatabase) {
  Tree t;
  fs::path c = t.container();
  const Bytes jpeg = sampletree::jpegImage(4, 4, 3);
  auto prefs = plist::EncodePlistBytes(plist::Value::dict({{"OwnJabberID", "15550001111@s.whatsapp.net"}}),
                                       plist::PlistFormat::Binary);
  putFile(c / "Library/Preferences/group.net.whatsapp.WhatsApp.shared.plist", *prefs);
  testing::runSQL(c / "ContactsV2.sqlite", std::string(sampletree::sqlScript("whatsapp_contacts")));
  testing::runSQL(c / "ProfilePictures.sqlite",
                  std::string(sampletree::sqlScript("whatsapp_pictures")) +
                      "INSERT INTO ZWAPROFILEPICTURE (Z_PK, ZJID, ZTHUMBNAILDATA) VALUES "
                      "(1, '15550001111@s.whatsapp.net', X'25504446'), (2, '98765432109876@lid', X'" +
                      toHex(kPNG) + "');");
  EXPECT_EQ(whatsAppAccountAvatar(c), exporter::bytesToDataURL(kPNG));
  putFile(c / "Media/Profile/98765432109876-5.thumb", jpeg);
  EXPECT_EQ(whatsAppAccountAvatar(c), exporter::bytesToDataURL(jpeg));
  putFile(c / "Media/Profile/Photo.thumb", kPNG);
  EXPECT_EQ(whatsAppAccountAvatar(c), exporter::bytesToDataURL(kPNG));

  WhatsAppReader r;
  EXPECT_EQ(r.ReadUnbackWhatsAppAccountAvatar(t.root()).dump(), R"({"Status":0,"Data":"","Error":""})");
  auto sample = r.ReadUnbackWhatsAppAccountAvatar(sampleTree());
  EXPECT_TRUE(sample.data.get<std::string>().starts_with("data:image/jpeg;base64,"));
}

TEST(WhatsAppNames, ChatNamesWinOverPushNamesAndEmptyOnesAreSkipped) {
  Tree t;
  t.chat(
      "INSERT INTO ZWAGROUPMEMBER (Z_PK, ZMEMBERJID, ZCONTACTNAME) VALUES (1, 'a@s.whatsapp.net', 'Member A'), "
      "(2, 'b@s.whatsapp.net', 'Member B'), (3, 'e@s.whatsapp.net', '');"
      "INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID, ZPARTNERNAME) VALUES (1, 'a@s.whatsapp.net', 'Chat A'), "
      "(2, '', 'No JID');"
      "INSERT INTO ZWAPROFILEPUSHNAME (Z_PK, ZJID, ZPUSHNAME) VALUES (1, 'a@s.whatsapp.net', 'Push A'), "
      "(2, 'c@s.whatsapp.net', 'Push C'), (3, 'e@s.whatsapp.net', 'Push E'), (4, 'c@s.whatsapp.net', 'Push C2');");
  auto names = whatsAppNameMap(t.container() / "ChatStorage.sqlite");
  EXPECT_EQ(names, (std::unordered_map<std::string, std::string>{{"a@s.whatsapp.net", "Chat A"},
                                                                 {"b@s.whatsapp.net", "Member B"},
                                                                 {"c@s.whatsapp.net", "Push C"},
                                                                 {"e@s.whatsapp.net", "Push E"}}));
  EXPECT_TRUE(whatsAppNameMap(t.root() / "missing.sqlite").empty());
}

// ---- Chats ----

TEST(WhatsAppChats, SampleChatsInDateOrderWithNamesTextsAndAvatars) {
  WhatsAppReader r;
  auto e = r.ReadUnbackWhatsAppChats(sampleTree());
  ASSERT_EQ(e.status, 0) << e.dump();
  auto chats = json::decode<std::vector<WhatsAppChat>>(e.data);
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 3u);  // the business edition's chat is not reached
  const auto &group = (*chats)[0], &anna = (*chats)[1], &cafe = (*chats)[2];
  EXPECT_EQ(group.JID, sw::kGroup);
  EXPECT_TRUE(group.IsGroup);
  EXPECT_EQ(group.MessageCount, 1203);
  EXPECT_EQ(group.LastTime, 788952000 + kEpoch);
  EXPECT_EQ(anna.Name, "Anna Lee");
  EXPECT_FALSE(anna.IsGroup);
  EXPECT_EQ(anna.LastMessage, "See you");
  EXPECT_TRUE(anna.AvatarDataURL.starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(group.AvatarDataURL.starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(cafe.Name, "Cafe Aroma");
  EXPECT_EQ(cafe.AvatarDataURL, "");
}

TEST(WhatsAppChats, GroupEventAsLastMessageAndNamelessChat) {
  Tree t;
  t.chat(
      "INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID, ZPARTNERNAME, ZLASTMESSAGE, ZLASTMESSAGEDATE, ZLASTMESSAGETEXT) "
      "VALUES (1, '1@g.us', 'Trip', 11, 30, '{\"subject\":\"Trip\"}'), (2, '2@g.us', 'Club', 12, 20, 'Ann joined'), "
      "(3, '3@s.whatsapp.net', ' \u200E ', 13, 0, 'hello');"
      "INSERT INTO ZWAMESSAGE (Z_PK, ZMESSAGETYPE, ZGROUPEVENTTYPE, ZCHATSESSION) VALUES (11, 6, 12, 1), "
      "(12, 6, 15, 2), (13, 0, 0, 3);");
  auto chats = queryWhatsAppChats(t.root());
  ASSERT_TRUE(chats) << chats.error().text();
  ASSERT_EQ(chats->size(), 3u);
  EXPECT_EQ((*chats)[0].LastMessage, "Trip");
  EXPECT_EQ((*chats)[0].LastMessageType, 6);
  EXPECT_EQ((*chats)[1].LastMessage, "");
  EXPECT_EQ((*chats)[2].Name, "3@s.whatsapp.net");
  EXPECT_EQ((*chats)[2].LastTime, 0);
}

TEST(WhatsAppChats, FailingQueryOnAnOpenedDatabaseIsAFailureAndNoContainerAnEmptyList) {
  WhatsAppReader r;
  Tree t;
  EXPECT_EQ(r.ReadUnbackWhatsAppChats(t.root()).dump(), R"({"Status":0,"Data":[],"Error":""})");
  // A session table without the partner's name.
  testing::runSQL(t.container() / "ChatStorage.sqlite",
                  "CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZCONTACTJID VARCHAR, ZLASTMESSAGE INTEGER, "
                  "ZLASTMESSAGEDATE TIMESTAMP, ZMESSAGECOUNTER INTEGER, ZLASTMESSAGETEXT VARCHAR);"
                  "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZMESSAGETYPE INTEGER, ZGROUPEVENTTYPE INTEGER);");
  auto e = r.ReadUnbackWhatsAppChats(t.root());
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.error.find("ZPARTNERNAME"), std::string::npos) << e.error;
  putFile(t.container() / "ChatStorage.sqlite", "not a database");
  EXPECT_EQ(r.ReadUnbackWhatsAppChats(t.root()).status, 1);
}

// ---- Message pages ----

TEST(WhatsAppPages, LimitsOutsideTheRangeReadFiveHundred) {
  WhatsAppReader r;
  for (int64_t limit : {0, -1, 5000, 2001}) {
    auto e = r.ReadUnbackWhatsAppMessages(sampleTree(), std::string(sw::kGroup), limit, 0);
    ASSERT_EQ(e.status, 0) << e.dump();
    EXPECT_EQ(e.data["Messages"].size(), 500u) << limit;
    EXPECT_EQ(e.data["NextOffset"], 500) << limit;
    EXPECT_EQ(e.data["HasMore"], true) << limit;
  }
  auto e = r.ReadUnbackWhatsAppMessages(sampleTree(), std::string(sw::kGroup), 2000, 0);
  EXPECT_EQ(e.data["NextOffset"], 1203);
  EXPECT_EQ(e.data["HasMore"], false);
  EXPECT_EQ(e.data["Messages"].size(), 1202u);  // the unknown group event is left out
}

TEST(WhatsAppPages, HasMoreOnlyWhenARowIsLeft) {
  auto one = queryWhatsAppMessages(sampleTree(), sw::kCafe, 1, 0);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->HasMore);
  EXPECT_EQ(one->NextOffset, 1);
  ASSERT_EQ(one->Messages.size(), 1u);
  EXPECT_EQ(one->Messages[0].Text, "Thanks!");
  auto exact = queryWhatsAppMessages(sampleTree(), sw::kCafe, 2, 0);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->HasMore);
  EXPECT_EQ(exact->NextOffset, 2);
  auto past = queryWhatsAppMessages(sampleTree(), sw::kCafe, 2, 5);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Messages.empty());
  EXPECT_EQ(past->NextOffset, 5);
  auto negative = queryWhatsAppMessages(sampleTree(), sw::kCafe, 0, -3);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->NextOffset, 2);
  WhatsAppReader r;
  EXPECT_EQ(r.ReadUnbackWhatsAppMessages(sampleTree(), " ", 10, 4).dump(),
            R"({"Status":0,"Data":{"Messages":[],"NextOffset":4,"HasMore":false},"Error":""})");
}

TEST(WhatsAppPages, OneToOneChatKindsLivePhotoCallAndDroppedRows) {
  auto page = queryWhatsAppMessages(sampleTree(), sw::kAnna, 0, 0);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->NextOffset, 11);  // the hidden row and the merged clip still count
  EXPECT_FALSE(page->HasMore);
  std::vector<std::string> kinds;
  for (const auto& m : page->Messages) kinds.push_back(m.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "text", "live", "audio", "sticker", "call", "file", "video",
                                             "text"}));
  const auto& first = page->Messages[0];
  EXPECT_EQ(first.Text, "Hi! Are you coming on Saturday?");
  EXPECT_EQ(first.SenderJID, sw::kAnna);
  EXPECT_EQ(first.SenderName, "\u200EAnna\u00A0\u00A0Lee\u2069");  // the chat's name as stored
  EXPECT_EQ(first.Time, 788868000 + kEpoch);
  const auto& own = page->Messages[1];
  EXPECT_TRUE(own.FromMe);
  EXPECT_EQ(own.SenderJID, "");
  EXPECT_EQ(own.SenderName, "");
  const auto& live = page->Messages[2];
  EXPECT_EQ(live.MediaPath, sw::kPicture);
  EXPECT_EQ(live.ThumbPath, sw::kPictureThumb);
  EXPECT_EQ(live.MotionPath, sw::kMotion);
  const auto& call = page->Messages[5];
  EXPECT_FALSE(call.CallIncoming);
  EXPECT_TRUE(call.CallVideo);
  EXPECT_FALSE(call.CallMissed);
  EXPECT_EQ(call.CallDuration, 45);
  EXPECT_EQ(page->Messages[6].MediaPath, sw::kDocument);
  EXPECT_EQ(page->Messages[7].ThumbPath, sw::kVideoThumb);
  EXPECT_EQ(page->Messages[8].Text, "See you");
  EXPECT_EQ(page->Messages[8].MediaDataURL, "");
}

TEST(WhatsAppPages, GroupSendersAndEvents) {
  auto page = queryWhatsAppMessages(sampleTree(), sw::kGroup, 0, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Messages.size(), 1202u);
  const auto& welcome = page->Messages[0];
  EXPECT_EQ(welcome.Kind, "system");
  EXPECT_EQ(welcome.SystemEvent, "group_welcome");
  EXPECT_EQ(welcome.EventSubject, "Weekend Trip");
  EXPECT_EQ(welcome.Text, "");
  const auto& joined = page->Messages[1];
  EXPECT_EQ(joined.SystemEvent, "member_joined");
  EXPECT_EQ(joined.EventActor, "Carla Ruiz");
  struct Want {
    size_t at;
    std::string jid, name;
    bool fromMe;
  } wants[] = {{2, std::string(sw::kAnna), "\u200EAnna\u00A0\u00A0Lee\u2069", false},
               {3, std::string(sw::kBen), "Ben K", false},
               {4, "", "", true}};
  for (const auto& w : wants) {
    EXPECT_EQ(page->Messages[w.at].SenderJID, w.jid) << w.at;
    EXPECT_EQ(page->Messages[w.at].SenderName, w.name) << w.at;
    EXPECT_EQ(page->Messages[w.at].FromMe, w.fromMe) << w.at;
  }
  // Pages run oldest to newest and join up.
  auto newest = queryWhatsAppMessages(sampleTree(), sw::kGroup, 1000, 0);
  auto older = queryWhatsAppMessages(sampleTree(), sw::kGroup, 1000, newest->NextOffset);
  ASSERT_TRUE(newest && older);
  EXPECT_EQ(newest->Messages.front().Text, "Message 201");
  EXPECT_EQ(newest->Messages.back().Text, "Message 1200");
  EXPECT_FALSE(older->HasMore);
  EXPECT_EQ(older->Messages.back().Text, "Message 200");
  EXPECT_EQ(older->Messages.size() + newest->Messages.size(), 1202u);
}

// A chat of one sender: rows (id, type, date, media path, media seconds).
std::string oneChat(std::initializer_list<std::tuple<int, int, double, std::string, int>> rows) {
  std::string sql =
      "INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID) VALUES (1, '5@s.whatsapp.net');";
  for (const auto& [id, type, date, media, seconds] : rows) {
    std::string n = std::to_string(id);
    sql += "INSERT INTO ZWAMESSAGE (Z_PK, ZMESSAGETYPE, ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMEDIAITEM, ZTEXT) VALUES (" +
           n + ", " + std::to_string(type) + ", 1, 0, " + std::to_string(date) + ", " + n + ", " +
           (type == 0 ? "'t" + n + "'" : "NULL") + ");";
    if (!media.empty())
      sql += "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZMOVIEDURATION) VALUES (" + n + ", '" + media +
             "', " + std::to_string(seconds) + ");";
  }
  return sql;
}

std::string kindsOf(const WhatsAppMessagePage& p) {
  std::string out;
  for (const auto& m : p.Messages) out += (out.empty() ? "" : " ") + m.Kind;
  return out;
}

TEST(WhatsAppPages, LivePhotoPairsOnlyWithinFiveSecondsAndShortMovClips) {
  struct Case {
    std::string name;
    double videoDate;
    std::string clip;
    int seconds;
    std::string kinds;
  } cases[] = {
      {"3 s later", 1003, "a/IMG.MOV", 2, "live"},
      {"5 s later", 1005, "a/IMG.mov", 3, "live"},
      {"6 s later", 1006, "a/IMG.MOV", 2, "image video"},
      {"a 4 s clip", 1003, "a/IMG.MOV", 4, "image video"},
      {"no length", 1003, "a/IMG.MOV", 0, "image video"},
      {"an mp4", 1003, "a/IMG.mp4", 2, "image video"},
      {"a dot only in the folder", 1003, "a.mov/IMG", 2, "image video"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.chat(oneChat({{1, 1, 1000, "a/IMG.jpg", 0}, {2, 2, c.videoDate, c.clip, c.seconds}}));
    auto p = queryWhatsAppMessages(t.root(), "5@s.whatsapp.net", 0, 0);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(kindsOf(*p), c.kinds) << c.name;
    if (c.kinds == "live") EXPECT_EQ(p->Messages[0].MotionPath, c.clip);
  }
  // A picture takes one clip at most.
  Tree t;
  t.chat(oneChat({{1, 1, 1000, "a/IMG.jpg", 0}, {2, 2, 1002, "a/1.MOV", 2}, {3, 2, 1003, "a/2.MOV", 2}}));
  auto p = queryWhatsAppMessages(t.root(), "5@s.whatsapp.net", 0, 0);
  EXPECT_EQ(kindsOf(*p), "live video");
}

TEST(WhatsAppPages, ClipAtThePageEdgeWaitsForItsPicture) {
  Tree t;
  t.chat(oneChat({{1, 0, 900, "", 0}, {2, 1, 1000, "a/IMG.jpg", 0}, {3, 2, 1003, "a/IMG.MOV", 2}, {4, 0, 1100, "", 0}}));
  auto first = queryWhatsAppMessages(t.root(), "5@s.whatsapp.net", 2, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(kindsOf(*first), "text");
  EXPECT_EQ(first->NextOffset, 1);
  EXPECT_TRUE(first->HasMore);
  auto second = queryWhatsAppMessages(t.root(), "5@s.whatsapp.net", 2, first->NextOffset);
  ASSERT_TRUE(second);
  EXPECT_EQ(kindsOf(*second), "live");
  EXPECT_EQ(second->NextOffset, 3);
  EXPECT_TRUE(second->HasMore);
  // A page of one row keeps its clip: holding it back would never move on.
  auto single = queryWhatsAppMessages(t.root(), "5@s.whatsapp.net", 1, 1);
  ASSERT_TRUE(single);
  EXPECT_EQ(kindsOf(*single), "video");
  EXPECT_EQ(single->NextOffset, 2);
}

TEST(WhatsAppPages, KindsOfTypesAndDroppedRows) {
  struct Case {
    int64_t type;
    std::string text, media, kind;
  } cases[] = {
      {0, "hi", "", "text"}, {0, "", "", ""}, {0, "", "m/a.jpg", "file"}, {7, "https://x", "", "text"},
      {1, "", "", "image"}, {2, "", "", "video"}, {11, "", "", "video"}, {3, "", "", "audio"},
      {15, "", "s.webp", "sticker"}, {15, "", "", ""}, {15, "caption", "", "text"}, {59, "", "", "call"},
      {5, "", "loc.thumb", "file"}, {46, "poll", "", "text"}, {46, "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(whatsAppMessageKind(c.type, c.text, c.media), c.kind) << c.type;
  std::unordered_map<std::string, std::string> names{{"9@s.whatsapp.net", " Zoe\u00A0 Q "}};
  struct Event {
    int64_t type, event;
    std::string text, actor;
    bool kept;
    std::string field;
  } events[] = {
      {10, 0, "x", "", false, ""},
      {76, 0, "x", "", false, ""},
      {6, 12, R"({"subject":""})", "", false, ""},
      {6, 12, "{}", "", false, ""},
      {6, 15, "", "9@s.whatsapp.net", true, "Zoe Q"},
      {6, 15, "", "8@s.whatsapp.net", true, "8"},
      {6, 15, "", "", false, ""},
      {6, 3, "x", "9@s.whatsapp.net", false, ""},
  };
  for (const auto& e : events) {
    WhatsAppMessage m;
    m.Type = e.type;
    m.Text = e.text;
    EXPECT_EQ(classifyWhatsAppMessage(m, e.event, e.actor, names, nullptr), e.kept) << e.type << "/" << e.event;
    if (e.kept) EXPECT_EQ(m.EventActor, e.field);
  }
  WhatsAppMessage call;
  call.Type = 59;
  call.Text = "x";
  ASSERT_TRUE(classifyWhatsAppMessage(call, 0, "", names, nullptr));
  EXPECT_TRUE(call.CallIncoming);  // no call row: a partner's call message is incoming
  EXPECT_EQ(call.Text, "");
}

TEST(WhatsAppPages, StoredDatesAtOrBelowZeroAreTimeZeroAndFailuresAreErrors) {
  Tree t;
  t.chat(oneChat({{1, 0, 0, "", 0}, {2, 0, -40, "", 0}}));
  auto p = queryWhatsAppMessages(t.root(), "5@s.whatsapp.net", 0, 0);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Messages.size(), 2u);
  EXPECT_EQ(p->Messages[0].Time, 0);
  EXPECT_EQ(p->Messages[1].Time, 0);

  WhatsAppReader r;
  Tree none;
  EXPECT_EQ(r.ReadUnbackWhatsAppMessages(none.root(), "5@s.whatsapp.net", 10, 0).status, 0);
  putFile(none.container() / "ChatStorage.sqlite", "not a database");
  EXPECT_EQ(r.ReadUnbackWhatsAppMessages(none.root(), "5@s.whatsapp.net", 10, 0).status, 1);
  Tree broken;
  testing::runSQL(broken.container() / "ChatStorage.sqlite", "CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY);");
  auto e = r.ReadUnbackWhatsAppMessages(broken.root(), "5@s.whatsapp.net", 10, 0);
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.error, "");
}

}  // namespace
}  // namespace tovrax::extractors::whatsapp
