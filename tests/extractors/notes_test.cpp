/*
 * Exercises the notes reader from the databases down to the picture files. SampleNotes asks for
 * the list and for single notes of a sample phone tree written once for the suite, and checks when
 * the older database takes over. MediaFiles plants small files in an empty tree and checks which
 * one a given attachment resolves to. Tests that add, remove or damage files work in a TempDir of
 * their own, so the shared tree stays as written.
 */
#include "extractors/notes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "app/catalogue.h"
#include "base/files.h"
#include "base/json.h"
#include "export/dataurl.h"
#include "export/dialogs.h"
#include "export/media_folder.h"
#include "tests/fakes/sampletree/notestore.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::extractors {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for its lifetime and deletes it with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tovrax-notes-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so tmpl holds the real name afterwards. On
    // failure the path is empty.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the parent folders and replaces an existing file. The view carries its length, so zero
// bytes in the data are written too.
void writeBytes(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
std::string readAll(const fs::path& p) {
  auto t = readTextFile(p, 64u << 20);
  return t ? *t : "";
}

// The sample phone's extracted tree, written once for the suite.
class SampleNotes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // tree() reads dir_, so the folder has to exist before the sample is written.
    dir_ = new TempDir;
    ASSERT_TRUE(sampletree::writeUnbackTree(sampletree::buildPhone(), tree()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(app::SetUiLanguage("en-US")); }
  static fs::path tree() { return dir_->path() / "record_unback"; }
  static fs::path container() { return tree() / "Apps" / "group.com.apple.notes"; }
  static fs::path account() { return container() / "Accounts" / std::string(sampletree::kSampleNotesAccount); }

  // The status check is not fatal and a failed decode gives an empty note, so the caller's own
  // checks fail instead of the process crashing.
  static BackupNote note(int64_t id) {
    auto r = NotesReader().ReadUnbackNote(tree().string(), id);
    EXPECT_EQ(r.status, 0) << r.error;
    auto n = json::decode<BackupNote>(r.data);
    return n ? *n : BackupNote{};
  }
  static TempDir* dir_;
};
TempDir* SampleNotes::dir_ = nullptr;

TEST_F(SampleNotes, ListHasNoBodiesAndKeepsNotesWithoutTitle) {
  auto r = NotesReader().ReadUnbackNotes(tree().string());
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_TRUE(r.data.is_array());
  ASSERT_EQ(r.data.size(), 5u);
  std::vector<int64_t> ids;
  for (const auto& n : r.data) {
    ids.push_back(n["ID"].get<int64_t>());
    // The list leaves body, page and segments empty; only ReadUnbackNote fills them.
    EXPECT_EQ(n["Body"], "");
    EXPECT_EQ(n["HTML"], "");
    EXPECT_TRUE(n["Segments"].is_null());
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 4, 3, 2, 1}));  // newest first
  EXPECT_EQ(r.data[0]["Title"], "");
  EXPECT_EQ(r.data[0]["Snippet"], "");
  // Stored times count seconds from the start of 2001; 978307200 is the distance from the Unix
  // epoch to that point.
  EXPECT_EQ(r.data[4]["Modified"], 788961900 + 978307200);
}

TEST_F(SampleNotes, OneNoteWithBodySegmentsAndPage) {
  BackupNote n = note(1);
  EXPECT_EQ(n.title, "Shopping");
  EXPECT_EQ(n.body, "Shopping\nMilk\nEggs\nFirst step\nSecond step\nBold link orange");
  ASSERT_TRUE(n.segments);
  // One segment for each of the six lines in the body above.
  EXPECT_EQ(n.segments->size(), 6u);
  for (auto part : {"<p class=\"title\">Shopping</p>",
                    "<p class=\"checklist checked\"><span class=\"mk\">\u2611</span>Milk</p>",
                    "<p class=\"checklist\"><span class=\"mk\">\u2610</span>Eggs</p>",
                    "<span class=\"mk\">1.</span>First step", "<span class=\"mk\">2.</span>Second step",
                    "<strong>Bold</strong>", "<a href=\"https://example.com/tides\"",
                    "<span style=\"color:#ff8000\">orange</span>"})
    EXPECT_NE(n.html.find(part), std::string::npos) << part << "\n" << n.html;

  BackupNote table = note(2);
  EXPECT_NE(table.html.find("<tr><td>Day</td><td>Place</td></tr>"), std::string::npos) << table.html;
  EXPECT_NE(table.html.find("<td>Cliffs &amp; &lt;caves&gt;</td>"), std::string::npos) << table.html;

  auto missing = NotesReader().ReadUnbackNote(tree().string(), 999);
  EXPECT_EQ(missing.status, 1);
  // The error names the id that was asked for.
  EXPECT_NE(missing.error.find("999"), std::string::npos);
}

TEST_F(SampleNotes, PicturesComeFromThePreviewFirst) {
  BackupNote n = note(3);
  // Preview files are named after the attachment id, followed by a suffix.
  auto preview = account() / "Previews" / (std::string(sampletree::kSamplePictureID) + "-1-96x64-0.jpeg");
  std::string want = exporter::imageFileDataURL(tree(), preview.string());
  // Without this check an empty data URL would turn the next search into one for an empty src.
  ASSERT_FALSE(want.empty());
  EXPECT_NE(n.html.find("<img src=\"" + want + "\""), std::string::npos);
  EXPECT_NE(n.html.find("<p class=\"body\">View from the pier</p>"), std::string::npos) << n.html;
  // The PDF has no picture: a placeholder with its file name.
  EXPECT_NE(note(4).html.find("<div class=\"attach\">Manual.pdf</div>"), std::string::npos);
}

TEST_F(SampleNotes, OlderDatabaseWhenTheCurrentOneIsMissingOrUnreadable) {
  TempDir d;
  fs::path t = d.path() / "t";
  fs::create_directories(t / "var/mobile/Library/Notes");
  fs::copy_file(tree() / "var/mobile/Library/Notes/notes.sqlite", t / "var/mobile/Library/Notes/notes.sqlite");

  // Runs twice with the same expectations, because a current database without the notes tables
  // must behave exactly like an absent one. A failed ASSERT leaves only the lambda, not the test.
  auto check = [&](const char* why) {
    auto list = NotesReader().ReadUnbackNotes(t.string());
    ASSERT_EQ(list.status, 0) << why;
    ASSERT_EQ(list.data.size(), 2u) << why;
    EXPECT_EQ(list.data[0]["Title"], "Old list");
    EXPECT_EQ(list.data[0]["Snippet"], "Bread & <butter>\nJam");
    EXPECT_EQ(list.data[0]["Modified"], 1278307212);  // 300000012.9 s after 2001, fraction dropped
    EXPECT_TRUE(list.data[0]["Segments"].is_null());
    auto one = NotesReader().ReadUnbackNote(t.string(), 1);
    ASSERT_EQ(one.status, 0);
    // Notes of the older database have no segments, so the page is their text, escaped, in a
    // single paragraph.
    EXPECT_EQ(one.data["HTML"], "<p>Bread &amp; &lt;butter&gt;<br>Jam</p>") << why;
    EXPECT_TRUE(one.data["Segments"].is_null());
  };
  check("only the older database");
  // A current database without the app's tables.
  fs::path store = t / "Apps/group.com.apple.notes/NoteStore.sqlite";
  // A readable database that merely lacks the tables falls back to the older notes; one that
  // cannot be read is an error, as the next test shows.
  auto empty = sampletree::databaseFromSQL("CREATE TABLE other (x);");
  ASSERT_TRUE(empty);
  writeBytes(store, std::string_view(reinterpret_cast<const char*>(empty->data()), empty->size()));
  check("a current database without tables");

  fs::remove(t / "var/mobile/Library/Notes/notes.sqlite");
  auto none = NotesReader().ReadUnbackNotes(t.string());
  EXPECT_EQ(none.status, 0);
  // No notes at all is a successful, empty array, neither null nor an error.
  EXPECT_TRUE(none.data.is_array() && none.data.empty());
  fs::create_directories(d.path() / "nothing");
  EXPECT_EQ(NotesReader().ReadUnbackNotes((d.path() / "nothing").string()).data, Json::array()) << "a tree without notes";
}

// A current store that cannot be read at all is answered, never covered by the older notes.
TEST_F(SampleNotes, AnUnreadableCurrentStoreIsAnErrorNotTheOlderNotes) {
  TempDir d;
  fs::path t = d.path() / "t";
  fs::create_directories(t / "var/mobile/Library/Notes");
  // The older database is present and readable, so a silent fallback would answer with status 0
  // and fail the checks below.
  fs::copy_file(tree() / "var/mobile/Library/Notes/notes.sqlite", t / "var/mobile/Library/Notes/notes.sqlite");
  fs::path store = t / "Apps/group.com.apple.notes/NoteStore.sqlite";
  struct Case {
    const char* why;
    std::function<void()> plant;
    const char* message;
  } cases[] = {{"a folder in its place", [&] { fs::create_directories(store); }, "backup_file_refused"},
               {"a damaged file", [&] { writeBytes(store, std::string(4096, 'x')); }, "backup_database_damaged"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The folder planted by the first case would otherwise stand where the second case writes its
    // file.
    fs::remove_all(store);
    c.plant();
    for (const auto& env : {NotesReader().ReadUnbackNotes(t.string()), NotesReader().ReadUnbackNote(t.string(), 1)}) {
      EXPECT_EQ(env.status, 1);
      // The localized message is delivered in data, and both calls must give the same one.
      EXPECT_EQ(env.data, app::Localize(c.message)) << env.error;
    }
  }
}

class MediaFiles : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path(); }
  fs::path accounts() const { return dir.path() / "Apps/group.com.apple.notes/Accounts"; }
  TempDir dir;
};

TEST_F(MediaFiles, LargestOfTheSameNameThenTheFirstFound) {
  NoteAttachments rows;
  // The second field names the folder under Media and the third the file to look for in it.
  rows["A"] = {"public.jpeg", "M", "IMG_1.jpeg", "", std::nullopt};
  writeBytes(accounts() / "acct1/Media/M/a/IMG_1.jpeg", "small");
  writeBytes(accounts() / "acct2/Media/M/img_1.JPEG", "larger file");
  // "larger file" has 11 bytes against 5 for "small", so acct2 wins. Its different letter case
  // does not matter, and neither does the subfolder of the other candidate.
  EXPECT_EQ(findNoteMediaFile(root(), &rows, "A"), (accounts() / "acct2/Media/M/img_1.JPEG").string());
  // Now both files have 11 bytes, and the tie goes to the one found first, in acct1.
  writeBytes(accounts() / "acct1/Media/M/a/IMG_1.jpeg", "same size!!");
  EXPECT_EQ(findNoteMediaFile(root(), &rows, "A"), (accounts() / "acct1/Media/M/a/IMG_1.jpeg").string());
  EXPECT_EQ(findNoteMediaFile(root(), &rows, "unknown"), "");
  EXPECT_EQ(findNoteMediaFile(root(), nullptr, "A"), "");

  // A .heic is found for copying but is no picture for the page.
  rows["H"] = {"public.heic", "MH", "IMG_2.HEIC", "", std::nullopt};
  writeBytes(accounts() / "acct1/Media/MH/IMG_2.HEIC", "heic bytes");
  EXPECT_FALSE(findNoteMediaFile(root(), &rows, "H").empty());
  EXPECT_EQ(noteMediaDataURL(root(), "H", &rows), "");
  // The picture of the media folder when there is no preview.
  EXPECT_EQ(noteMediaDataURL(root(), "A", &rows), exporter::imageFileDataURL(root(), findNoteMediaFile(root(), &rows, "A")));
  // A preview folder named after the attachment contributes the pictures inside it.
  writeBytes(accounts() / "acct1/FallbackImages/A.bundle/x.png", "p");
  // The media files of A are still there, so this also shows that a preview goes before them.
  EXPECT_EQ(noteMediaDataURL(root(), "A", &rows), exporter::imageFileDataURL(root(), (accounts() / "acct1/FallbackImages/A.bundle/x.png").string()));
}

TEST_F(MediaFiles, NamesFromTheDatabaseStayInsideTheContainer) {
  writeBytes(root() / "secret.jpeg", "outside the container");
  writeBytes(accounts() / "acct/Media/M/IMG.jpeg", "inside");
  // Bait for the pattern cases: read as wildcards, "*" and "[a]b" would both match this file.
  writeBytes(accounts() / "acct/Previews/ab-1.jpeg", "preview of ab");
  fs::create_directories(accounts() / "acct/Media/L");
  // The link itself lies inside the container, but its target does not.
  fs::create_symlink(root() / "secret.jpeg", accounts() / "acct/Media/L/link.jpeg");
  // The paths are built to reach a real file if they were followed. In the first case, five steps
  // up from acct/Media pass acct, Accounts, the group folder and Apps and end at the root, where
  // secret.jpeg lies.
  struct Case {
    const char* why;
    std::string id;
    NoteAttachment row;
  } cases[] = {
      {"media id climbing out", "A", {"public.jpeg", "../../../../..", "secret.jpeg", "", std::nullopt}},
      {"file name with a separator", "A", {"public.jpeg", "M", "../../../../../secret.jpeg", "", std::nullopt}},
      {"media id as a pattern", "A", {"public.jpeg", "*", "IMG.jpeg", "", std::nullopt}},
      {"file name as a pattern", "A", {"public.jpeg", "M", "*.jpeg", "", std::nullopt}},
      {"NUL in a name", "A", {"public.jpeg", std::string("M\0x", 3), "IMG.jpeg", "", std::nullopt}},
      {"link out of the container", "A", {"public.jpeg", "L", "link.jpeg", "", std::nullopt}},
      {"attachment id as a pattern", "*", {"public.jpeg", "", "", "", std::nullopt}},
      {"attachment id as a bracket", "[a]b", {"public.jpeg", "", "", "", std::nullopt}},
      {"attachment id climbing out", "../../../../../secret", {"public.jpeg", "", "", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    NoteAttachments rows{{c.id, c.row}};
    // Copying and displaying use different functions, so each must refuse the name.
    EXPECT_EQ(findNoteMediaFile(root(), &rows, c.id), "") << c.why;
    EXPECT_EQ(noteMediaDataURL(root(), c.id, &rows), "") << c.why;
  }
  // The literal names still work.
  NoteAttachments good{{"ab", {"public.jpeg", "M", "IMG.jpeg", "", std::nullopt}}};
  // Proves that the lookups above came back empty because of the names, not because nothing could
  // be found in this tree.
  EXPECT_FALSE(findNoteMediaFile(root(), &good, "ab").empty());
  EXPECT_EQ(noteMediaDataURL(root(), "ab", &good),
            exporter::imageFileDataURL(root(), (accounts() / "acct/Previews/ab-1.jpeg").string()));
}

TEST(NoteTime, DeviceSecondsToUnix) {
  // The fraction is dropped before the offset is added: 12.9 becomes 12, and -0.5 becomes 0 rather
  // than -1. Cutting after the addition would give 978307199 for the last case.
  EXPECT_EQ(noteUnixTime(12.9), 978307212);
  EXPECT_EQ(noteUnixTime(0), 978307200);
  EXPECT_EQ(noteUnixTime(-0.5), 978307200);
}

}  // namespace
}  // namespace tovrax::extractors
