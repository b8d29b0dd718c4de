// The read-only opener, value texts, row counts and path containment of tree databases.
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/files.h"
#include "db/paths.h"
#include "fakes/device/temp_dir.h"

namespace tovrax::db {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;

void makeDB(const fs::path& path, std::string_view sql) {
  auto d = Database::open(path);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(d->exec(sql)) << path;
}

std::string firstText(Database& d, std::string_view sql) {
  auto st = d.prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  if (!st) return "<no statement>";
  auto row = st->step();
  if (!row || !*row) return "<no row>";
  return st->text(0);
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

TEST(OpenReadOnly, FolderNamesWithUriCharactersOpenTheirOwnFileAndWriteNothing) {
  // Unescaped, "?" starts the options (mode=rw would be honoured), "#" ends the path and "%41"
  // decodes to "A": each would open a decoy beside the real file or refuse to open at all.
  for (std::string name : {"q?mode=rw", "h#frag", "p%41", "sp ace", "数据"}) {
    TempDir t;
    fs::path dir = fs::path(t.path()) / name;
    fs::create_directories(dir);
    makeDB(t / "q", "CREATE TABLE t(v); INSERT INTO t VALUES('decoy');");
    makeDB(t / "h", "CREATE TABLE t(v); INSERT INTO t VALUES('decoy');");
    fs::create_directories(t / "pA");
    makeDB(fs::path(t.path()) / "pA" / "db.sqlite", "CREATE TABLE t(v); INSERT INTO t VALUES('decoy');");
    makeDB(dir / "db.sqlite", "CREATE TABLE t(v); INSERT INTO t VALUES('real');");
    auto before = listing(t.path());
    {
      auto d = openSQLiteReadOnly(dir / "db.sqlite");
      ASSERT_TRUE(d) << name << ": " << d.error().text();
      EXPECT_EQ(firstText(*d, "SELECT v FROM t"), "real") << name;
      // Read-only: a write is refused.
      EXPECT_FALSE(d->exec("INSERT INTO t VALUES('x')")) << name;
    }
    EXPECT_EQ(listing(t.path()), before) << name;
  }
}

// A writer whose rows stay in its log, and the tree that receives copies of its two files, as a
// device's unpack leaves them.
struct LogWriter {
  TempDir work;
  sqlite3* w = nullptr;
  LogWriter() {
    sqlite3_open((work / "w.db").c_str(), &w);
    sqlite3_exec(w, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v);", nullptr, nullptr, nullptr);
  }
  ~LogWriter() { sqlite3_close(w); }
  void add(const std::string& v, const fs::path& tree) {
    ASSERT_EQ(sqlite3_exec(w, ("INSERT INTO t VALUES('" + v + "')").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    fs::copy_file(work / "w.db", tree / "w.db", fs::copy_options::overwrite_existing);
    fs::copy_file(work / "w.db-wal", tree / "w.db-wal", fs::copy_options::overwrite_existing);
  }
};

// The private copies live in the temporary folder of the test.
struct TempFolderHere {
  TempDir dir;
  std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  TempFolderHere() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  ~TempFolderHere() { old.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", old.c_str(), 1); }
  std::vector<fs::path> copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path());
    return out;
  }
};

TEST(OpenReadOnly, DatabaseWithWriteAheadLogIsReadWithItsRowsAndTheTreeGainsNothing) {
  TempDir tree;
  LogWriter writer;
  writer.add("in the log", tree.path());
  ASSERT_GT(fs::file_size(tree / "w.db-wal"), 0u);
  Bytes walBefore = readFile(tree / "w.db-wal", 1 << 20).value();
  {
    auto d = openSQLiteReadOnly(tree / "w.db");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(firstText(*d, "SELECT v FROM t"), "in the log");
  }
  EXPECT_EQ(listing(tree.path()), (std::set<std::string>{"w.db", "w.db-wal"}));
  EXPECT_EQ(readFile(tree / "w.db-wal", 1 << 20).value(), walBefore);
}

// The copy is made once per state of the two files and shared by later opens; a changed log
// gets a new copy, and the old one goes when its last reader closes.
TEST(OpenReadOnly, WriteAheadLogCopyIsMadeOncePerChangeAndPrivate) {
  TempFolderHere temp;
  TempDir tree;
  LogWriter writer;
  writer.add("first", tree.path());
  auto a = openSQLiteReadOnly(tree / "w.db");
  ASSERT_TRUE(a) << a.error().text();
  auto copies = temp.copies();
  ASSERT_EQ(copies.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((copies[0] / "db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int i = 0; i < 3; i++) {
    auto again = openSQLiteReadOnly(tree / "w.db");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(firstText(*again, "SELECT count(*) FROM t"), "1");
  }
  EXPECT_EQ(temp.copies(), copies);

  writer.add("second", tree.path());
  auto b = openSQLiteReadOnly(tree / "w.db");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(firstText(*b, "SELECT count(*) FROM t"), "2");
  EXPECT_EQ(firstText(*a, "SELECT count(*) FROM t"), "1");  // the older copy stays for its reader
  EXPECT_EQ(temp.copies().size(), 2u);
  a->close();
  EXPECT_EQ(temp.copies().size(), 1u);
}

// The copies leave with the program, also when a connection is still open at its end.
TEST(OpenReadOnly, WriteAheadLogCopiesAreRemovedAtExit) {
  TempFolderHere temp;
  TempDir tree;
  LogWriter writer;
  writer.add("row", tree.path());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static auto kept = openSQLiteReadOnly(fs::path(tree.path()) / "w.db");
    std::exit(kept && !fs::is_empty(std::getenv("TMPDIR")) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(temp.copies().empty());
}

// The program names the folder of the copies (its per-run scratch folder); a copy whose database
// has gone is dropped at the next open, once no connection reads it.
TEST(OpenReadOnly, WriteAheadLogCopiesGoWhereTheProgramSaysAndGoWithTheirDatabase) {
  TempFolderHere temp;
  TempDir tree, scratch, other;
  LogWriter writer;
  writer.add("row", tree.path());
  makeDB(fs::path(other.path()) / "plain.db", "CREATE TABLE t(v)");
  setPrivateCopyFolder([&]() -> Result<fs::path> { return fs::path(scratch.path()); });
  ASSERT_TRUE(openSQLiteReadOnly(tree / "w.db"));
  EXPECT_TRUE(temp.copies().empty());
  auto copy = listing(scratch.path());
  ASSERT_FALSE(copy.empty());

  ASSERT_TRUE(openSQLiteReadOnly(other / "plain.db"));
  EXPECT_EQ(listing(scratch.path()), copy) << "kept while its database is there";
  fs::remove(tree / "w.db");
  fs::remove(tree / "w.db-wal");
  ASSERT_TRUE(openSQLiteReadOnly(other / "plain.db"));
  EXPECT_TRUE(listing(scratch.path()).empty());

  // A folder that cannot be made: the system's temporary folder serves.
  setPrivateCopyFolder([]() -> Result<fs::path> { return fail("no scratch folder"); });
  writer.add("again", tree.path());
  ASSERT_TRUE(openSQLiteReadOnly(tree / "w.db"));
  EXPECT_EQ(temp.copies().size(), 1u);
  setPrivateCopyFolder(nullptr);
}

// Only a regular file inside the tree is opened: a link out of the tree, a FIFO (whose open would
// wait for ever), a folder; each is a clear error.
TEST(OpenReadOnly, OnlyRegularFilesInsideTheTreeAreOpened) {
  TempDir outsideDir, treeDir;
  fs::path outside = outsideDir.path(), tree = treeDir.path();
  makeDB(outside / "secret.db", "CREATE TABLE t(v); INSERT INTO t VALUES('secret');");
  fs::create_directories(tree / "Library");
  fs::create_symlink(outside / "secret.db", tree / "Library" / "linked.db");
  fs::create_directory_symlink(outside, tree / "Linked");
  ASSERT_EQ(::mkfifo((tree / "Library" / "fifo.db").c_str(), 0600), 0);
  fs::create_directories(tree / "Library" / "folder.db");
  makeDB(tree / "Library" / "real.db", "CREATE TABLE t(v); INSERT INTO t VALUES('real');");
  struct Case {
    fs::path path;
    bool alone, inTree;  // opened without a root, and with the tree as root
  } cases[] = {{tree / "Library" / "real.db", true, true},
               {tree / "Library" / "linked.db", false, false},
               {tree / "Linked" / "secret.db", true, false},
               {tree / "Library" / "fifo.db", false, false},
               {tree / "Library" / "folder.db", false, false},
               {outside / "secret.db", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto alone = openSQLiteReadOnly(c.path);
    auto inTree = openSQLiteReadOnly(c.path, tree);
    EXPECT_EQ(bool(alone), c.alone) << (alone ? "" : alone.error().text());
    EXPECT_EQ(bool(inTree), c.inTree) << (inTree ? "" : inTree.error().text());
    if (!inTree) {
      EXPECT_TRUE(inTree.error().is(errNotTreeFile)) << inTree.error().text();
    }
  }
}

// The file checked is the file read: while a folder of the tree and a link out of it trade places
// over and over, every open either fails or reads the tree's own database, never the outside one
// that a second open by name would find.
TEST(OpenReadOnly, ASwapBetweenCheckAndOpenNeverReadsAnotherFile) {
  TempDir outsideDir, treeDir;
  fs::path outside = outsideDir.path(), tree = treeDir.path();
  fs::create_directories(tree / "Library");
  makeDB(tree / "Library" / "real.db", "CREATE TABLE t(v); INSERT INTO t VALUES('real');");
  makeDB(outside / "real.db", "CREATE TABLE t(v); INSERT INTO t VALUES('secret');");
  fs::create_directory_symlink(outside, tree / "Other");
  std::atomic<int> swaps{0};
  {
    std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested())
        if (::renameat2(AT_FDCWD, (tree / "Library").c_str(), AT_FDCWD, (tree / "Other").c_str(), RENAME_EXCHANGE) == 0)
          swaps++;
    });
    int read = 0;
    for (int i = 0; i < 3000; i++) {
      auto d = openSQLiteReadOnly(tree / "Library" / "real.db", tree);
      if (!d) continue;
      read++;
      ASSERT_EQ(firstText(*d, "SELECT v FROM t"), "real") << "after " << read << " opens";
    }
  }
  EXPECT_GT(swaps.load(), 0);
}

// A database in the log's journal mode whose log was checkpointed and removed is read from the
// file alone.
TEST(OpenReadOnly, DatabaseInLogModeWithoutItsLogOpens) {
  TempDir t;
  makeDB(t / "w.db", "PRAGMA journal_mode=WAL; CREATE TABLE t(v); INSERT INTO t VALUES('kept');");
  ASSERT_FALSE(fs::exists(t / "w.db-wal"));
  auto d = openSQLiteReadOnly(t / "w.db", t.path());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(firstText(*d, "SELECT v FROM t"), "kept");
  EXPECT_EQ(listing(t.path()), (std::set<std::string>{"w.db"}));
}

TEST(OpenReadOnly, MissingFileAndNonDatabaseAreErrors) {
  TempDir t;
  EXPECT_FALSE(openSQLiteReadOnly(t / "none.db"));
  EXPECT_FALSE(fs::exists(t / "none.db"));
  ASSERT_TRUE(writeFileAtomic(t / "text.db", std::string(600, 'x')));
  auto d = openSQLiteReadOnly(t / "text.db");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text().find("not a database"), std::string::npos) << d.error().text();
}

TEST(Statement, NullColumnsReadAsEmptyAndZero) {
  TempDir t;
  makeDB(t / "n.db", "CREATE TABLE t(a TEXT, b INTEGER, c REAL, d BLOB); INSERT INTO t VALUES(NULL,NULL,NULL,NULL);");
  auto d = openSQLiteReadOnly(t / "n.db");
  ASSERT_TRUE(d);
  auto st = d->prepare("SELECT a, b, c, d FROM t");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step().value_or(false), true);
  EXPECT_EQ(st->text(0), "");
  EXPECT_EQ(st->int64(1), 0);
  EXPECT_EQ(st->real(2), 0.0);
  EXPECT_TRUE(st->blob(3).empty());
  EXPECT_TRUE(st->isNull(0));
  EXPECT_EQ(st->step().value_or(true), false);
}

TEST(ValueText, Cases) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    SqlValue v;
    std::string want;
  } cases[] = {
      {std::monostate{}, ""},
      {std::string("  spaced\t"), "spaced"},
      {int64_t{-42}, "-42"},
      {true, "true"},
      {1000000.0, "1e+06"},
      {100000.0, "100000"},  // shortest digits are 1e+05, but exponents below 6 stay plain
      {123456.0, "123456"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {toBytes("  hello "), "hello"},
      {toBytes("a\tb\nc"), "a\tb\nc"},
      {Bytes{0x00, 0x01, 0x02}, "[binary data, 3 bytes]"},
      {Bytes{0xFF, 0xFE, 0xC0}, ""},
      {Bytes{'o', 0xFF, 'k'}, "ok"},
      {Bytes{}, ""},
      {SysTime(std::chrono::seconds(1)), "1970-01-01 00:00:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlValueToText(c.v), c.want) << c.want;
}

TEST(ValueText, ColumnValuesKeepTheirStorageClass) {
  TempDir t;
  makeDB(t / "v.db", "CREATE TABLE t(a,b,c,d,e); INSERT INTO t VALUES(7, 1e6, ' x ', x'00ff', NULL);");
  auto d = openSQLiteReadOnly(t / "v.db");
  ASSERT_TRUE(d);
  auto st = d->prepare("SELECT * FROM t");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step().value_or(false), true);
  std::vector<std::string> got;
  for (int i = 0; i < 5; i++) got.push_back(sqlValueToText(columnValue(*st, i)));
  EXPECT_EQ(got, (std::vector<std::string>{"7", "1e+06", "x", "[binary data, 2 bytes]", ""}));
}

TEST(CountRows, QuotedNamesMissingTablesAndFailures) {
  TempDir t;
  makeDB(t / "c.db", "CREATE TABLE \"we\"\"ird\"(v); INSERT INTO \"we\"\"ird\" VALUES(1),(2); CREATE TABLE e(v);");
  auto d = openSQLiteReadOnly(t / "c.db");
  ASSERT_TRUE(d);
  auto r = countTableRows(*d, "we\"ird");
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(r.exists);
  EXPECT_EQ(r.count, 2);
  r = countTableRows(*d, "e");
  EXPECT_TRUE(r.exists);
  EXPECT_EQ(r.count, 0);
  r = countTableRows(*d, "missing");
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(r.exists);
  EXPECT_EQ(quoteIdentifier("a\"b"), "\"a\"\"b\"");
  Database closed;
  r = countTableRows(closed, "e");
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.exists);
}

TEST(PathInsideRoot, LexicalCases) {
  struct Case {
    std::string rel;
    std::optional<std::string> want;
  } cases[] = {
      {"../c", std::nullopt}, {"..", std::nullopt},    {"c/../../x", std::nullopt}, {"c/../d", "/a/b/d"},
      {"..c", "/a/b/..c"},    {"/etc", "/a/b/etc"},    {"", "/a/b"},                {".", "/a/b"},
      {"x//y/", "/a/b/x/y"},
  };
  for (const auto& c : cases) {
    auto got = isPathInsideRoot("/a/b", c.rel);
    if (!c.want) {
      EXPECT_FALSE(got) << c.rel << " -> " << got->string();
    } else {
      ASSERT_TRUE(got) << c.rel;
      EXPECT_EQ(fs::path(*got).lexically_normal(), fs::path(*c.want).lexically_normal()) << c.rel;
    }
  }
}

TEST(PathInsideRoot, LinksInTheTreeDoNotLeadOut) {
  TempDir t, outside;
  fs::path root = t / "tree";
  fs::create_directories(root / "sub");
  ASSERT_TRUE(writeFileAtomic(outside / "secret", std::string_view("s")));
  fs::create_directory_symlink(outside.path(), root / "out");
  fs::create_directory_symlink("sub", root / "in");
  EXPECT_FALSE(isPathInsideRoot(root, "out/secret"));
  EXPECT_FALSE(isPathInsideRoot(root, "out"));
  EXPECT_TRUE(isPathInsideRoot(root, "in/new.txt"));
  EXPECT_TRUE(isPathInsideRoot(root, "sub/not/yet/there"));
}

}  // namespace
}  // namespace tovrax::db
