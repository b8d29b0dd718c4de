/*
 * Turns notes into HTML at two levels and checks the result. NotePage tests build segments in
 * memory and compare the rendered markup, while NotesExport tests run the export against a sample
 * phone tree written once for the suite. The export asks a fake dialog for its target, writes the
 * page and its media there, and the test reads both back from an output folder of its own. One
 * test also opens the exported page in Chromium where that is installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "app/catalogue.h"
#include "base/files.h"
#include "base/json.h"
#include "export/dialogs.h"
#include "export/media_folder.h"
#include "extractors/notes.h"
#include "tables/tables.h"
#include "tests/fakes/sampletree/notestore.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::extractors {
namespace {

namespace fs = std::filesystem;

// Leaving checked at -1 describes a paragraph without a checkbox state, as the decoder reports it.
NoteSegment para(std::string style, std::vector<NoteInline> inlines, int64_t checked = -1) {
  NoteSegment s;
  s.type = "text";
  s.style = std::move(style);
  s.inlines = std::move(inlines);
  s.checked = checked;
  return s;
}
NoteInline text(std::string t) {
  NoteInline i;
  i.text = std::move(t);
  return i;
}
NoteSegment attachment(std::string type, std::string id, std::string uti = "", std::string filename = "") {
  NoteSegment s;
  s.type = std::move(type);
  s.attachmentID = std::move(id);
  s.uti = std::move(uti);
  s.filename = std::move(filename);
  return s;
}
// The tree path does not exist, so no media file can be found and pictures come out as
// placeholders. Tests that need real pictures go through the sample tree instead.
std::string render(std::vector<NoteSegment> segs, const NoteAttachments* rows = nullptr) {
  BackupNote n;
  n.segments = std::move(segs);
  return renderNoteHTML("/nonexistent", n, rows);
}

class NotePage : public ::testing::Test {
 protected:
  // Expected strings such as "Attachment" and "(Untitled)" are localized, so the language is fixed
  // first. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(app::SetUiLanguage("en-US")); }
};

TEST_F(NotePage, NumberingRestartsAfterAnyOtherSegment) {
  // The counter belongs to a stretch of consecutive numbered paragraphs. The image between "b" and
  // "c" ends the first stretch, even though it renders only as a placeholder.
  std::string html = render({para("numbered", {text("a")}), para("numbered", {text("b")}), attachment("image", "X"),
                             para("numbered", {text("c")}), para("numbered", {text("d")})});
  std::regex marker("<span class=\"mk\">(\\d+)\\.</span>");
  std::vector<std::string> numbers;
  for (std::sregex_iterator it(html.begin(), html.end(), marker), end; it != end; ++it) numbers.push_back((*it)[1]);
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "1", "2"})) << html;
}

TEST_F(NotePage, InlineMarkupAndLinks) {
  NoteInline rich = text("go <now>");
  rich.bold = rich.italic = true;
  // The ampersand must be escaped inside the attribute, and the anchor goes outermost, around the
  // bold and italic tags.
  rich.link = "https://example.com/?a=1&b=2";
  EXPECT_EQ(render({para("body", {rich})}),
            "<p class=\"body\"><a href=\"https://example.com/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener "
            "noreferrer\"><strong><em>go &lt;now&gt;</em></strong></a></p>");

  // Only http, https, mailto and tel links in this list become anchors. The scheme is recognised
  // in capitals and after leading blanks, yet the href keeps the link exactly as stored, blanks
  // included.
  struct Case {
    std::string link;
    bool anchored;
  } cases[] = {{"HTTP://EXAMPLE.COM", true}, {"  mailto:a@b.c", true}, {"tel:+123", true},
               {"https://x.y", true},        {"javascript:alert(1)", false}, {"file:///etc/passwd", false},
               {"data:text/html,x", false}};
  for (const auto& c : cases) {
    NoteInline in = text("t");
    in.link = c.link;
    std::string html = render({para("body", {in})});
    EXPECT_EQ(html.find("<a href=\"" + c.link + "\"") != std::string::npos, c.anchored) << c.link << " " << html;
    // A link of another scheme loses its anchor but never its text.
    if (!c.anchored) EXPECT_EQ(html, "<p class=\"body\">t</p>");
  }

  NoteInline sub = text("2");
  // The nesting order is part of the expected string: color span, underline, strikethrough, then
  // the subscript closest to the text.
  sub.superscript = -1;
  sub.underline = sub.strikethrough = true;
  sub.color = "#ff8000";
  EXPECT_EQ(render({para("body", {text("H"), sub, text("O\nline")})}),
            "<p class=\"body\">H<span style=\"color:#ff8000\"><u><s><sub>2</sub></s></u></span>O<br>line</p>");
}

TEST_F(NotePage, ListsTablesAndPlaceholders) {
  // The last paragraph has an empty style and falls back to "body". Checked 1 adds a second class
  // and changes the box character; checked 0 changes only the character.
  EXPECT_EQ(render({para("checklist", {text("done")}, 1), para("checklist", {text("open")}, 0),
                    para("bulleted", {text("b")}), para("dashed", {text("d")}), para("", {text("plain")})}),
            "<p class=\"checklist checked\"><span class=\"mk\">\u2611</span>done</p>"
            "<p class=\"checklist\"><span class=\"mk\">\u2610</span>open</p>"
            "<p class=\"bulleted\"><span class=\"mk\">\u2022</span>b</p>"
            "<p class=\"dashed\"><span class=\"mk\">\u2013</span>d</p>"
            "<p class=\"body\">plain</p>");

  NoteAttachments rows;
  // Rows of unequal width are rendered as they are: the second row gets one cell and no padding.
  rows["T"] = {"com.apple.notes.table", "", "", "", NoteTable{{"a < b\nc", "x"}, {"short"}}};
  EXPECT_EQ(render({attachment("table", "T")}, &rows),
            "<table><tr><td>a &lt; b<br>c</td><td>x</td></tr><tr><td>short</td></tr></table>");
  // A table type under another segment type still renders its rows.
  EXPECT_EQ(render({attachment("attachment", "T", "com.apple.notes.table")}, &rows).substr(0, 7), "<table>");
  // The placeholder's label is the file name if there is one, else the type, else the localized
  // word. The next two lines show the type and then the file name winning over the type.
  EXPECT_EQ(render({attachment("table", "none")}), "<div class=\"attach\">Attachment</div>");
  EXPECT_EQ(render({attachment("attachment", "P", "com.adobe.pdf")}), "<div class=\"attach\">com.adobe.pdf</div>");
  EXPECT_EQ(render({attachment("image", "P", "public.jpeg", "a\"b.jpg")}), "<div class=\"attach\">a&#34;b.jpg</div>");

  // Without segments the snippet becomes one escaped paragraph, and an entirely empty note still
  // gives an empty paragraph.
  BackupNote old;
  old.snippet = "one & two\nthree";
  EXPECT_EQ(renderNoteHTML("/x", old, nullptr), "<p>one &amp; two<br>three</p>");
  EXPECT_EQ(renderNoteHTML("/x", BackupNote{}, nullptr), "<p></p>");
}

TEST_F(NotePage, ExportedNoteBlock) {
  BackupNote n;
  n.snippet = "s";
  // With no page markup in the note, the body is built from the snippet, and without a
  // modification time the time element is left out.
  EXPECT_EQ(renderExportNote("", n), "<div class=\"note\"><h2>(Untitled)</h2><div class=\"body\"><p>s</p></div></div>");
  n.title = "<T>";
  n.modified = 1;
  // Prepared markup is inserted unchanged, whereas the title is escaped. The attachment block
  // follows the body but stays inside the note's element.
  n.html = "<p class=\"body\">x</p>";
  std::string block = renderExportNote("[att]", n);
  EXPECT_NE(block.find("<h2>&lt;T&gt;</h2><div class=\"time\">"), std::string::npos) << block;
  EXPECT_NE(block.find("<div class=\"body\"><p class=\"body\">x</p></div>[att]</div>"), std::string::npos) << block;
  // Length and line count pin the stylesheet, so an edit to kNoteExportStyle must update both
  // numbers.
  EXPECT_EQ(kNoteExportStyle.size(), 2084u);
  EXPECT_EQ(std::count(kNoteExportStyle.begin(), kNoteExportStyle.end(), '\n'), 21);
}

// Replaces the save dialog and answers at once, recording each request so that tests can inspect
// its options and how often it was asked.
class FakeDialogs : public exporter::ExportDialogs {
 public:
  // Holds one of three outcomes: a path, an empty optional for a cancelled dialog, or an error for
  // a dialog that failed.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  int asked = 0;
  platform::DialogOptions last;
  Result<std::optional<std::string>> saveFile(const platform::DialogOptions& o) override {
    asked++;
    last = o;
    return answer;
  }
};

class NotesExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tables::initAll("/nonexistent"));
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = new fs::path(fs::temp_directory_path() / ("tovrax-notes-export-" + std::to_string(::getpid())));
    ASSERT_TRUE(sampletree::writeUnbackTree(sampletree::buildPhone(), *dir_ / "r_unback"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    // The export code holds a plain pointer to this fixture's member, so TearDown has to clear it
    // before the fixture is destroyed.
    exporter::setExportDialogs(&fake);
    // The counter is static and keeps rising across the suite, which gives every test a folder
    // without another test's files.
    out = *dir_ / ("out" + std::to_string(n_++));
    fs::create_directories(out);
  }
  void TearDown() override { exporter::setExportDialogs(nullptr); }
  std::string tree() const { return (*dir_ / "r_unback").string(); }
  // Overwrites the dialog's answer with a path, so tests of cancelling or failing set fake.answer
  // and call the reader themselves.
  app::ResultEnvelope exportTo(const std::string& name, const std::string& items) {
    fake.answer = std::optional<std::string>((out / name).string());
    return NotesReader().ExportUnbackNotes(tree(), items);
  }
  // On success the result's data is the path of the written page. A page that cannot be read comes
  // back as an empty string.
  static std::string page(const app::ResultEnvelope& r) {
    auto t = readTextFile(r.data.get<std::string>(), 64u << 20);
    return t ? *t : "";
  }
  static size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
    return n;
  }
  FakeDialogs fake;
  fs::path out;
  static fs::path* dir_;
  static inline int n_ = 0;
};
fs::path* NotesExport::dir_ = nullptr;

TEST_F(NotesExport, EveryNoteWithPicturesSavedUnderMedia) {
  // An empty array selects every note, not none.
  auto r = exportTo("notes.html", "[]");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data, (out / "notes.html").string());
  EXPECT_EQ(fake.last.title, "Export Notes");
  ASSERT_EQ(fake.last.filters.size(), 1u);
  EXPECT_EQ(fake.last.filters[0].pattern, "*.html");
  EXPECT_TRUE(fake.last.defaultName.starts_with("notes_") && fake.last.defaultName.ends_with(".html"));
  std::string html = page(r);
  EXPECT_EQ(count(html, "<div class=\"note\">"), 5u);
  EXPECT_NE(html.find("<style>\n" + std::string(kNoteExportStyle) + "\n</style>"), std::string::npos);
  EXPECT_NE(html.find("<h2>(Untitled)</h2>"), std::string::npos);
  // Pictures are linked as files rather than embedded in the page.
  EXPECT_EQ(html.find("data:image"), std::string::npos);
  EXPECT_NE(html.find("<img src=\"media/image"), std::string::npos) << html;
  // The page says "media/..." while the files lie in notes/media: its links are relative to the
  // notes folder, although at this point the page itself is still beside that folder.
  EXPECT_TRUE(fs::exists(out / "notes/media/image1.jpg"));
  // The PDF is linked from its note's attachments block and copied beside the pictures.
  EXPECT_NE(html.find("<a href=\"media/Manual.pdf\" target=\"_blank\">Manual.pdf</a>"), std::string::npos) << html;
  EXPECT_TRUE(fs::exists(out / "notes/media/Manual.pdf"));
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
}

TEST_F(NotesExport, SelectionCancelAndErrors) {
  // An unknown id is ignored, so the page holds only note 3.
  auto one = exportTo("one.html", "[3, 999]");
  ASSERT_EQ(one.status, 0) << one.error;
  std::string html = page(one);
  EXPECT_EQ(count(html, "<div class=\"note\">"), 1u);
  EXPECT_NE(html.find("<h2>Harbour</h2>"), std::string::npos);

  // When no id matches, the export still succeeds and writes a page without notes. This differs
  // from "[]", which takes them all.
  auto none = exportTo("none.html", "[999]");
  ASSERT_EQ(none.status, 0);
  EXPECT_EQ(count(page(none), "<div class=\"note\">"), 0u);

  // Empty and blank selections mean the same as "[]".
  EXPECT_EQ(exportTo("all.html", "").status, 0);
  EXPECT_EQ(count(page(exportTo("all2.html", " ")), "<div class=\"note\">"), 5u);

  int asked = fake.asked;
  // Valid JSON, but an object instead of a list of ids.
  auto bad = exportTo("bad.html", "{\"ID\": 1}");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(fake.asked, asked);  // refused before the dialog
  EXPECT_FALSE(fs::exists(out / "bad.html"));

  fake.answer = std::optional<std::string>();
  auto cancelled = NotesReader().ExportUnbackNotes(tree(), "[]");
  EXPECT_EQ(cancelled.status, 0);
  // Cancelling is no error: the status stays 0 and null data tells the caller that nothing was
  // written.
  EXPECT_TRUE(cancelled.data.is_null());

  fake.answer = fail(Error("dialog broke"));
  EXPECT_EQ(NotesReader().ExportUnbackNotes(tree(), "[]").status, 1);

  // The parent folder does not exist, so saving fails and the failure must reach the caller.
  fake.answer = std::optional<std::string>((out / "missing-folder" / "x.html").string());
  EXPECT_EQ(NotesReader().ExportUnbackNotes(tree(), "[1]").status, 1);
}

TEST_F(NotesExport, AttachmentLinksOncePerAttachmentAndMissingFilesSkipped) {
  NoteAttachments rows;
  rows["P"] = {"com.adobe.pdf", std::string(sampletree::kSamplePdfMedia), "Manual.pdf", "", std::nullopt};
  rows["Q"] = {"com.adobe.pdf", "gone", "Gone.pdf", "", std::nullopt};
  BackupNote n;
  // P appears twice but is linked once. Q has a row but no media file behind it, so it gets no
  // link.
  n.segments = std::vector<NoteSegment>{attachment("attachment", "P", "com.adobe.pdf"),
                                        attachment("attachment", "P", "com.adobe.pdf"),
                                        attachment("attachment", "Q", "com.adobe.pdf"),
                                        attachment("image", "I", "public.jpeg")};
  exporter::ExportMediaFolder folder(out / "m");
  std::string block = noteAttachmentLinks(tree(), &rows, &folder, n);
  EXPECT_EQ(block, "<div class=\"attachments\"><span class=\"attachments-title\">Attachment</span>"
                   "<a href=\"media/Manual.pdf\" target=\"_blank\">Manual.pdf</a></div>");
  // Without a folder to copy into there can be no links, and with P's row gone none is left; both
  // cases drop the whole block, title included.
  EXPECT_EQ(noteAttachmentLinks(tree(), &rows, nullptr, n), "");
  rows.erase("P");
  EXPECT_EQ(noteAttachmentLinks(tree(), &rows, &folder, n), "");
}


// Debian's browser opens the page from its media folder, where the export's finishing step puts
// it: every picture loads and markup in a note's text stays text.
TEST_F(NotesExport, ABrowserLoadsTheExportedPage) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  auto r = exportTo("notes.html", "[]");
  ASSERT_EQ(r.status, 0) << r.error;
  std::string html = page(r);
  size_t end = html.rfind("</body>");
  ASSERT_NE(end, std::string::npos);
  // The script records its verdict as an attribute on the body, where the dumped DOM shows it. A
  // page without any image counts as broken, so a missing picture cannot pass unnoticed.
  html.insert(end, "<script>window.onload=function(){var ok=document.images.length>0&&[].every.call(document.images,"
                   "function(i){return i.complete&&i.naturalWidth>0});document.body.setAttribute('data-images',"
                   "ok?'loaded':'broken')}</script>");
  // Saved inside the notes folder so that the relative media links resolve.
  fs::path placed = out / "notes" / "notes.html";
  ASSERT_TRUE(writeFileAtomic(placed, html));
  // The time limit ends a browser that hangs, the profile stays in the test's folder, and stderr
  // is dropped so that the output holds only the DOM.
  std::string cmd = "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --user-data-dir='" +
                    (out / "profile").string() + "' --allow-file-access-from-files --virtual-time-budget=5000 "
                    "--dump-dom 'file://" + placed.string() + "' 2>/dev/null";
  std::string dom;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) dom.append(buf, n);
    ::pclose(p);
  }
  // Also catches a browser that could not be started, since the text then stays empty.
  ASSERT_FALSE(dom.empty());
  EXPECT_NE(dom.find("data-images=\"loaded\""), std::string::npos) << dom.substr(0, 2000);
  // The dumped DOM escapes text again, so markup kept as text shows up as entities; a real element
  // would appear as a tag.
  EXPECT_NE(dom.find("Cliffs &amp; &lt;caves&gt;"), std::string::npos);
  EXPECT_EQ(dom.find("<caves>"), std::string::npos);
}

}  // namespace
}  // namespace tovrax::extractors
