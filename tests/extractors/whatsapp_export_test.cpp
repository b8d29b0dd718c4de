// The WhatsApp chat exports: labels and lines, safe names, the page against small containers of
// files, the workbook read back by openpyxl, and the format door.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <regex>
#include <set>

#include "app/catalogue.h"
#include "export/dialogs.h"
#include "extractors/chat_export/chat_labels.h"
#include "extractors/chat_export/whatsapp_export.h"
#include "tests/export/independent.h"
#include "tests/extractors/whatsapp_fixture.h"

namespace tovrax::extractors::chatexport {
namespace {

using whatsapp::WhatsAppMessage;
using whatsapp::testing::putFile;
using whatsapp::testing::runSQL;
using whatsapp::testing::Tree;

const Bytes kPNG = [] {
  const uint8_t b[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1};
  return Bytes(std::begin(b), std::end(b));
}();

class English : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

WhatsAppMessage msg(int64_t id, std::string kind, std::string text = "", bool fromMe = false) {
  WhatsAppMessage m;
  m.ID = id;
  m.Kind = std::move(kind);
  m.Text = std::move(text);
  m.FromMe = fromMe;
  m.Time = 1700000000 + id * 60;
  return m;
}

WhatsAppMessage call(bool incoming, bool video, bool missed, int64_t duration) {
  WhatsAppMessage m = msg(1, "call");
  m.CallIncoming = incoming;
  m.CallVideo = video;
  m.CallMissed = missed;
  m.CallDuration = duration;
  return m;
}

TEST_F(English, MessageLines) {
  WhatsAppMessage welcome = msg(2, "system");
  welcome.SystemEvent = "group_welcome";
  welcome.EventSubject = "Team";
  WhatsAppMessage joined = msg(3, "system");
  joined.SystemEvent = "member_joined";
  joined.EventActor = "Ann";
  WhatsAppMessage otherEvent = msg(4, "system", "kept");
  otherEvent.SystemEvent = "renamed";
  WhatsAppMessage file = msg(5, "file");
  file.MediaPath = "Media/x.pdf";
  struct Case {
    WhatsAppMessage m;
    std::string line;
  } cases[] = {
      {call(false, true, false, 75), "Outgoing · Video call · 1:15"},
      {call(true, false, true, 0), "Incoming · Voice call · Missed"},
      {call(true, false, false, 0), "Incoming · Voice call"},
      {call(false, false, true, 300), "Outgoing · Voice call · Missed"},
      {call(false, false, false, 3725), "Outgoing · Voice call · 1:02:05"},
      {welcome, "Welcome to the group “Team”"},
      {joined, "Ann joined the group"},
      {otherEvent, "kept"},
      {msg(6, "image"), "[Image]"},
      {msg(7, "image", "caption"), "caption"},
      {msg(8, "video"), "[Video]"},
      {msg(9, "audio"), "[Voice]"},
      {msg(10, "live"), "[Live Photo]"},
      {msg(11, "sticker"), "[Sticker]"},
      {file, "[Attachment]"},
      {msg(12, "file"), ""},
      {msg(13, "text"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatWhatsAppLine(c.m), c.line) << c.m.ID << " " << c.m.Kind;

  WhatsAppMessage own = msg(1, "text", "", true);
  own.SenderName = "Someone";
  EXPECT_EQ(whatsAppSenderLabel(own, "Title"), "Me");
  EXPECT_EQ(whatsAppSenderLabel(msg(2, "text"), "Title"), "Title");
  EXPECT_EQ(whatsAppKindLabel("text"), whatsAppKindLabel("anything"));
  EXPECT_NE(whatsAppKindLabel("image"), whatsAppKindLabel("text"));

  ASSERT_TRUE(app::SetUiLanguage("zh-CN"));
  EXPECT_EQ(formatWhatsAppLine(msg(6, "image")), "[图片]");
}

TEST(ChatNames, SafeFileNamesInitialsAndSheetFormats) {
  std::string chinese100, chinese80;
  for (int i = 0; i < 100; i++) chinese100 += "聊";
  for (int i = 0; i < 80; i++) chinese80 += "聊";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b:c", "a_b_c"},          {"  ", "chat"}, {"", "chat"},
      {"<>\"\\|?*", "_______"},    {std::string("x\x01y\x7F", 4), "x_y_"},
      {"a\u0085b", "a_b"},         {chinese100, chinese80},
      {" 15550002222 ", "15550002222"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.out) << c.in;

  EXPECT_EQ(avatarInitial("  anna"), "A");
  EXPECT_EQ(avatarInitial("éva"), "É");
  EXPECT_EQ(avatarInitial(" "), "?");
  EXPECT_EQ(avatarInitial("张三"), "张");

  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {".JPEG", "jpg"}, {"jpg", "jpg"}, {".png", "png"}, {"gif", "gif"}, {".webp", ""}, {"", ""}, {".bmp", ""}})
    EXPECT_EQ(sheetImageExt(in), out) << in;
}

TEST(ChatPage, StyleSheetIsTheChatStyle) {
  // 33 rules, no white space between them.
  EXPECT_EQ(std::count(kWhatsAppPageStyle.begin(), kWhatsAppPageStyle.end(), '}'), 33);
  EXPECT_EQ(kWhatsAppPageStyle.substr(0, 17), "html{height:100%}");
  EXPECT_TRUE(kWhatsAppPageStyle.ends_with(".content:empty{display:none}"));
  EXPECT_EQ(kWhatsAppPageStyle.find("} "), std::string_view::npos);
  EXPECT_EQ(kWhatsAppPageStyle.find('\n'), std::string_view::npos);
  EXPECT_NE(kWhatsAppPageStyle.find(".poster__play::after{content:\"\";position:absolute;left:17px;top:13px;"
                                    "border-style:solid;border-width:9px 0 9px 15px;"
                                    "border-color:transparent transparent transparent #fff}"),
            std::string_view::npos);
}

// A container of files (no database needed for the page): media under Message, avatars under
// Media/Profile.
class ChatPageTest : public English {
 protected:
  void SetUp() override {
    English::SetUp();
    container = t.root() / "container";
    root = container / "Message";
    putFile(root / "Media/p/IMG_1.jpg", sampletree::jpegImage(4, 4, 1));
    putFile(root / "Media/p/cap.jpg", sampletree::jpegImage(4, 4, 2));
    putFile(root / "Media/p/thumb.jpg", sampletree::jpegImage(4, 4, 3));
    putFile(root / "Media/p/clip.mp4", "movie");
    putFile(root / "Media/p/live.jpg", sampletree::jpegImage(4, 4, 4));
    putFile(root / "Media/p/live.mov", "motion");
    putFile(root / "Media/p/voice.opus", "voice");
    putFile(t.root() / "outside.jpg", sampletree::jpegImage(4, 4, 5));
    putFile(container / "Media/Profile/15550002222-1.jpg", sampletree::jpegImage(4, 4, 6));
    putFile(container / "Media/Profile/Photo.jpg", sampletree::jpegImage(4, 4, 7));
    media.emplace(t.root() / "out" / "page");
  }
  std::string render(std::string_view jid, std::string_view title, const std::vector<WhatsAppMessage>& ms) {
    std::string page;
    EXPECT_TRUE(renderWhatsAppHTML(container, jid, title, ms, *media, "2026-01-01 10:00:00", [&](std::string_view p) {
      page.append(p);
      return ok();
    }));
    return page;
  }
  static size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) n++;
    return n;
  }
  fs::path out() const { return t.root() / "out" / "page"; }
  Tree t;
  fs::path container, root;
  std::optional<exporter::ExportMediaFolder> media;
};

TEST_F(ChatPageTest, OneToOneChat) {
  const std::string jid = "15550002222@s.whatsapp.net";
  std::vector<WhatsAppMessage> ms;
  ms.push_back(msg(1, "text", "<b>& \"q\" 'a'"));
  ms.push_back(msg(2, "text", "mine", true));
  WhatsAppMessage image = msg(3, "image");
  image.MediaPath = "Media/p/IMG_1.jpg";
  ms.push_back(image);
  WhatsAppMessage captioned = msg(4, "image", "look");
  captioned.MediaPath = "Media/p/cap.jpg";
  ms.push_back(captioned);
  WhatsAppMessage posterOnly = msg(5, "video");
  posterOnly.MediaPath = "Media/p/missing.mp4";
  posterOnly.ThumbPath = "Media/p/thumb.jpg";
  ms.push_back(posterOnly);
  WhatsAppMessage video = msg(6, "video");
  video.MediaPath = "Media/p/clip.mp4";
  video.ThumbPath = "Media/p/thumb.jpg";
  ms.push_back(video);
  WhatsAppMessage live = msg(7, "live");
  live.MediaPath = "Media/p/live.jpg";
  live.MotionPath = "Media/p/live.mov";
  ms.push_back(live);
  WhatsAppMessage voice = msg(8, "audio");
  voice.MediaPath = "Media/p/voice.opus";
  ms.push_back(voice);
  WhatsAppMessage lostVoice = msg(9, "audio");
  lostVoice.MediaPath = "Media/p/gone.opus";
  ms.push_back(lostVoice);
  for (std::string escape : std::vector<std::string>{"../outside.jpg", "Media/../../outside.jpg", (t.root() / "outside.jpg").string()}) {
    WhatsAppMessage out = msg(10, "image");
    out.MediaPath = escape;
    ms.push_back(out);
  }
  WhatsAppMessage welcome = msg(11, "system");
  welcome.SystemEvent = "group_welcome";
  welcome.EventSubject = "<Team>";
  ms.push_back(welcome);

  std::string page = render(jid, "<b>&'Q\"", ms);
  EXPECT_NE(page.find("<title>&lt;b&gt;&amp;&#39;Q&#34;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>&lt;b&gt;&amp;&#39;Q&#34;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"content\">&lt;b&gt;&amp; &#34;q&#34; &#39;a&#39;</div>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("<style>" + std::string(kWhatsAppPageStyle) + "</style>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"meta\">Exported at: 2026-01-01 10:00:00\u3000Messages: 13</div>"),
            std::string::npos);
  // Header and partner avatars: the partner's picture, copied once.
  EXPECT_EQ(count(page, "src=\"avatars/15550002222-1.jpg\""), 1 + 11u);  // header and every partner message
  EXPECT_NE(page.find("<div class=\"msg me\"><div class=\"msg-time\">2023-11-14 22:15:20</div><div class=\"msg-row\">"
                      "<img class=\"avatar sm\" src=\"avatars/me.jpg\" alt=\"\">"),
            std::string::npos);
  // No sender line outside group chats.
  EXPECT_EQ(page.find("class=\"sender\""), std::string::npos);
  // A picture without caption fills the bubble; with a caption the caption stands above it.
  EXPECT_NE(page.find("<div class=\"bubble media\"><div class=\"content\"></div><img class=\"thumb\" "
                      "src=\"media/IMG_1.jpg\" alt=\"\"></div>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"bubble\"><div class=\"content\">look</div><img class=\"thumb\" "
                      "src=\"media/cap.jpg\""),
            std::string::npos);
  // A missing video: poster, play mark, the placeholder.
  EXPECT_NE(page.find("<div class=\"bubble\"><div class=\"content\">[Video]</div><div class=\"poster\">"
                      "<img class=\"thumb\" src=\"media/thumb.jpg\" alt=\"\"><span class=\"poster__play\"></span></div>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"bubble media\"><div class=\"content\"></div><video class=\"thumb\" controls "
                      "preload=\"metadata\" src=\"media/clip.mp4\" poster=\"media/thumb_1.jpg\"></video>"),
            std::string::npos);
  // The live photo: badge, no text, its clip copied beside the picture.
  EXPECT_NE(page.find("<div class=\"bubble media\"><div class=\"content\"></div><div class=\"poster\"><img "
                      "class=\"thumb\" src=\"media/live.jpg\" alt=\"\"><span class=\"poster__live\">LIVE</span></div>"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(out() / "media/live.mov"));
  EXPECT_NE(page.find("<div class=\"bubble\"><div class=\"content\"></div><audio class=\"audio\" controls "
                      "preload=\"none\" src=\"media/voice.opus\"></audio>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"bubble\"><div class=\"content\">[Voice]</div></div>"), std::string::npos);
  // Paths out of the root: the placeholder alone, nothing copied.
  EXPECT_EQ(count(page, "<div class=\"bubble\"><div class=\"content\">[Image]</div></div>"), 3u);
  EXPECT_FALSE(fs::exists(out() / "media/outside.jpg"));
  EXPECT_NE(page.find("<div class=\"system\"><div class=\"msg-time\">2023-11-14 22:24:20</div><div class=\"pill\">"
                      "Welcome to the group “&lt;Team&gt;”</div></div>"),
            std::string::npos);
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(out()))
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), out()).string());
  EXPECT_EQ(files, (std::set<std::string>{"avatars/15550002222-1.jpg", "avatars/me.jpg", "media/IMG_1.jpg",
                                          "media/cap.jpg", "media/thumb.jpg", "media/thumb_1.jpg", "media/clip.mp4",
                                          "media/live.jpg", "media/live.mov", "media/voice.opus"}));
}

TEST_F(ChatPageTest, GroupChatSendersAndEmptyChat) {
  const std::string group = "120363000000000001@g.us";
  putFile(container / "Media/Profile/15550003333.jpg", sampletree::jpegImage(4, 4, 8));
  std::vector<WhatsAppMessage> ms;
  for (int i = 0; i < 50; i++) {
    WhatsAppMessage m = msg(i, "text", "hi");
    m.SenderJID = "15550003333@s.whatsapp.net";
    m.SenderName = "Bo";
    ms.push_back(m);
  }
  WhatsAppMessage anon = msg(60, "text", "who");
  anon.SenderJID = "15550009999@s.whatsapp.net";
  ms.push_back(anon);
  std::string page = render(group, "Team", ms);
  EXPECT_EQ(count(page, "<div class=\"sender\">Bo</div>"), 50u);
  EXPECT_EQ(count(page, "src=\"avatars/15550003333.jpg\""), 50u);
  // A member without picture or name: the title's initial.
  EXPECT_NE(page.find("<span class=\"avatar sm\">T</span>"), std::string::npos);
  size_t avatars = 0;
  for (const auto& e : fs::directory_iterator(out() / "avatars")) avatars += e.path().filename() != "me.jpg";
  EXPECT_EQ(avatars, 1u);

  exporter::ExportMediaFolder empty(t.root() / "out2" / "page");
  std::string none;
  ASSERT_TRUE(renderWhatsAppHTML(t.root() / "no-container", group, "Team", {}, empty, "now", [&](std::string_view p) {
    none.append(p);
    return ok();
  }));
  EXPECT_NE(none.find("Messages: 0</div><div class=\"messages\">\n</div></div></body></html>\n"), std::string::npos);
  EXPECT_NE(none.find("<span class=\"avatar\">T</span>"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.root() / "out2"));
}

// The walk that feeds the page gives the whole-chat query's messages, and the page streamed from
// it is byte for byte the page of those messages at once.
TEST_F(English, StreamedChatEqualsTheWholeChat) {
  const fs::path& tree = whatsapp::testing::sampleTree();
  for (std::string jid : {"15550002222@s.whatsapp.net", "120363000000000001@g.us"}) {
    auto whole = whatsapp::queryWhatsAppMessages(tree, jid, 0, 0);
    ASSERT_TRUE(whole);
    std::vector<WhatsAppMessage> walked;
    ASSERT_TRUE(whatsapp::forEachWhatsAppMessage(tree, jid, [&](WhatsAppMessage&& m) {
      walked.push_back(std::move(m));
      return ok();
    }));
    EXPECT_EQ(json::encode(walked), json::encode(whole->Messages)) << jid;

    auto container = whatsapp::whatsAppContainerPath(tree);
    ASSERT_TRUE(container);
    fakes::TempDir out;
    std::string a, b;
    exporter::ExportMediaFolder fa(fs::path(out.path()) / "a" / "page"), fb(fs::path(out.path()) / "b" / "page");
    ASSERT_TRUE(renderWhatsAppHTML(container->dir, jid, "T", whole->Messages, fa, "now", [&](std::string_view p) {
      a.append(p);
      return ok();
    }));
    auto source = [&](const MessageVisitor& visit) { return whatsapp::forEachWhatsAppMessage(tree, jid, visit); };
    ASSERT_TRUE(renderWhatsAppHTML(container->dir, jid, "T", walked.size(), source, fb, "now", [&](std::string_view p) {
      b.append(p);
      return ok();
    }));
    EXPECT_EQ(a, b) << jid;
  }
  EXPECT_TRUE(whatsapp::forEachWhatsAppMessage(tree, "  ", [](WhatsAppMessage&&) -> Status {
    ADD_FAILURE() << "a blank chat visits nothing";
    return ok();
  }));
}

class FakeDialogs : public exporter::ExportDialogs {
 public:
  std::optional<std::string> answer;
  int asked = 0;
  Result<std::optional<std::string>> saveFile(const platform::DialogOptions&) override {
    asked++;
    return answer;
  }
};

// The door by format word, on a small chat database.
class ChatExportTest : public English {
 protected:
  void SetUp() override {
    English::SetUp();
    exporter::setExportDialogs(&fake);
    t.chat(R"(
INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID, ZPARTNERNAME, ZSESSIONTYPE) VALUES (1, '15550002222@s.whatsapp.net', ' Anna ', 0);
INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH) VALUES (1, 'Media/a/42.jpg'), (2, 'Media/a/s.webp');
INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZTEXT, ZMEDIAITEM) VALUES
  (40, 1, 0, 100, 0, 'hello', NULL), (41, 1, 1, 200, 0, 'hi', NULL), (42, 1, 0, 300, 1, NULL, 1),
  (43, 1, 0, 400, 15, NULL, 2);
)");
    root = t.container() / "Message";
    putFile(root / "Media/a/42.jpg", sampletree::jpegImage(8, 8, 1));
    putFile(root / "Media/a/s.webp", sampletree::whatsapp::webpImage());
    putFile(t.container() / "Media/Profile/15550002222.jpg", sampletree::jpegImage(4, 4, 2));
  }
  void TearDown() override { exporter::setExportDialogs(nullptr); }
  app::ResultEnvelope run(const std::string& jid, const std::string& format, const std::string& file = "") {
    fake.answer = file.empty() ? std::nullopt : std::optional<std::string>((t.root() / "out" / file).string());
    return exportUnbackWhatsAppMessages(t.root(), jid, format);
  }
  FakeDialogs fake;
  Tree t;
  fs::path root;
  const std::string jid = "15550002222@s.whatsapp.net";
};

TEST_F(ChatExportTest, FormatsFailuresAndCancel) {
  ASSERT_TRUE(ensureDir(t.root() / "out"));
  EXPECT_EQ(whatsAppChatTitle(t.root(), jid), "Anna");
  EXPECT_EQ(whatsAppChatTitle(t.root(), "nobody@s.whatsapp.net"), "nobody");
  EXPECT_EQ(whatsAppChatTitle(t.root(), "bare"), "bare");

  for (std::string bad : {"xlsx", "pdf", ""}) {
    auto r = run(jid, bad, "x.out");
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.data, "Exporting this data type is not supported.");
    EXPECT_EQ(r.error, "Exporting this data type is not supported.");
  }
  auto blank = run("  ", "html", "x.html");
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.data, app::Localize("export_whatsapp_no_chat"));
  EXPECT_EQ(fake.asked, 0);

  auto cancelled = run(jid, "html");
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_TRUE(cancelled.data.is_null());
  EXPECT_EQ(fake.asked, 1);

  Tree empty;
  fake.answer = (t.root() / "out/none.html").string();
  auto none = exportUnbackWhatsAppMessages(empty.root(), jid, "html");
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.data.is_null());
  EXPECT_EQ(fake.asked, 1);
  EXPECT_TRUE(fs::is_empty(t.root() / "out"));

  auto table = run(jid, " CSV ", "chat.csv");
  ASSERT_EQ(table.status, 0) << table.dump();
  auto csv = exporter::testing::readIndependently("csv", table.data.get<std::string>());
  if (csv) {
    ASSERT_EQ(csv->size(), 5u);
    EXPECT_EQ((*csv)[0], Json::parse(R"(["Time","Direction","Type","Sender","Content","Attachment"])"));
    EXPECT_EQ((*csv)[1][4], "hello");
    EXPECT_EQ((*csv)[2][3], "Me");
    EXPECT_EQ((*csv)[3][4], "[Image]");
    EXPECT_EQ((*csv)[3][5], "media/42.jpg");
    for (const auto& row : *csv) EXPECT_EQ(row.size(), 6u);
  }
  EXPECT_TRUE(fs::exists(t.root() / "out/chat/media/42.jpg"));

  // A write that fails leaves nothing under the chosen name.
  fake.answer = (t.root() / "missing-folder/chat.html").string();
  auto failed = exportUnbackWhatsAppMessages(t.root(), jid, "html");
  EXPECT_EQ(failed.status, 1);
  EXPECT_FALSE(fs::exists(t.root() / "missing-folder/chat.html"));
}

// A chat that cannot be read is reported before the user is asked for a file, as with the other
// formats: nothing is chosen, nothing written.
TEST_F(ChatExportTest, AnUnreadableChatFailsBeforeTheDialog) {
  const fs::path db = t.container() / "ChatStorage.sqlite";
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"no message table", [&] { runSQL(db, "DROP TABLE ZWAMESSAGE;"); }},
      {"not a database", [&] { putFile(db, std::string(4096, 'x')); }},
  };
  ASSERT_TRUE(ensureDir(t.root() / "out"));
  for (const auto& c : cases) {
    c.spoil();
    fake.asked = 0;
    auto r = run(jid, "html", "chat.html");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(fake.asked, 0) << c.name;
    EXPECT_TRUE(fs::is_empty(t.root() / "out")) << c.name;
  }
}

// The saved page, written in one walk with its head last, is the page of the whole chat at once:
// only the export time differs, and the folder holds nothing but the page and its media.
TEST_F(ChatExportTest, SavedPageIsThePageOfTheWholeChat) {
  auto page = whatsapp::queryWhatsAppMessages(t.root(), jid, 0, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Messages.size(), 4u);
  std::string whole;
  exporter::ExportMediaFolder folder(t.root() / "whole" / "chat");
  ASSERT_TRUE(renderWhatsAppHTML(t.container(), jid, "Anna", page->Messages, folder, "@@", [&](std::string_view p) {
    whole.append(p);
    return ok();
  }));
  ASSERT_TRUE(ensureDir(t.root() / "out"));
  auto r = run(jid, "html", "chat.html");
  ASSERT_EQ(r.status, 0) << r.error;
  auto saved = readFile(t.root() / "out/chat.html", 1 << 20);
  ASSERT_TRUE(saved);
  const std::string text(saved->begin(), saved->end());
  const size_t at = whole.find("@@");
  ASSERT_NE(at, std::string::npos);
  const size_t stamp = std::string_view("2026-01-01 10:00:00").size();
  ASSERT_EQ(text.size(), whole.size() - 2 + stamp);
  EXPECT_EQ(text.substr(0, at), whole.substr(0, at));
  EXPECT_TRUE(std::regex_match(text.substr(at, stamp), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(text.substr(at + stamp), whole.substr(at + 2));
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(t.root() / "out")) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"chat", "chat.html"}));
}

TEST_F(ChatExportTest, WorkbookReadBackByOpenpyxl) {
  ASSERT_TRUE(ensureDir(t.root() / "out"));
  auto r = run(jid, " Excel ", "chat.xlsx");
  ASSERT_EQ(r.status, 0) << r.dump();
  const fs::path folder = t.root() / "out/chat";
  EXPECT_TRUE(fs::exists(folder / "media/42.jpg"));
  EXPECT_TRUE(fs::exists(folder / "media/43.webp"));
  EXPECT_TRUE(fs::exists(folder / "avatars/15550002222.jpg"));
  auto x = exporter::testing::readIndependently("xlsx", r.data.get<std::string>());
  if (!x) GTEST_SKIP() << "no Debian python";
  const Json& sheet = (*x)["sheets"][0];
  EXPECT_EQ(sheet["name"], "Anna");
  const Json& rows = sheet["rows"];
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], Json::parse(R"(["Time","Direction","Type","Sender","Avatar","Avatar Image","Content",
    "Media Attachment","Media Image","Message ID"])"));
  EXPECT_EQ(rows[1][4], "avatars/15550002222.jpg");
  EXPECT_EQ(rows[2][3], "Me");
  EXPECT_EQ(rows[3][6], "");  // the picture stands for the placeholder
  EXPECT_EQ(rows[3][7], "media/42.jpg");
  EXPECT_EQ(rows[3][9], "42");
  EXPECT_EQ(rows[4][6], "[Sticker]");  // WebP: saved, listed, not placed
  EXPECT_EQ(rows[4][7], "media/43.webp");
  for (size_t i = 1; i < rows.size(); i++) {
    const Json& row = rows[i];
    EXPECT_TRUE(row[4] == "" || fs::exists(folder / row[4].get<std::string>()));
    EXPECT_TRUE(row[7] == "" || fs::exists(folder / row[7].get<std::string>()));
  }
  // Drawings give 0-based (col, row): the partner's avatar in F of rows 2, 4, 5; the picture in I4.
  std::set<std::pair<int, int>> anchors;
  for (const auto& [name, list] : (*x)["drawings"].items())
    for (const auto& a : list) anchors.insert({a[0].get<int>(), a[1].get<int>()});
  EXPECT_EQ(anchors, (std::set<std::pair<int, int>>{{5, 1}, {5, 3}, {5, 4}, {8, 3}}));
  EXPECT_EQ(sheet["heights"], Json::parse(R"({"2":84.0,"4":84.0,"5":84.0})"));
}

}  // namespace
}  // namespace tovrax::extractors::chatexport
