// The messages page export through a scripted save dialog, and the attachment helpers the
// exports share: names of copies, the copies, the cell lines.
#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "base/json.h"
#include "export/dialogs.h"
#include "export/labels.h"
#include "extractors/message_attachments.h"
#include "extractors/messages_html.h"
#include "tests/extractors/messages_fixture.h"

namespace tovrax::extractors {
namespace {

namespace fs = std::filesystem;
using testing::SmsTree;

class FakeDialogs : public exporter::ExportDialogs {
 public:
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  int opened = 0;
  platform::DialogOptions last;
  Result<std::optional<std::string>> saveFile(const platform::DialogOptions& o) override {
    opened++;
    last = o;
    return answer;
  }
};

std::string slurp(const fs::path& p) {
  auto t = readTextFile(p, 1 << 24);
  return t ? *t : std::string();
}

class HtmlExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
    exporter::setExportDialogs(&fake);
    jpg = sampletree::jpegImage(8, 8, 1);
    heic = sampletree::heicImage(16, 16, 2);
    t.file("Library/SMS/Attachments/a/IMG.JPG", jpg);
    if (!heic.empty()) t.file("Library/SMS/Attachments/b/IMG_1.HEIC", heic);
    t.database(testing::smsSchema(),
               "INSERT INTO attachment (ROWID, guid, filename, mime_type) VALUES"
               " (1, 'a1', '~/Library/SMS/Attachments/a/IMG.JPG', 'image/jpeg'),"
               " (2, 'a2', '~/Library/SMS/Attachments/b/IMG_1.HEIC', 'image/heic'),"
               " (3, 'a3', '~/Library/SMS/Attachments/c/gone.pdf', 'application/pdf');");
  }
  void TearDown() override { exporter::setExportDialogs(nullptr); }
  app::ResultEnvelope run(const std::string& items) { return MessagesReader().ExportUnbackSMSHtml(t.root().string(), items); }

  SmsTree t;
  fakes::TempDir out;
  FakeDialogs fake;
  Bytes jpg, heic;
};

TEST_F(HtmlExport, RefusalsBeforeTheDialogAndCancel) {
  for (const char* items : {"[]", "not json", "{\"ID\":1}"}) {
    auto env = run(items);
    EXPECT_EQ(env.status, 1) << items;
  }
  EXPECT_EQ(run("[]").data, "Nothing to export");
  EXPECT_EQ(fake.opened, 0);

  fake.answer = std::optional<std::string>();
  auto env = run(R"([{"ID":1,"Peer":"a","Date":1,"Text":"x","Attachments":[{"ID":1,"Filename":"IMG.JPG"}]}])");
  EXPECT_EQ(env.toJson().dump(), R"({"Status":0,"Data":null,"Error":""})");
  EXPECT_EQ(fake.opened, 1);
  EXPECT_EQ(fake.last.title, "Export Messages");
  ASSERT_EQ(fake.last.filters.size(), 1u);
  EXPECT_EQ(fake.last.filters[0].pattern, "*.html");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(HtmlExport, ConversationsNewestFirstWithBubblesAndMedia) {
  fs::path page = fs::path(out.path()) / "chat.html";
  fake.answer = std::optional<std::string>(page.string());
  // Only the members the page uses; member names in any case.
  std::string items = R"([
    {"ID":1,"Peer":"A","Date":10,"Text":"first of A","IsFromMe":false},
    {"ID":2,"Peer":"B","Date":30,"Text":"x < y & \"z\"","IsFromMe":true},
    {"ID":3,"Peer":"A","Date":20,"Text":"","Attachments":[{"ID":1,"Filename":"IMG.JPG","MimeType":"image/jpeg"}]},
    {"ID":4,"peer":"","date":5,"text":"who is this"},
    {"ID":5,"Peer":"A","Date":10,"Text":"second at 10"},
    {"ID":6,"Peer":"C","Date":1,"Text":"","Attachments":[{"ID":3,"Filename":""}]},
    {"ID":7,"Peer":"C","Date":2,"Text":""},
    {"ID":8,"Peer":"D","Date":1,"Text":"","Attachments":[{"ID":2,"Filename":"IMG_1.HEIC","MimeType":"image/heic"},{"ID":1,"Filename":"IMG.JPG"}]}
  ])";
  auto env = run(items);
  ASSERT_EQ(env.status, 0) << env.toJson().dump();
  EXPECT_EQ(env.data, page.string());
  std::string html = slurp(page);

  // B (30), then A (20) with its messages 10, 10 (input order kept), 20; then C and D (both
  // latest 2 and 1), then the unknown number (5) before them by date.
  size_t b = html.find(">B<"), a = html.find(">A<"), unknown = html.find("Unknown number");
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(b, a);
  EXPECT_LT(a, unknown);
  EXPECT_LT(html.find("first of A"), html.find("second at 10"));
  EXPECT_LT(html.find("second at 10"), html.find("media/IMG.JPG"));
  EXPECT_LT(unknown, html.find(">C<"));
  EXPECT_NE(html.find("3 messages"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Export Messages</title>"), std::string::npos);

  EXPECT_NE(html.find("x &lt; y &amp; &#34;z&#34;"), std::string::npos);
  EXPECT_EQ(html.find("x < y"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"message out\">"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"message in\">"), std::string::npos);
  // A picture alone: the media bubble with the picture linked to its copy.
  EXPECT_NE(html.find(R"(<div class="bubble media"><a href="media/IMG.JPG"><img src="media/IMG.JPG" alt="IMG.JPG"></a>)"),
            std::string::npos);
  // A file that is not in the tree, unnamed: the text form with the placeholder.
  EXPECT_NE(html.find("Attachment: Unnamed file</div>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"bubble\">-</div>"), std::string::npos);

  fs::path media = fs::path(out.path()) / "chat" / "media";
  EXPECT_EQ(Bytes(toBytes(slurp(media / "IMG.JPG"))), jpg);
  if (!heic.empty()) {
    EXPECT_TRUE(fs::exists(media / "IMG_1.HEIC"));
    std::string png = slurp(media / "IMG_1.HEIC.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_NE(html.find(R"(<a href="media/IMG_1.HEIC"><img src="media/IMG_1.HEIC.png" alt="IMG_1.HEIC"></a>)"),
              std::string::npos);
  }
  // The picture shared by two messages is copied once.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(media)) files++;
  EXPECT_EQ(files, heic.empty() ? 1u : 3u);
}

TEST_F(HtmlExport, NoFolderWhenNothingWasCopied) {
  fs::path page = fs::path(out.path()) / "plain.html";
  fake.answer = std::optional<std::string>(page.string());
  auto env = run(R"([{"ID":1,"Peer":"A","Date":1,"Text":"","Attachments":[{"ID":3,"Filename":"gone.pdf"},{"ID":42}]}])");
  ASSERT_EQ(env.status, 0);
  EXPECT_TRUE(fs::exists(page));
  EXPECT_FALSE(fs::exists(fs::path(out.path()) / "plain"));
  EXPECT_NE(slurp(page).find("Attachment: gone.pdf</div>"), std::string::npos);
  EXPECT_EQ((fs::status(page).permissions() & fs::perms::all), fs::perms(0644));
}

TEST_F(HtmlExport, SharedAttachmentHelpers) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  std::string pngPath = t.file("Library/SMS/Attachments/d/IMG_1.JPG", png);
  std::string jpgAsHeic = t.file("Library/SMS/Attachments/d/photo.heic", jpg);
  std::string noExt = t.file("Library/SMS/Attachments/d/blob", toBytes("??"));
  struct Case {
    int64_t id;
    std::string stored, mapped, type, want;
  } cases[] = {
      {1, "~/x/IMG_1.JPG", pngPath, "", "IMG_1.JPG"},            // already a picture's extension
      {2, "~/x/photo.heic", jpgAsHeic, "image/heic", "photo.jpg"},  // a JPEG stored as .heic
      {3, "~/x/", noExt, "", "attachment_3.bin"},
      {4, "~/x/.", jpgAsHeic, "", "attachment_4.jpg"},     // made from the ID, then given its content's extension
      {5, "~/x/IMG_1.HEIC", heic.empty() ? noExt : t.file("Library/SMS/Attachments/d/IMG_1.HEIC", heic), "image/heic",
       "IMG_1.HEIC"},
      {6, "~/x/.heic", jpgAsHeic, "", "attachment_6.jpg"},
      {7, "~/x/a:b?.txt", noExt, "text/plain", "a_b_.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentExportName(t.root(), c.id, c.stored, c.mapped, c.type), c.want) << c.stored;

  std::vector<MessageAttachment> list = {{.id = 1, .filename = "IMG.JPG", .isImage = true},
                                         {.id = 2, .filename = "", .isImage = true},
                                         {.id = 3, .filename = " doc.pdf "}};
  EXPECT_EQ(joinLabeledLines(list, {{1, " media/IMG.JPG "}}), "Image: media/IMG.JPG\nImage\nAttachment: doc.pdf");

  auto paths = messageAttachmentPaths(t.root(), {1, 3, 1, 99});
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[1].name, "IMG.JPG");
  EXPECT_TRUE(messageAttachmentPaths(fs::path(out.path()), {1}).empty());

  BackupMessage m;
  m.attachments = {{.id = 1}, {.id = 3}, {.id = 1}};
  fs::path exportFile = fs::path(out.path()) / "sheet.xlsx";
  auto copied = copyMessageAttachments(t.root(), exportFile.string(), {m, m});
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, (std::map<int64_t, std::string>{{1, "media/IMG.JPG"}}));
  EXPECT_TRUE(fs::exists(fs::path(out.path()) / "sheet/media/IMG.JPG"));
  BackupMessage none;
  none.attachments = {{.id = 3}};
  auto nothing = copyMessageAttachments(t.root(), (fs::path(out.path()) / "other.csv").string(), {none});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(fs::exists(fs::path(out.path()) / "other"));
}

TEST(ExportLabels, DurationsAndYesNo) {
  struct Case {
    int64_t s;
    const char* want;
  } cases[] = {{-5, "0:00"}, {0, "0:00"}, {75, "1:15"}, {3599, "59:59"}, {3600, "1:00:00"}, {90061, "25:01:01"}};
  for (const auto& c : cases) EXPECT_EQ(exporter::formatDuration(c.s), c.want) << c.s;
  ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
  EXPECT_EQ(exporter::yesNoLabel(true), "Yes");
  EXPECT_EQ(exporter::yesNoLabel(false), "No");
}

}  // namespace
}  // namespace tovrax::extractors
