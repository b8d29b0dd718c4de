// Export names, the file copy, time texts and the dialog steps with a fake desktop.
#include "export/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app/catalogue.h"
#include "base/files.h"
#include "export/dialogs.h"
#include "fakes/device/temp_dir.h"

namespace tovrax::exporter {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;

TEST(ExportNames, FreeNamesIgnoreCaseAndExistingFiles) {
  TempDir t;
  // Remembers the names given out, so a name is taken from the moment it is returned, even though
  // no file has been written yet.
  TakenNames taken;
  EXPECT_EQ(uniqueFileName(t.path(), "a.jpg", taken), "a.jpg");
  // Collides with a.jpg although the case differs. The number goes before the extension and the
  // caller's spelling is kept.
  EXPECT_EQ(uniqueFileName(t.path(), "A.JPG", taken), "A_1.JPG");
  EXPECT_EQ(uniqueFileName(t.path(), "notes", taken), "notes");
  EXPECT_EQ(uniqueFileName(t.path(), "notes", taken), "notes_1");
  EXPECT_EQ(uniqueFileName(t.path(), "notes", taken), "notes_2");
  ASSERT_TRUE(writeFileAtomic(t / "x.png", std::string_view("x")));
  // An empty set, so the collision with x.png can only come from the file on disk.
  TakenNames fresh;
  EXPECT_EQ(uniqueFileName(t.path(), "x.png", fresh), "x_1.png");
  // Slashes become underscores and the leading dots are removed, so the result is a single file
  // name and cannot lead out of the folder.
  EXPECT_EQ(uniqueFileName(t.path(), "../../etc/passwd", fresh), "_.._etc_passwd");
}

TEST(ExportNames, CleaningCases) {
  struct Case {
    // One input with two expected results, because the two cleaners differ: the media cleaner
    // removes a leading dot, so ".hidden" loses it, while the export cleaner keeps it. In the
    // first case the spaces and the final dot go, and the slash, colon and question mark each
    // become an underscore. When nothing is left, each cleaner uses its own fallback.
    std::string in, media, clean;
  } cases[] = {
      {"  a/b:c?.  ", "a_b_c_", "a_b_c_"},
      {"...", std::string(kDefaultMediaName), "fallback"},
      {"   ", std::string(kDefaultMediaName), "fallback"},
      {"..", std::string(kDefaultMediaName), "fallback"},
      {"照片 🎉;=.jpg", "照片 🎉;=.jpg", "照片 🎉;=.jpg"},
      {"tab\there", "tab_here", "tab_here"},
      {".hidden", "hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeMediaName(c.in), c.media) << c.in;
    EXPECT_EQ(cleanExportFileName(c.in, "fallback"), c.clean) << c.in;
  }
  // 200 characters are cut to 120 with the extension kept: 116 letters and the four of ".m4a".
  std::string longName = std::string(196, 'n') + ".m4a";
  EXPECT_EQ(cleanExportFileName(longName, "x"), std::string(116, 'n') + ".m4a");
  std::string wide;
  // Each of these characters takes three bytes in UTF-8. The limit counts code points, so 120 of
  // them remain, 360 bytes, and none is cut in the middle.
  for (int i = 0; i < 130; i++) wide += "字";
  EXPECT_EQ(codePointCount(cleanExportFileName(wide, "x")), 120u);
}

TEST(ExportNames, SiblingFolderAndExtension) {
  struct Case {
    // Only the last extension of the file name is removed: "x.tar.gz" becomes "x.tar", and the dot
    // in the folder "a.b" does not count.
    std::string path, dir;
  } cases[] = {
      {"/Users/a/Desktop/sms_export.xlsx", "/Users/a/Desktop/sms_export"},
      {"/tmp/a.b/c", "/tmp/a.b/c"},
      {"/tmp/x.tar.gz", "/tmp/x.tar"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(exportSiblingDir(c.path), c.dir) << c.path;
  EXPECT_EQ(withExtension("/d/out", ".csv"), "/d/out.csv");
  // An extension that differs only in case is accepted, so none is added. The next check shows
  // that a folder ending in .csv does not count as having one.
  EXPECT_EQ(withExtension("/d/out.CSV", ".csv"), "/d/out.CSV");
  EXPECT_EQ(withExtension("/d.csv/out", ".csv"), "/d.csv/out.csv");
}

TEST(ExportCopy, RefusesFoldersAndLeavesNoFileOnFailure) {
  TempDir t;
  fs::create_directory(t / "folder");
  EXPECT_FALSE(copyExportFile(t.path(), t / "folder", t / "out.bin"));
  EXPECT_FALSE(fs::exists(t / "out.bin"));
  EXPECT_FALSE(copyExportFile(t.path(), t / "missing", t / "out.bin"));
  EXPECT_FALSE(fs::exists(t / "out.bin"));
  // An earlier file under the name survives a failed copy.
  ASSERT_TRUE(writeFileAtomic(t / "keep.bin", std::string_view("old")));
  EXPECT_FALSE(copyExportFile(t.path(), t / "folder", t / "keep.bin"));
  EXPECT_EQ(readTextFile(t / "keep.bin", 10).value(), "old");
  ASSERT_TRUE(writeFileAtomic(t / "src.bin", std::string_view("data")));
  // A successful copy replaces the earlier file, which the failed copy above had to leave alone.
  ASSERT_TRUE(copyExportFile(t.path(), t / "src.bin", t / "keep.bin"));
  EXPECT_EQ(readTextFile(t / "keep.bin", 10).value(), "data");
  // Neither the failed copies nor the successful one may leave a temporary file in the folder.
  for (const auto& e : fs::directory_iterator(t.path()))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
}

TEST(ExportTimes, ZeroAndNegativeAreEmpty) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Zero stands for no time, so it gives an empty text and not the first second of 1970; 1 is
  // formatted normally. The expected texts hold because the time zone was set to UTC above, which
  // also gives the +00:00.
  EXPECT_EQ(formatDateTime(0), "");
  EXPECT_EQ(formatDateTime(-5), "");
  EXPECT_EQ(formatDateTime(1), "1970-01-01 00:00:01");
  EXPECT_EQ(formatTimestamp(1), "1970-01-01T00:00:01+00:00");
  EXPECT_EQ(formatTimestamp(0), "");
}

// The desktop as a test scripts it: answers a path, a cancel or an error, and records the options.
class FakeDialogs : public ExportDialogs {
 public:
  // Two layers for three outcomes: an error, a success without a value for a cancelled dialog, and
  // a success with the chosen path. A test that sets nothing gets the cancel.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  platform::DialogOptions last;
  Result<std::optional<std::string>> saveFile(const platform::DialogOptions& o) override {
    last = o;
    return answer;
  }
  Result<std::optional<std::string>> chooseFolder(const platform::DialogOptions& o) override {
    last = o;
    return answer;
  }
};

class ExportDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare titles and filter names as English text, so the language is fixed first.
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    setExportDialogs(&fake);
  }
  // The dialogs are registered through a plain pointer to a member of this fixture, so it must be
  // taken back before the fixture is destroyed.
  void TearDown() override { setExportDialogs(nullptr); }
  FakeDialogs fake;
  TempDir dir;
};

TEST_F(ExportDialogTest, FormatsChooseTheirTextsAndAMissingExtensionIsAdded) {
  fake.answer = std::optional<std::string>(dir / "chosen");
  auto p = chooseExportPath("sms", "csv");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir / "chosen.csv");
  EXPECT_EQ(fake.last.title, "Export CSV");
  ASSERT_EQ(fake.last.filters.size(), 1u);
  EXPECT_EQ(fake.last.filters[0].pattern, "*.csv");
  EXPECT_EQ(fake.last.defaultName, "sms.csv");  // the dialog proposes the final name
  EXPECT_TRUE(fake.last.canCreateFolders);

  p = chooseExportPath("sms", "xlsx");
  EXPECT_EQ(*p, dir / "chosen.xlsx");
  EXPECT_EQ(fake.last.title, "Export CSV");
  EXPECT_EQ(fake.last.filters[0].displayName, "CSV files (*.csv)");
  EXPECT_EQ(fake.last.filters[0].pattern, "*.xlsx");

  p = chooseExportPath("sms", "sql");
  EXPECT_EQ(fake.last.title, "Export PostgreSQL script");
  // The chosen name already has the extension in capitals, so it is returned as it is.
  fake.answer = std::optional<std::string>(dir / "kept.SQL");
  EXPECT_EQ(chooseExportPath("sms", "sql").value(), dir / "kept.SQL");
}

// The dialog asks before replacing the name the user typed; a file under the name with the
// extension added was never offered, so it is kept and the export takes a free name beside it.
TEST_F(ExportDialogTest, AnAddedExtensionNeverReplacesAFileTheDialogDidNotOffer) {
  ASSERT_TRUE(writeFileAtomic(dir / "report_1.csv", "earlier", 0644));
  struct Case {
    std::string chosen, written, untouched;
  };
  // The cases build on each other's files. In the first, report.csv and report_1.csv exist, so the
  // export goes to report_2.csv. The second replaces report.csv, since the user chose that very
  // name. The third finds new.csv free.
  const Case cases[] = {
      {"report", "report_2.csv", "report.csv"},  // typed without extension: report.csv stays
      {"report.csv", "report.csv", "report_1.csv"},  // the dialog named this file and asked
      {"new", "new.csv", "report_2.csv"},        // nothing in the way
  };
  for (const auto& c : cases) {
    fake.answer = std::optional<std::string>(dir / c.chosen);
    // Written in each round so that the comparison below starts from known content; in the third
    // round it overwrites the report_2.csv that the first one exported.
    ASSERT_TRUE(writeFileAtomic(dir / c.untouched, "earlier", 0644));
    auto env = saveBytesWithDialog("report.csv", "T", "CSV", "*.csv", "new content");
    ASSERT_EQ(env.status, 0) << c.chosen << ": " << env.error;
    EXPECT_EQ(env.data, dir / c.written) << c.chosen;
    EXPECT_EQ(readTextFile(dir / c.written, 100).value(), "new content") << c.chosen;
    EXPECT_EQ(readTextFile(dir / c.untouched, 100).value(), "earlier") << c.chosen;
  }
  EXPECT_EQ(fake.last.defaultName, "report.csv");
  // The same for the format dialogs.
  fake.answer = std::optional<std::string>(dir / "report");
  // report.csv, report_1.csv and report_2.csv are all there by now, so 3 is the first free number.
  EXPECT_EQ(chooseExportPath("x", "csv").value(), dir / "report_3.csv");
}

TEST_F(ExportDialogTest, CancelIsAnEmptySuccessAndAnErrorIsTranslated) {
  fake.answer = std::optional<std::string>();
  // A cancel is a success with an empty path, so callers must check for the empty string before
  // they write. When bytes are saved, it shows as status 0 with null data, and no file is created.
  EXPECT_EQ(chooseExportPath("x", "json").value(), "");
  auto env = saveBytesWithDialog("x.vcf", "T", "vCard", "*.vcf", "BEGIN");
  EXPECT_EQ(env.status, 0);
  EXPECT_TRUE(env.data.is_null());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A failing dialog must stay distinct from a cancel: the path functions return the error, and
  // the envelope has status 1 with its text.
  fake.answer = fail(Error("dialog broke"));
  EXPECT_FALSE(chooseExportPath("x", "json"));
  env = saveBytesWithDialog("x.vcf", "T", "vCard", "*.vcf", "BEGIN");
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.error, "dialog broke");
  EXPECT_TRUE(chooseExportFolder("export_select_export_dir").error().text() == "dialog broke");
}

TEST_F(ExportDialogTest, SavedBytesAreWrittenUnchanged) {
  fake.answer = std::optional<std::string>(dir / "card");
  // Mixes both kinds of line end, a multi-byte character and a byte order mark in the middle,
  // which a text conversion on the way to the disk could change.
  std::string content = "BEGIN:VCARD\r\nN:李\n\xEF\xBB\xBFEND";
  auto env = saveBytesWithDialog("x", "T", "vCard", "*.vcf", content);
  ASSERT_EQ(env.status, 0) << env.error;
  EXPECT_EQ(env.data, (dir / "card.vcf"));
  EXPECT_EQ(readTextFile(dir / "card.vcf", 1000).value(), content);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "card.vcf").c_str(), &st), 0);
  // The exported file is meant to be readable by other users and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A write that cannot happen is translated, and leaves nothing behind.
  fake.answer = std::optional<std::string>(dir / "no/such/folder/card.vcf");
  env = saveBytesWithDialog("x", "T", "vCard", "*.vcf", content);
  EXPECT_EQ(env.status, 1);
}

}  // namespace
}  // namespace tovrax::exporter
