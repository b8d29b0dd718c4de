// WhatsApp's media and voice reads, business profiles and the call history.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "base/json.h"
#include "extractors/whatsapp/reader.h"
#include "tests/extractors/whatsapp_fixture.h"
#include "tests/fakes/sampletree/media.h"

namespace tovrax::extractors::whatsapp {
namespace {

using testing::putFile;
using testing::sampleTree;
using testing::Tree;
namespace sw = sampletree::whatsapp;

constexpr int64_t kEpoch = 978307200;

TEST(WhatsAppMedia, PicturesOnlyInsideTheMessageFolder) {
  WhatsAppReader r;
  auto media = [&](const fs::path& root, std::string_view path) {
    return r.ReadUnbackWhatsAppMedia(root.string(), std::string(path)).data.get<std::string>();
  };
  EXPECT_TRUE(media(sampleTree(), sw::kPicture).starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(media(sampleTree(), sw::kSticker).starts_with("data:image/webp;base64,"));
  EXPECT_TRUE(media(sampleTree(), sw::kVideoThumb).starts_with("data:image/jpeg;base64,"));
  for (std::string_view refused : {sw::kMotion, sw::kDocument, std::string_view(" "), std::string_view("../ChatStorage.sqlite"),
                                   std::string_view("../Media/Profile/Photo.jpg")})
    EXPECT_EQ(media(sampleTree(), refused), "") << refused;
  Tree none;
  EXPECT_EQ(media(none.root(), sw::kPicture), "");
}

TEST(WhatsAppAudio, TypesByExtensionAndTheFileAsItIs) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"a/v.opus", "audio/ogg"}, {"a/v.OPUS", "audio/ogg"}, {"v.oga", "audio/ogg"}, {"v.ogg", "audio/ogg"},
      {"v.aac", "audio/mp4"},    {"v.m4a", "audio/mp4"},    {"v.mp4", "audio/mp4"}, {"v.mp3", "audio/mpeg"},
      {"v.wav", "audio/wav"},    {"v.amr", ""},             {"v", ""},              {"a.opus/v", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(audioMimeByExt(c.path), c.type) << c.path;

  Tree t;
  t.chat("");
  fs::path message = t.container() / "Message";
  putFile(message / "Media/x/PTT.OPUS", "OggS voice");
  putFile(message / "Media/x/note.amr", "#!AMR");
  putFile(message / "Media/x/empty.opus", "");
  putFile(t.container() / "outside.opus", "OggS");
  WhatsAppReader r;
  auto audio = [&](std::string_view path) {
    return r.ReadUnbackWhatsAppAudio(t.root(), std::string(path)).data.get<std::string>();
  };
  EXPECT_EQ(audio("Media/x/PTT.OPUS"), "data:audio/ogg;base64," + base64Encode(asBytes("OggS voice")));
  for (auto refused : {"Media/x/note.amr", "Media/x/empty.opus", "Media/x/missing.opus", "../outside.opus",
                       "/Media/x/PTT.OPUS"})
    EXPECT_EQ(audio(refused), "") << refused;
  EXPECT_TRUE(r.ReadUnbackWhatsAppAudio(sampleTree(), std::string(sw::kVoice))
                  .data.get<std::string>()
                  .starts_with("data:audio/ogg;base64,T2dnUw"));
}

TEST(WhatsAppLiveMotion, PlayableClipsInsideTheMessageFolder) {
  WhatsAppReader r;
  Tree t;
  EXPECT_EQ(r.ReadUnbackWhatsAppLiveMotion(t.root(), "Media/a.mov").data, "");
  t.chat("");
  putFile(t.container() / "Message/Media/a.mov", sampletree::bmffMovie("qt  ", "hvc1"));
  putFile(t.container() / "Message/Media/b.mov", sampletree::bmffMovie("qt  ", "mp4v"));
  putFile(t.container() / "c.mov", sampletree::bmffMovie("qt  ", "hvc1"));
  EXPECT_TRUE(r.ReadUnbackWhatsAppLiveMotion(t.root(), "Media/a.mov").data.get<std::string>().starts_with(
      "data:video/quicktime"));
  for (auto refused : {"Media/b.mov", "../c.mov", " ", "Media"})
    EXPECT_EQ(r.ReadUnbackWhatsAppLiveMotion(t.root(), refused).data, "") << refused;
  EXPECT_NE(r.ReadUnbackWhatsAppLiveMotion(sampleTree(), std::string(sw::kMotion)).data, "");
}

TEST(WhatsAppBusiness, SampleProfileWithCategoriesAndTheWebsiteFromItsData) {
  WhatsAppReader r;
  auto e = r.ReadUnbackWhatsAppBusinessProfile(sampleTree(), std::string(sw::kCafe));
  ASSERT_EQ(e.status, 0) << e.dump();
  auto p = json::decode<WhatsAppBusinessProfile>(e.data);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->HasProfile);
  EXPECT_EQ(p->Name, "Cafe Aroma");
  EXPECT_EQ(p->Category, "Shop \u00B7 Cafe");
  EXPECT_EQ(p->Description, "Fresh coffee and cakes every day");
  EXPECT_EQ(p->Address, "12 Harbour Street, Porto");
  EXPECT_EQ(p->Website, "https://cafe-aroma.example/menu");
  EXPECT_EQ(p->Email, "hello@cafe-aroma.example");
  EXPECT_EQ(p->MemberSince, "Member since 2019");
  const std::string empty =
      R"({"Status":0,"Data":{"HasProfile":false,"Name":"","Category":"","Description":"","Address":"","Website":"","Email":"","MemberSince":""},"Error":""})";
  EXPECT_EQ(r.ReadUnbackWhatsAppBusinessProfile(sampleTree(), std::string(sw::kAnna)).dump(), empty);
  EXPECT_EQ(r.ReadUnbackWhatsAppBusinessProfile(sampleTree(), "  ").dump(), empty);
}

TEST(WhatsAppBusiness, WebsiteTextFirstNoMatchEmptyAndAnUnopenableDatabaseFails) {
  Tree t;
  fs::path biz = t.container(1) / "Biz/BizProfiles.sqlite";  // found in the second container too
  testing::runSQL(biz, std::string(sampletree::sqlScript("whatsapp_biz")) +
                           "INSERT INTO ZWABIZPROFILE (Z_PK, ZJID, ZWEBSITE, ZWEBSITESDATA) VALUES "
                           "(2, 'a@s.whatsapp.net', 'https://shown.example', CAST('http://data.example' AS BLOB)), "
                           "(3, 'b@s.whatsapp.net', '', CAST('no address here' AS BLOB));");
  auto a = queryWhatsAppBusinessProfile(t.root(), "a@s.whatsapp.net");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Website, "https://shown.example");
  EXPECT_EQ(a->Name, "");  // no verified name
  EXPECT_EQ(a->Category, "");
  auto b = queryWhatsAppBusinessProfile(t.root(), "b@s.whatsapp.net");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->HasProfile);
  EXPECT_EQ(b->Website, "");
  putFile(biz, "not a database");
  WhatsAppReader r;
  EXPECT_EQ(r.ReadUnbackWhatsAppBusinessProfile(t.root(), "a@s.whatsapp.net").status, 1);
  // A database without the profile table: no profile.
  testing::runSQL(t.container(0) / "Biz/BizProfiles.sqlite", "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER);");
  EXPECT_EQ(r.ReadUnbackWhatsAppBusinessProfile(t.root(), "a@s.whatsapp.net").data["HasProfile"], false);
}

TEST(WhatsAppCalls, SampleGroupsNewestFirstWithAggregatesLoneCallsAndNames) {
  WhatsAppReader r;
  auto e = r.ReadUnbackWhatsAppCalls(sampleTree());
  ASSERT_EQ(e.status, 0) << e.dump();
  auto groups = json::decode<std::vector<WhatsAppCallGroup>>(e.data);
  ASSERT_TRUE(groups);
  std::vector<int64_t> keys;
  for (const auto& g : *groups) keys.push_back(g.AggregateID);
  EXPECT_EQ(keys, (std::vector<int64_t>{3, -17, 1, 2}));

  const auto& team = (*groups)[0];
  EXPECT_TRUE(team.IsGroup);
  EXPECT_EQ(team.JID, sw::kGroup);
  EXPECT_EQ(team.Name, "Weekend Trip");
  EXPECT_TRUE(team.AvatarDataURL.starts_with("data:image/jpeg"));

  const auto& lone = (*groups)[1];
  EXPECT_EQ(lone.JID, sw::kBen);
  EXPECT_EQ(lone.Name, "Ben K");
  EXPECT_EQ(lone.Count, 1);
  EXPECT_TRUE(lone.Missed);
  EXPECT_FALSE(lone.Incoming);
  ASSERT_EQ(lone.Details.size(), 1u);
  EXPECT_EQ(lone.Details[0].ID, 17);

  const auto& anna = (*groups)[2];
  EXPECT_EQ(anna.Name, "Anna Lee");
  EXPECT_EQ(anna.Count, 2);
  EXPECT_EQ(anna.Duration, 30);
  EXPECT_EQ(anna.Time, 788869100 + kEpoch);
  EXPECT_TRUE(anna.Incoming);  // the aggregate's stored flags
  EXPECT_FALSE(anna.Missed);
  ASSERT_EQ(anna.Details.size(), 2u);
  EXPECT_EQ(anna.Details[0].CallID, "CALLB2");  // the query's order: newest first
  EXPECT_TRUE(anna.Details[0].Missed);
  EXPECT_FALSE(anna.Details[1].Missed);
  EXPECT_EQ(anna.Details[1].Duration, 30);
  EXPECT_TRUE(anna.AvatarDataURL.starts_with("data:image/jpeg"));

  const auto& own = (*groups)[3];
  EXPECT_TRUE(own.Video);
  EXPECT_FALSE(own.Details[0].Incoming);
}

// Call rows: (id, aggregate or NULL, call id, date, duration, group, creator, participant), with
// aggregates 1 (incoming, video), 2 (outgoing, missed) and 3 (incoming).
std::string callRows(std::initializer_list<std::tuple<int, const char*, const char*, int, double, const char*,
                                                       const char*, const char*>> rows) {
  std::string sql =
      "INSERT INTO ZWAAGGREGATECALLEVENT (Z_PK, ZINCOMING, ZMISSED, ZVIDEO) VALUES (1, 1, 0, 1), (2, 0, 1, 0), (3, 1, 0, 0);";
  auto lit = [](const char* s) { return s ? "'" + std::string(s) + "'" : std::string("NULL"); };
  for (const auto& [id, agg, callID, date, duration, group, creator, peer] : rows) {
    std::string n = std::to_string(id);
    sql += "INSERT INTO ZWACDCALLEVENT (Z_PK, Z1CALLEVENTS, ZCALLIDSTRING, ZDATE, ZDURATION, ZGROUPJIDSTRING, "
           "ZGROUPCALLCREATORUSERJIDSTRING) VALUES (" +
           n + ", " + (agg ? agg : "NULL") + ", " + lit(callID) + ", " + std::to_string(date) + ", " +
           std::to_string(duration) + ", " + lit(group) + ", " + lit(creator) + ");";
    if (peer) sql += "INSERT INTO ZWACDCALLEVENTPARTICIPANT (Z1PARTICIPANTS, ZJIDSTRING) VALUES (" + n + ", " + lit(peer) + ");";
  }
  return sql;
}

TEST(WhatsAppCalls, OwnCallMessagesAreOutgoingAndTheCreatorNamesOnlyIncomingCalls) {
  Tree t;
  t.chat(
      "INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID, ZPARTNERNAME) VALUES (1, 'p@s.whatsapp.net', ' Pat '), "
      "(2, 'q@s.whatsapp.net', 'Quinn');"
      "INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZMESSAGETYPE, ZISFROMME, ZSTANZAID, ZMESSAGEDATE) VALUES "
      "(1, 1, 59, 1, 'OWN', 100), (2, 1, 59, 1, 'OWN', 101), (3, 2, 59, 0, 'THEIRS', 102), (4, 2, 0, 1, 'TEXT', 103);");
  t.calls(callRows({
      {1, "1", "OWN", 500, 10, nullptr, nullptr, nullptr},           // stored incoming, yet the owner's message
      {2, nullptr, "THEIRS", 400, 0, nullptr, "c@s.whatsapp.net", nullptr},  // incoming by the chat: the chat's JID
      {3, nullptr, "NONE", 300, 5, nullptr, "c@s.whatsapp.net", nullptr},    // outgoing, nothing else: no JID
      {4, "2", "X1", 200, 0, nullptr, "d@s.whatsapp.net", "e@s.whatsapp.net"},
      {5, "2", "X2", 250, 7, nullptr, nullptr, nullptr},
      {6, "3", "INC", 150, 0, nullptr, "f@s.whatsapp.net", nullptr},  // stored incoming: the creator
  }));
  auto rows = queryWhatsAppCallRows(t.root());
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_FALSE(rows[0].Incoming);
  EXPECT_TRUE(rows[0].StoredIncoming);
  EXPECT_EQ(rows[0].ChatJID, "p@s.whatsapp.net");
  EXPECT_TRUE(rows[1].Incoming);
  EXPECT_EQ(rows[1].ChatJID, "q@s.whatsapp.net");

  auto groups = queryWhatsAppCalls(t.root());
  ASSERT_TRUE(groups) << groups.error().text();
  std::vector<std::tuple<int64_t, std::string, std::string, int64_t>> got;
  for (const auto& g : *groups) got.emplace_back(g.AggregateID, g.JID, g.Name, g.Count);
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, std::string, std::string, int64_t>>{
                     {1, "p@s.whatsapp.net", "Pat", 1},
                     {-2, "q@s.whatsapp.net", "Quinn", 1},
                     {-3, "", "", 1},
                     {2, "e@s.whatsapp.net", "e", 2},  // the first row had none: the next row's peer
                     {3, "f@s.whatsapp.net", "f", 1},
                 }));
  const auto& agg2 = (*groups)[3];
  EXPECT_TRUE(agg2.Missed);  // stored, though one call lasted 7 s
  EXPECT_EQ(agg2.Duration, 7);
  EXPECT_EQ(agg2.Time, 250 + kEpoch);
}

// A stored real that is no whole number of seconds (beyond 64 bits, infinite) is never converted:
// such a duration counts as none and such a date as no date; a group's sum stops at the limit.
TEST(WhatsAppCalls, RealsBeyondAnyNumberOfSecondsAreRefused) {
  Tree t;
  t.chat("");
  t.calls(
      "INSERT INTO ZWAAGGREGATECALLEVENT (Z_PK, ZINCOMING, ZMISSED, ZVIDEO) VALUES (1, 1, 0, 0);"
      "INSERT INTO ZWACDCALLEVENT (Z_PK, Z1CALLEVENTS, ZCALLIDSTRING, ZDATE, ZDURATION) VALUES "
      "(1, NULL, 'HUGE', 1e300, 1e300), (2, NULL, 'INF', 9e999, 9e999), (3, NULL, 'NEG', -9e999, -1e300), "
      "(4, 1, 'BIG1', 100, 9e18), (5, 1, 'BIG2', 101, 9e18);");
  std::map<std::string, WhatsAppCallRow> byID;
  for (auto& r : queryWhatsAppCallRows(t.root())) byID[r.CallID] = r;
  ASSERT_EQ(byID.size(), 5u);
  for (const char* id : {"HUGE", "INF", "NEG"}) {
    EXPECT_EQ(byID[id].Duration, 0) << id;
    EXPECT_EQ(byID[id].Time, 0) << id;
    EXPECT_TRUE(byID[id].Missed) << id;
  }
  EXPECT_EQ(byID["BIG1"].Duration, int64_t(9000000000000000000));
  auto groups = queryWhatsAppCalls(t.root());
  ASSERT_TRUE(groups);
  bool seen = false;
  for (const auto& g : *groups)
    if (g.AggregateID == 1) {
      seen = true;
      EXPECT_EQ(g.Duration, std::numeric_limits<int64_t>::max());
    }
  EXPECT_TRUE(seen);
}

TEST(WhatsAppCalls, EqualTimesKeepTheQueryOrderAndFailuresOfAnOpenedDatabaseAreReported) {
  Tree t;
  t.chat("");
  t.calls(callRows({{1, nullptr, "A", 100, 1, nullptr, nullptr, "a@s.whatsapp.net"},
                    {2, nullptr, "B", 100, 1, nullptr, nullptr, "b@s.whatsapp.net"}}));
  auto groups = queryWhatsAppCalls(t.root());
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].AggregateID, -2);  // the query's tie-break: higher row first
  EXPECT_EQ((*groups)[1].AggregateID, -1);
  EXPECT_EQ((*groups)[0].AvatarDataURL, "");

  WhatsAppReader r;
  Tree none;
  EXPECT_EQ(r.ReadUnbackWhatsAppCalls(none.root()).dump(), R"({"Status":0,"Data":[],"Error":""})");
  testing::runSQL(none.container() / "CallHistory.sqlite",
                  "CREATE TABLE ZWACDCALLEVENT (Z_PK INTEGER PRIMARY KEY, ZDATE TIMESTAMP);");
  auto e = r.ReadUnbackWhatsAppCalls(none.root());
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.error, "");
  // The message pages still read, without call details.
  none.chat(
      "INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID) VALUES (1, 'p@s.whatsapp.net');"
      "INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZMESSAGETYPE, ZISFROMME, ZSTANZAID, ZMESSAGEDATE) VALUES "
      "(1, 1, 59, 0, 'C', 100);");
  auto page = queryWhatsAppMessages(none.root(), "p@s.whatsapp.net", 0, 0);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->Messages.size(), 1u);
  EXPECT_TRUE(page->Messages[0].CallIncoming);
  EXPECT_EQ(page->Messages[0].CallDuration, 0);
}

}  // namespace
}  // namespace tovrax::extractors::whatsapp
