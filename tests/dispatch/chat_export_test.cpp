// Chat export documents (JSON and the SQL script) and the chat table rows with their media copies.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/catalogue.h"
#include "base/files.h"
#include "export/chat_export.h"
#include "export/dialogs.h"
#include "tests/dispatch/fake_dialogs.h"
#include "export/independent.h"
#include "extractors/wechat/chat_export.h"
#include "extractors/whatsapp/chat_export.h"
#include "tests/fakes/device/temp_dir.h"

namespace tovrax::exporter {
namespace {

namespace fs = std::filesystem;
using extractors::wechat::WeChatMessage;
using fakes::TempDir;

using Dialogs = dispatch::testing::FakeDialogs;

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(writeFileAtomic(p, text));
}

class ChatExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    setExportDialogs(&dialogs);
    root = fs::path(account.path());
  }
  void TearDown() override { setExportDialogs(nullptr); }
  ChatExportMessage msg(int64_t id) {
    ChatExportMessage m;
    m.id = id;
    m.timestamp = 1700000000 + id;
    m.content = "m" + std::to_string(id);
    return m;
  }
  Dialogs dialogs;
  TempDir account, out;
  fs::path root;
};

TEST_F(ChatExport, ScriptBatchesOf200AndLoadsInSQLite) {
  std::vector<ChatExportMessage> ms;
  for (int i = 1; i <= 201; i++) ms.push_back(msg(i));
  ms[0].content = "it's <b> & \"quoted\"";
  ms[0].fromMe = true;
  auto doc = newChatExportDocument(kWeChatAppKey, "", "wxid_a", "Ann\nB", std::move(ms));
  std::string sql = writeChatSQL(doc);
  size_t inserts = 0;
  for (size_t p = sql.find("INSERT INTO"); p != std::string::npos; p = sql.find("INSERT INTO", p + 1)) inserts++;
  EXPECT_EQ(inserts, 2u);
  EXPECT_NE(sql.find("Ann B / wxid_a"), std::string::npos);  // comment lines hold no line break
  dialogs.answer = out / "chat.sql";
  auto e = exportChatFile("sql", "Ann", root, doc);
  ASSERT_EQ(e.status, 0) << e.error;
  auto db = testing::readIndependently("sql", out / "chat.sql");
  if (!db) return;
  const Json& t = (*db)[std::string(kChatTable)];
  ASSERT_EQ(t["rows"].size(), 201u);
  EXPECT_EQ(t["rows"][0][1], "");  // an empty account is the empty text, not NULL
  EXPECT_EQ(t["rows"][0][6], 1);
  EXPECT_EQ(t["rows"][0][11], "it's <b> & \"quoted\"");
  EXPECT_TRUE(t["rows"][0][12].is_null());
}

TEST_F(ChatExport, EmptyChatHasTheTableOnly) {
  auto doc = newChatExportDocument(kWeChatAppKey, "acc", "c", "t", {});
  std::string sql = writeChatSQL(doc);
  EXPECT_NE(sql.find("CREATE TABLE"), std::string::npos);
  EXPECT_EQ(sql.find("INSERT"), std::string::npos);
}

TEST_F(ChatExport, JsonKeepsMarkupAndLeavesEmptyMembersOut) {
  auto m = msg(7);
  m.content = "<a> & b";
  m.voiceSource = "voice/none.silk";
  auto doc = newChatExportDocument(kWeChatAppKey, "", "c", "t", {m});
  dialogs.answer = out / "chat";
  // Any key but "sql" writes JSON with the JSON dialog.
  auto e = exportChatFile("csv", "t", root, doc);
  ASSERT_EQ(e.status, 0) << e.error;
  EXPECT_EQ(dialogs.last.title, "Export JSON");
  EXPECT_EQ(dialogs.last.filters.at(0).pattern, "*.json");
  EXPECT_EQ(e.data, out / "chat.json");
  std::string text = *readTextFile(out / "chat.json", 1 << 20);
  EXPECT_NE(text.find("\"<a> & b\""), std::string::npos);
  auto doc2 = testing::readIndependently("json", out / "chat.json");
  if (!doc2) return;
  EXPECT_FALSE(doc2->contains("account"));
  EXPECT_EQ((*doc2)["messageCount"], 1);
  const Json& j = (*doc2)["messages"][0];
  for (auto gone : {"senderId", "mediaPath", "videoPath", "motionPath", "voiceSource"}) EXPECT_FALSE(j.contains(gone)) << gone;
  EXPECT_FALSE(fs::exists(out / "chat"));  // nothing copied, no folder
}

TEST_F(ChatExport, TheVoiceSourceDecidesTheMediaPath) {
  put(root / "img/1.jpg", "jpeg");
  put(root / "voice/1.silk", "silk");
  auto converted = [](ExportMediaFolder* f, const fs::path&, std::string_view src) -> Result<std::string> {
    return f->Save("media", fs::path(src).stem().string() + ".wav", asBytes("RIFF"));
  };
  WeChatMessage both, voiceOnly;
  both.id = 1, both.mediaPath = "img/1.jpg", both.voicePath = "voice/1.silk";
  voiceOnly.id = 2, voiceOnly.voicePath = "voice/1.silk";
  auto doc = extractors::wechat::buildWeChatChatExport("acc", "c", "t", {both, voiceOnly});
  EXPECT_EQ(doc.messages[1].mediaPath, "voice/1.silk");
  dialogs.answer = out / "c.json";
  ASSERT_EQ(exportChatFile("json", "c", root, doc, converted).status, 0);
  auto j = testing::readIndependently("json", out / "c.json");
  if (!j) return;
  EXPECT_EQ((*j)["account"], "acc");
  EXPECT_EQ((*j)["messages"][0]["mediaPath"], "media/1.wav");
  EXPECT_EQ((*j)["messages"][1]["mediaPath"], "media/1_1.wav");
  EXPECT_FALSE(fs::exists(out / "c/media/1.jpg"));
}

TEST_F(ChatExport, MediaOnlyFromBelowTheRoot) {
  TempDir dir;
  ExportMediaFolder folder(fs::path(dir.path()) / "x");
  put(root / "img/1.jpg", "a");
  put(root / "video/1.mp4", "b");
  put(fs::path(account.path()).parent_path() / "outside.jpg", "c");
  struct Case {
    std::vector<std::string> paths;
    std::string cell;
  } cases[] = {
      {{"img/1.jpg", "video/1.mp4"}, "media/1.jpg\nmedia/1.mp4"},
      {{"img/1.jpg"}, "media/1_1.jpg"},  // the name is taken within the export
      {{"../outside.jpg", "/etc/hosts", "img/../../outside.jpg", "", ".", "img/missing.jpg"}, ""},
      {{"img/./../img//1.jpg"}, "media/1_2.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(copyChatMedia(&folder, root, c.paths), c.cell);
  EXPECT_FALSE(fs::exists(folder.root() / "media/outside.jpg"));
  EXPECT_EQ(copyChatMedia(nullptr, root, {"img/1.jpg"}), "");
}

TEST_F(ChatExport, SheetRowsNameSenderDirectionAndMedia) {
  put(root / "img/1.jpg", "a");
  put(root / "video/1.mp4", "b");
  put(root / "voice/2.silk", "v");
  WeChatMessage own, received, voice;
  own.isFromMe = true, own.createTime = 0, own.typeLabel = "Text", own.content = "hi";
  received.createTime = 1700000000, received.mediaPath = "img/1.jpg", received.videoPath = "video/1.mp4";
  voice.senderUsername = "wxid_b", voice.voicePath = "voice/2.silk";
  TempDir dir;
  ExportMediaFolder folder(fs::path(dir.path()) / "x");
  auto s = extractors::wechat::buildChatSheetRows(root, "Ann", {own, received, voice}, &folder);
  EXPECT_EQ(s.header, (std::vector<std::string>{"Time", "Direction", "Type", "Sender", "Content", "Media Attachment"}));
  ASSERT_EQ(s.rows.size(), 3u);
  EXPECT_EQ(s.rows[0], (std::vector<std::string>{"", "Sent", "Text", "Me", "hi", ""}));
  EXPECT_EQ(s.rows[1][1], "Received");
  EXPECT_EQ(s.rows[1][3], "Ann");
  EXPECT_EQ(s.rows[1][5], "media/1.jpg\nmedia/1.mp4");
  EXPECT_EQ(s.rows[2][3], "wxid_b");
  EXPECT_EQ(s.rows[2][5], "media/2.silk");
  // Without a folder nothing is copied and no folder appears.
  auto none = extractors::wechat::buildChatSheetRows(root, "Ann", {received}, nullptr);
  EXPECT_EQ(none.rows[0][5], "");
}

TEST_F(ChatExport, WhatsAppMessagesTakeTheAppsLabelsAndNoVideoOrVoice) {
  extractors::whatsapp::WhatsAppMessage own, theirs;
  own.ID = 1, own.FromMe = true, own.Time = 5, own.Kind = "image", own.MediaPath = "Media/a.jpg", own.MotionPath = "Media/a.mov";
  theirs.ID = 2, theirs.SenderJID = "49@s.whatsapp.net", theirs.Kind = "call";
  extractors::whatsapp::WhatsAppExportLabels labels{
      .direction = [](bool me) { return std::string(me ? "out" : "in"); },
      .kind = [](std::string_view k) { return "kind:" + std::string(k); },
      .sender = [](const auto& m, std::string_view fallback) { return m.FromMe ? std::string("Me") : std::string(fallback); },
      .line = [](const auto& m) { return "line " + std::to_string(m.ID); }};
  auto doc = extractors::whatsapp::buildWhatsAppChatExport("+49", "49@s.whatsapp.net", "Bo", {own, theirs}, labels);
  EXPECT_EQ(doc.app, kWhatsAppAppKey);
  EXPECT_EQ(doc.messageCount, 2);
  const auto& a = doc.messages[0];
  EXPECT_EQ((std::vector<std::string>{a.direction, a.type, a.sender, a.content, a.mediaPath, a.motionPath, a.videoPath, a.voiceSource}),
            (std::vector<std::string>{"out", "kind:image", "Me", "line 1", "Media/a.jpg", "Media/a.mov", "", ""}));
  EXPECT_EQ(doc.messages[1].sender, "Bo");
  EXPECT_EQ(doc.messages[1].senderId, "49@s.whatsapp.net");
}

}  // namespace
}  // namespace tovrax::exporter
