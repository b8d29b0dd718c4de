// The WeChat chat page against records made here: avatars and pictures saved once each with one
// running number, group senders, media bubbles and media paths that leave the account.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/catalogue.h"
#include "export/dataurl.h"
#include "extractors/chat_export/wechat_export.h"
#include "tests/extractors/whatsapp_fixture.h"

namespace tovrax::extractors::chatexport {
namespace {

using whatsapp::testing::putFile;

// Counts matches that do not overlap, moving on by the length of part each time. The part must not
// be empty, or the search would stay in one place.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) n++;
  return n;
}

class WeChatPage : public ::testing::Test {
 protected:
  // Language and time zone are fixed because the page holds labels and times that would otherwise
  // depend on the machine. The folder is made before media, which is built on it.
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    account = fs::path(dir.path()) / "acc";
    putFile(account / "Video/v/1.mp4", "movie");
    // A real file just outside the account, so a path that escapes would find something to copy.
    putFile(fs::path(dir.path()) / "secret.mp4", "outside");
    folder.emplace(fs::path(dir.path()) / "out" / "page");
    media.emplace(account, *folder);
  }
  static std::string url(uint32_t seed) { return exporter::bytesToDataURL(sampletree::jpegImage(4, 4, seed)); }
  // The id is added to the base time, so messages with rising ids also rise in time: id 1 falls
  // one second after 1700000000.
  WeChatMessage message(int64_t id, int64_t type, std::string content, bool mine = false) {
    WeChatMessage m;
    m.id = id;
    m.type = type;
    m.content = std::move(content);
    m.isFromMe = mine;
    m.createTime = 1700000000 + id;
    m.typeLabel = type == 3 ? "Image" : type == 43 ? "Video" : "Text";
    return m;
  }
  // Saves the two avatars first, which uses up numbers 1 and 2 and gives peer1.jpg and me2.jpg.
  // The first new picture in a message therefore gets number 3. The messages are taken by value
  // because the source moves them out.
  std::string render(std::string_view user, std::string_view title, std::vector<WeChatMessage> ms) {
    auto peer = media->savePicture(url(1), "avatars", "peer");
    auto own = media->savePicture(url(2), "avatars", "me");
    EXPECT_TRUE(peer && own);
    std::string page;
    // Hands over the messages one at a time, as the renderer asks for a source and not a list. TRY
    // ends the loop at the first error from the visitor.
    auto source = [&](const WeChatMessageVisitor& visit) -> Status {
      for (auto& m : ms) TRY(visit(std::move(m)));
      return ok();
    };
    EXPECT_TRUE(renderWeChatHTML(account, title, user, *peer, *own, ms.size(), source, *media, "2026-01-01 10:00:00",
                                 [&](std::string_view p) {
                                   page.append(p);
                                   return ok();
                                 }));
    return page;
  }
  // Declared first and so destroyed last, after the folder and media objects that work inside it.
  fakes::TempDir dir;
  fs::path account;
  std::optional<exporter::ExportMediaFolder> folder;
  std::optional<WeChatPageMedia> media;
};

// The picture of message 3 becomes media3.jpg and the video's poster media4.jpg. The video file
// keeps its own name, 1.mp4, and takes no number. A message without its picture falls back to its
// text.
TEST_F(WeChatPage, OneToOneChat) {
  std::vector<WeChatMessage> ms;
  ms.push_back(message(1, 1, "<b>& \"q\""));
  ms.push_back(message(2, 1, "mine", true));
  WeChatMessage image = message(3, 3, "[Image]");
  image.mediaDataURL = url(3);
  ms.push_back(image);
  ms.push_back(message(4, 3, "[Image]"));  // its picture is missing
  WeChatMessage video = message(5, 43, "[Video]");
  video.videoPath = "Video/v/1.mp4";
  video.mediaDataURL = url(4);
  ms.push_back(video);
  // Three ways out of the account: directly upwards, an absolute path, and upwards after a folder
  // that exists.
  for (std::string out : {"../secret.mp4", "/etc/passwd", "Video/../../secret.mp4"}) {
    WeChatMessage escape = message(6, 43, "[Video]");
    escape.videoPath = out;
    ms.push_back(escape);
  }
  std::string page = render("wxid_peer", "<b>&'T", ms);
  EXPECT_NE(page.find("<title>&lt;b&gt;&amp;&#39;T</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"content\">&lt;b&gt;&amp; &#34;q&#34;</div>"), std::string::npos);
  EXPECT_NE(page.find("<img class=\"avatar\" src=\"avatars/peer1.jpg\""), std::string::npos);
  EXPECT_NE(page.find("<img class=\"avatar sm\" src=\"avatars/me2.jpg\""), std::string::npos);
  EXPECT_NE(page.find("<div class=\"bubble media\"><div class=\"content\"></div><img class=\"thumb\" "
                      "src=\"media/media3.jpg\""),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"bubble\"><div class=\"content\">[Image]</div></div>"), std::string::npos);
  EXPECT_NE(page.find("<video class=\"thumb\" controls preload=\"metadata\" poster=\"media/media4.jpg\" "
                      "src=\"media/1.mp4\"></video>"),
            std::string::npos);
  // The three escaping videos show as plain text. The good one has a video element instead and is
  // not counted.
  EXPECT_EQ(count(page, "<div class=\"bubble\"><div class=\"content\">[Video]</div></div>"), 3u);
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "out/page/media/secret.mp4"));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "out/page/media/passwd"));
}

// Fifty messages carry the same avatar data, which must be written once and referred to fifty
// times. It is number 3, after the two avatars saved by render.
TEST_F(WeChatPage, GroupSendersShareOneAvatarFile) {
  std::vector<WeChatMessage> ms;
  const std::string avatar = url(9);
  for (int i = 0; i < 50; i++) {
    WeChatMessage m = message(i, 1, "hi");
    m.senderUsername = "wxid_member";
    m.senderName = "Member";
    m.senderAvatarDataURL = avatar;
    ms.push_back(m);
  }
  // Without a name or an avatar the sender is drawn as a question mark.
  WeChatMessage nobody = message(60, 1, "who");
  ms.push_back(nobody);
  // The user name ending in @chatroom is what makes this a group, where the page shows senders.
  std::string page = render("123@chatroom", "Room", ms);
  EXPECT_EQ(count(page, "src=\"avatars/sender3.jpg\""), 50u);
  EXPECT_EQ(count(page, "<div class=\"sender\">Member</div>"), 50u);
  EXPECT_NE(page.find("<span class=\"avatar sm\">?</span>"), std::string::npos);
  size_t senders = 0;
  for (const auto& e : fs::directory_iterator(fs::path(dir.path()) / "out/page/avatars"))
    senders += e.path().filename().string().starts_with("sender");
  // Looks at the disk as well, since fifty equal links would not show extra files lying unused.
  EXPECT_EQ(senders, 1u);
}

}  // namespace
}  // namespace tovrax::extractors::chatexport
