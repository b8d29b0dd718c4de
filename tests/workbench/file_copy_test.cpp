/*
 * Checks file and folder copies on real files in a temporary folder, plus the cleaning of export
 * names. Each copy case builds its input with put, runs the copy, then reads the result back with
 * get. Counting the entries of the target folder shows whether a copy left anything extra beside
 * the result.
 */
#include "workbench/file_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/device/temp_dir.h"

namespace tovrax::workbench {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream closes at the end of this statement, so the text is on disk before the copy
  // under test runs.
  std::ofstream(path, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Counts direct children only, hidden ones included, so a leftover temporary file would turn 1
// into 2.
size_t entriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(CopyFile, ReplacesALongerFileOfTheSameNameCompletely) {
  TempDir t;
  put(t / "src/report.log", "short");
  put(t / "out/report.log", "a much longer earlier file");
  ASSERT_TRUE(copyFileInto(t / "src/report.log", t / "out"));
  EXPECT_EQ(get(t / "out/report.log"), "short");
  EXPECT_EQ(entriesIn(t / "out"), 1u);
  // The mode must be exactly 0644, whatever stricter or looser mode a temporary file had while it
  // was written.
  EXPECT_EQ(fs::status(t / "out/report.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(CopyFile, AFailedCopyLeavesTheEarlierFileAndNoTemporary) {
  TempDir t;
  put(t / "out/report.log", "earlier");
  fs::create_directories(t / "folder");
  struct Case {
    std::string src;
    const char* why;
  } cases[] = {{t / "missing.log", "missing source"}, {t / "folder", "a folder fails while reading"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(copyFile(c.src, t / "out/report.log")) << c.why;
    EXPECT_EQ(get(t / "out/report.log"), "earlier") << c.why;
    EXPECT_EQ(entriesIn(t / "out"), 1u) << c.why;
  }
}

// Source and target are the same path here, so emptying the target before reading the source would
// lose the content.
TEST(CopyFile, OntoItselfKeepsTheContent) {
  TempDir t;
  put(t / "a.log", "content");
  ASSERT_TRUE(copyFile(t / "a.log", t / "a.log"));
  EXPECT_EQ(get(t / "a.log"), "content");
}

TEST(CopyDirTree, CopiesTheFolderUnderItsOwnNameWithItsPermissions) {
  TempDir t;
  put(t / "session/a.txt", "A");
  put(t / "session/sub/b.txt", "B");
  fs::create_directories(t / "session/empty");
  // The target is relative to the link's own folder, so it resolves to session/a.txt.
  fs::create_symlink("a.txt", t / "session/link");
  ::chmod((t / "session").c_str(), 0750);
  // Neither export nor deep exists yet, so the copy has to create the missing parents as well.
  ASSERT_TRUE(copyDirTree(t / "session", t / "export/deep"));
  std::string out = t / "export/deep/session";
  EXPECT_EQ(get(out + "/a.txt"), "A");
  EXPECT_EQ(get(out + "/sub/b.txt"), "B");
  EXPECT_TRUE(fs::is_directory(out + "/empty"));
  EXPECT_EQ(entriesIn(out + "/empty"), 0u);
  EXPECT_FALSE(fs::is_symlink(out + "/link"));  // copied as the file it points to
  EXPECT_EQ(get(out + "/link"), "A");
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the folder's mode must match in full and not
  // just in its rwx part.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(CopyDirTree, ALinkToAFolderFailsTheCopy) {
  TempDir t;
  fs::create_directories(t / "session/real");
  // Unlike a link to a file, which is copied as that file's content, a link to a folder makes the
  // whole call fail.
  fs::create_directory_symlink("real", t / "session/z-link");
  EXPECT_FALSE(copyDirTree(t / "session", t / "out"));
  EXPECT_FALSE(copyDirTree(t / "absent", t / "out"));
}

// Each forbidden character becomes one underscore, so the four in a row in the second case give
// four. The colon in the folder "a:b" stays, while doubled slashes and "." elements are folded
// away. A backslash is no separator here: it belongs to the base name and is replaced.
TEST(SanitizeExportName, ChangesOnlyTheBaseName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/data/reports/MyApp-2026-01-01-120000.ips", "/data/reports/MyApp-2026-01-01-120000.ips"},
      {"/data/a:b/x?y*z|<>\".ips", "/data/a:b/x_y_z____.ips"},
      {"/data//reports/./r.ips", "/data/reports/r.ips"},
      {"tab\there.log", "tab_here.log"},
      {"\\back.log", "_back.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeExportName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovrax::workbench
