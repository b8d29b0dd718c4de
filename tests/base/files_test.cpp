/*
 * Checks the file helpers against a real temporary folder: atomic replacement, folder creation,
 * capped reads, and the guards that keep a path inside a root. The fixture makes a new folder
 * before a test and removes it afterwards, so tests share no files, though they do share the
 * process umask. Several cases compare the whole folder listing, which also catches temp files
 * left behind. containedPath judges a path that need not exist yet, while the tree functions open
 * or check what is already there. The PathText cases work on text alone.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tovrax {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the XXXXXX in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tovrax-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back first, since remove_all cannot empty a folder it may not read or
    // change. The error_code forms report failures without throwing out of the clean-up.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(FilesTest, WriteAtomicReplacesAndAppliesMode) {
  fs::path p = dir_ / "pair.plist";
  ASSERT_TRUE(writeFileAtomic(p, "old", 0644));
  ::umask(022);
  // The old file had 0644; the replacement gets the mode of this call instead of taking over the
  // old one.
  ASSERT_TRUE(writeFileAtomic(p, "new", 0600));
  EXPECT_EQ(readTextFile(p, 100).value(), "new");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"pair.plist"});
  // Under the umask 022 set above, a masked 0666 would come out as 0644.
  ASSERT_TRUE(writeFileAtomic(dir_ / "wide", "x", 0666));
  EXPECT_EQ(modeOf(dir_ / "wide"), 0666u) << "the mode is applied, not masked";
}

TEST_F(FilesTest, FailedWriteKeepsOldFileAndLeavesNoTemp) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(writeFileAtomic(p, "{\"v\":1}"));
  // The rename fails when the target has become a non-empty folder; the temp file must go.
  fs::path blocked = dir_ / "blocked";
  fs::create_directory(blocked);
  fs::create_directory(blocked / "inside");
  EXPECT_FALSE(writeFileAtomic(blocked, "data"));
  EXPECT_EQ(readTextFile(p, 100).value(), "{\"v\":1}");
  EXPECT_EQ(entries(), (std::vector<std::string>{"blocked", "state.json"}));
}

TEST_F(FilesTest, AbortedAtomicFileLeavesTargetUntouched) {
  fs::path p = dir_ / "icons.cache";
  ASSERT_TRUE(writeFileAtomic(p, "kept"));
  {
    // f leaves this block without commit(), so its destructor has to remove the temp file and
    // leave "kept" in place.
    auto f = AtomicFile::create(p).value();
    ASSERT_TRUE(f.write("half"));
    EXPECT_TRUE(fs::exists(f.tempPath()));
    EXPECT_EQ(f.tempPath().parent_path(), dir_) << "temp file lives beside the target";
  }
  EXPECT_EQ(readTextFile(p, 100).value(), "kept");
  EXPECT_EQ(entries(), std::vector<std::string>{"icons.cache"});

  auto f = AtomicFile::create(p).value();
  ASSERT_TRUE(f.write("one "));
  ASSERT_TRUE(f.write("two"));
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(readTextFile(p, 100).value(), "one two");
  // After commit() the object takes no more data; a late write must not reach the file now in
  // place.
  EXPECT_FALSE(f.write("late"));
}

TEST_F(FilesTest, CreateInMissingFolderFails) {
  auto r = writeFileAtomic(dir_ / "nope" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(errnoOf(r.error()), ENOENT);
}

TEST_F(FilesTest, ContainedPathRefusesEscapes) {
  fs::create_directories(dir_ / "root" / "sub");
  fs::create_directories(dir_ / "outside");
  // The three links cover a target outside the root, one inside it and one that does not exist.
  // The dangling one must be refused too, as a write through it would land outside the root once
  // its target appeared.
  fs::create_symlink(dir_ / "outside", dir_ / "root" / "out");
  fs::create_symlink("sub", dir_ / "root" / "in");
  fs::create_symlink(dir_ / "missing-target", dir_ / "root" / "dangling");
  fs::path root = dir_ / "root";
  struct Case {
    std::string path;
    bool ok;
    std::string want;  // relative to root when ok
  } cases[] = {
      {"a/b.txt", true, "a/b.txt"},
      {"./sub//x", true, "sub/x"},
      {"", true, ""},
      {"in/x", true, "in/x"},
      {"..hidden/x", true, "..hidden/x"},
      {"/etc/passwd", false, ""},
      {"..", false, ""},
      {"a/../../x", false, ""},
      {"sub/..", false, ""},
      {std::string("a\0b", 3), false, ""},
      {"out/x", false, ""},
      {"out", false, ""},
      {"dangling/x", false, ""},
  };
  // By default a .. component is refused even when the path would stay inside, as "sub/.." does; a
  // name that merely starts with two dots, like "..hidden", passes. The string with a NUL is built
  // with its length, or it would end after "a".
  for (const auto& c : cases) {
    auto r = containedPath(root, c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      // An empty want stands for the root itself; root / "" would add a trailing slash and compare
      // unequal.
      EXPECT_EQ(*r, c.want.empty() ? root : root / c.want) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().is(errUnsafePath)) << c.path;
    }
  }
}

TEST_F(FilesTest, ContainedPathResolvesDotDotThatStaysInside) {
  fs::create_directories(dir_ / "root" / "sub");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", dir_ / "root" / "out");
  fs::path root = dir_ / "root";
  struct Case {
    std::string path;
    bool ok;
    std::string want;
  } cases[] = {
      {"sub/../x", true, "x"},
      {"a/b/../../c", true, "c"},
      {"sub/..", true, ""},
      {"..", false, ""},
      {"../outside/x", false, ""},
      {"a/../../x", false, ""},
      {"sub/../out/x", false, ""},  // the link check still applies after resolving
  };
  // resolveInside folds the .. first and then judges the result: "a/b/../../c" becomes "c", while
  // "a/../../x" climbs above the root at its second .. and is refused.
  for (const auto& c : cases) {
    auto r = containedPath(root, c.path, DotDot::resolveInside);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, c.want.empty() ? root : root / c.want) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().is(errUnsafePath)) << c.path;
    }
  }
}

TEST_F(FilesTest, ContainedPathUnderLinkedRoot) {
  fs::create_directories(dir_ / "real" / "x");
  fs::create_symlink(dir_ / "real", dir_ / "alias");
  // The root is itself a link. Comparing the resolved path with the unresolved root would see
  // real/x as lying outside alias.
  EXPECT_TRUE(containedPath(dir_ / "alias", "x/y"));
}

TEST_F(FilesTest, EnsureDirAppliesModeToCreatedFolders) {
  fs::path p = dir_ / "a" / "b";
  ::umask(077);
  // A plain mkdir under umask 077 would turn 0750 into 0700, so the mode has to be set on both new
  // folders, the parent as well as the last one.
  ASSERT_TRUE(ensureDir(p, 0750));
  EXPECT_EQ(modeOf(dir_ / "a"), 0750u);
  EXPECT_EQ(modeOf(p), 0750u);
  ASSERT_TRUE(ensureDir(p, 0700));
  EXPECT_EQ(modeOf(p), 0750u) << "an existing folder keeps its mode";
  ::umask(022);
  ASSERT_TRUE(writeFileAtomic(dir_ / "file", "x"));
  // A regular file in the way is an error, both as the folder itself and as its parent.
  EXPECT_FALSE(ensureDir(dir_ / "file"));
  EXPECT_FALSE(ensureDir(dir_ / "file" / "below"));
}

TEST_F(FilesTest, ReadFileRespectsCap) {
  fs::path p = dir_ / "f";
  ASSERT_TRUE(writeFileAtomic(p, "12345"));
  // The cap is inclusive: 5 bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(readFile(p, 5).value().size(), 5u);
  auto r = readFile(p, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errFileTooLarge));
  auto missing = readFile(dir_ / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir_ / "none").string() + ": no such file or directory");
  EXPECT_FALSE(readFile(dir_, 10));
}

// A tree from someone else: only its own regular files are opened, and a FIFO never holds the
// open (each case would hang the test with a blocking open).
TEST_F(FilesTest, TreeFileOpensOnlyTheTreesOwnRegularFiles) {
  fs::path tree = dir_ / "tree", outside = dir_ / "outside";
  fs::create_directories(tree / "sub");
  fs::create_directories(outside / "moved");
  ASSERT_TRUE(writeFileAtomic(tree / "sub" / "own.bin", "own"));
  ASSERT_TRUE(writeFileAtomic(outside / "secret.bin", "secret"));
  ASSERT_TRUE(writeFileAtomic(outside / "moved" / "file.bin", "moved"));
  fs::create_symlink(outside / "secret.bin", tree / "sub" / "link-out.bin");
  // Refused as the last component although it points inside the tree; a link to a folder, such as
  // "inside" below, is accepted when its target stays in the tree.
  fs::create_symlink(tree / "sub" / "own.bin", tree / "sub" / "link-in.bin");
  fs::create_symlink(outside / "moved", tree / "moved");  // a folder moved out and linked back
  fs::create_symlink(tree / "sub", tree / "inside");      // a folder link that stays in the tree
  ASSERT_EQ(::mkfifo((tree / "sub" / "fifo.bin").c_str(), 0600), 0);
  fs::create_symlink(tree, dir_ / "alias");  // the tree itself reached through a link is still the tree
  struct Case {
    fs::path root, path;
    const char* want;  // the bytes, or "" for a refusal
  } cases[] = {
      {tree, tree / "sub" / "own.bin", "own"},
      {tree, tree / "inside" / "own.bin", "own"},
      {tree, tree / "sub" / ".." / "sub" / "own.bin", "own"},
      {dir_ / "alias", dir_ / "alias" / "sub" / "own.bin", "own"},
      {tree, tree / "sub" / "link-out.bin", ""},
      {tree, tree / "sub" / "link-in.bin", ""},
      {tree, tree / "sub" / "fifo.bin", ""},
      {tree, tree / "sub", ""},
      {tree, tree / "moved" / "file.bin", ""},
      {tree, outside / "secret.bin", ""},
      {tree, tree / ".." / "outside" / "secret.bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto bytes = readTreeFile(c.root, c.path, 100);
    // Tests the first character, so "" marks a row that must be refused.
    if (*c.want) {
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.want);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_TRUE(bytes.error().is(errNotTreeFile)) << bytes.error().text();
      EXPECT_TRUE(bytes.error().text().starts_with("backup_file_refused: ")) << bytes.error().text();
    }
  }
  auto missing = TreeFile::open(tree, tree / "none");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(errNotTreeFile)) << "a missing file is not a refusal";
  EXPECT_TRUE(checkTreeFolder(tree, tree / "sub"));
  EXPECT_TRUE(checkTreeFolder(tree, tree / "moved").error().is(errNotTreeFile));
  EXPECT_FALSE(checkTreeFolder(tree, tree / "none").error().is(errNotTreeFile));
  // The plain reader does not hang on a FIFO either.
  EXPECT_FALSE(readFile(tree / "sub" / "fifo.bin", 100));
}

TEST(PathText, CleanAndJoinFoldLexically) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  } cases[] = {
      {"a", "b", "a/b"},           {"a//", "/b/", "a/b"},     {"/a/./b", "../c", "/a/c"},
      {"/", "..", "/"},            {"..", "x", "../x"},       {"a/..", "..", ".."},
      {"", "b/./c", "b/c"},        {"a/", "", "a"},           {"", "", ""},
      {"/x", "y/../../..", "/"},   {"a", ".", "a"},
  };
  // Joining is pure text work: a .. cancels the name before it, has no effect at /, and stays when
  // it leads a relative path. So "/x" with "y/../../.." gives "/", and "a/.." with ".." gives
  // "..". Two empty parts join to "", whereas cleanPath("") gives ".".
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("./"), ".");
}

}  // namespace
}  // namespace tovrax
