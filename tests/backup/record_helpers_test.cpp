// Record helpers and records on disk: which folders are records, domain rules, path cleaning,
// linked copies, and how a record's kind, apps and categories read back.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "backup/backup_protocol.h"
#include "backup/record_paths.h"
#include "backup/records.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "fakes/device/temp_dir.h"
#include "plist/plist.h"
#include "tables/tables.h"
#include "test_files.h"

namespace tovrax::backup {
namespace {
namespace fs = std::filesystem;


// gtest builds a new fixture object for each test, so every test starts with a temporary folder of
// its own and no record passes from one test to the next. Nothing creates root up front: it comes
// into being when a test first puts something below it, and some tests use it purely as a path.
class RecordHelpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll("")); }
  // A record folder with its marker.
  fs::path record(const std::string& udid, const std::string& name) {
    // The marker holds a single "x" and is no property list: for the helpers tested with it, its
    // presence is what counts.
    fs::path r = root / udid / name;
    put(r / proto::kInfoPlist, "x");
    return r;
  }
  // Members are initialised in the order they are declared: dir is taken from tmp and root from
  // dir, so this order has to stay.
  fakes::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path root = dir / "backup";
};

TEST_F(RecordHelpers, OnlyMarkedFoldersDirectlyUnderADeviceFolderAreRecords) {
  fs::path good = record("UDID1", "2026-01-01_10-00-00");
  fs::create_directories(root / "UDID1" / "unmarked");
  // Same layout as a good record, marker included, so nothing but its place outside the root can
  // be the reason for refusing it.
  put(dir / "outside" / "UDID1" / "rec" / proto::kInfoPlist, "x");
  // The tree folder gets no marker of its own. Its path is accepted further down because the
  // suffix leads back to the record beside it.
  fs::create_directories(root / "UDID1" / "2026-01-01_10-00-00_unback");
  // This folder and the next two do carry a marker, so it is their name or their depth that has to
  // keep them out.
  put(root / "UDID1" / "a.inprogress" / proto::kInfoPlist, "x");
  put(root / "UDID1" / "deep" / "rec" / proto::kInfoPlist, "x");
  put(root / "rootlevel" / proto::kInfoPlist, "x");
  fs::create_symlink(good, root / "UDID1" / "link");

  // The accepted path comes back in canonical form, so it is compared with the canonical path and
  // the test also holds where the temporary folder itself is reached through a link.
  auto accepted = checkRecordPath(root, good.string());
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(*accepted, fs::canonical(good));
  // The extracted tree's path names the same record.
  EXPECT_TRUE(checkRecordPath(root, good.string() + "_unback"));

  // The dot-dot path and the link both lead to the good record. A check that resolved the path
  // first and then looked at the result would accept them, so the path has to be judged as it was
  // given.
  struct Case {
    std::string path, why;
  } refused[] = {
      {"", "empty"},
      {"UDID1/2026-01-01_10-00-00", "relative"},
      {(root / "UDID1" / "unmarked").string(), "no marker"},
      {(dir / "outside" / "UDID1" / "rec").string(), "outside the root"},
      {(root / "UDID1" / "a.inprogress").string(), "a work folder"},
      {(root / "UDID1" / "deep" / "rec").string(), "too deep"},
      {(root / "rootlevel").string(), "not inside a device folder"},
      {(root / "UDID1" / ".." / "UDID1" / "2026-01-01_10-00-00").string(), "dot-dot"},
      {(root / "UDID1" / "link").string(), "a link to a record"},
      {root.string(), "the root"},
  };
  for (const auto& c : refused) {
    auto r = checkRecordPath(root, c.path);
    EXPECT_FALSE(r) << c.why;
    // EXPECT_FALSE does not stop the loop, so the guard keeps error() from being asked of a path
    // that was wrongly accepted.
    if (!r) EXPECT_TRUE(r.error().is(errNotARecord)) << c.why;
  }
}

TEST_F(RecordHelpers, ADeviceFolderIsAPlainNameUnderTheRoot) {
  // Neither the root nor the device folder exists in this test: the rule is about the name alone.
  EXPECT_EQ(deviceFolderOf(root, "00008110-000A").value(), root / "00008110-000A");
  // Joined without a check, an empty name would give the root itself, and "/abs" would replace the
  // root altogether, since joining an absolute path drops the left side.
  for (std::string bad : {"", ".", "..", "../x", "a/b", "/abs", "c:d"}) EXPECT_FALSE(deviceFolderOf(root, bad)) << bad;
}

TEST_F(RecordHelpers, DomainsAndSelections) {
  std::set<std::string> kept{"com.example.app"};
  // One row feeds three helpers: whether the domain has an app prefix, whether the kept app takes
  // it in, and which identifier it yields. For a group, a leading "group." is passed over when
  // matching: group.com.example.app.shared belongs to com.example.app, while
  // group.xcom.example.app does not. AppDomain-com.example.appLibrary shows that matching and
  // domainAppID can differ: it yields com.example.app but is not matched.
  struct Case {
    std::string domain;
    bool prefixed, matches;
    std::string appID;
  } cases[] = {
      {"AppDomain-com.example.app", true, true, "com.example.app"},
      {"AppDomain-com.example.app2", true, false, "com.example.app2"},
      {"AppDomainGroup-group.com.example.app.shared", true, true, "group.com.example.app.shared"},
      {"AppDomainGroup-group.other", true, false, "group.other"},
      {"AppDomainPlugin-com.example.app.widget", true, true, "com.example.app.widget"},
      {"HomeDomain", false, false, ""},
      {"AppDomain-com.example.appLibrary", true, false, "com.example.app"},
      // Identifiers are whole: another app whose id merely begins with this one's stays out.
      {"AppDomainPlugin-com.example.appPro.widget", true, false, "com.example.appPro.widget"},
      {"AppDomainGroup-group.com.example.appPro", true, false, "group.com.example.appPro"},
      {"AppDomainGroup-group.xcom.example.app", true, false, "group.xcom.example.app"},
      {"AppDomainGroup-group.com.example.app", true, true, "group.com.example.app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domainPrefixOf(c.domain), c.prefixed) << c.domain;
    EXPECT_EQ(domainMatchesSelection(c.domain, kept), c.matches) << c.domain;
    EXPECT_EQ(domainAppID(c.domain), c.appID) << c.domain;
  }
  // The rows an app's folder takes: its own domain, and group and extension domains at or below
  // its identifier.
  struct Folder {
    // A plain app domain has to equal the identifier, so AppDomain-com.example.app.widget is left
    // out, while the plugin domain with the same ending is taken. "Below" means after a dot and in
    // the same letter case, which keeps out both .apps and .APP.
    std::string domain;
    bool taken;
  } folders[] = {
      {"AppDomain-com.example.app", true},
      {"AppDomain-com.example.app.widget", false},
      {"AppDomainGroup-com.example.app", true},
      {"AppDomainGroup-com.example.app.shared", true},
      {"AppDomainGroup-com.example.apps", false},
      {"AppDomainPlugin-com.example.app.widget", true},
      {"AppDomainPlugin-com.example.appPro.widget", false},
      {"AppDomainPlugin-com.example.APP.widget", false},
      {"HomeDomain", false},
  };
  for (const auto& f : folders) EXPECT_EQ(domainOfAppFolder(f.domain, "com.example.app"), f.taken) << f.domain;
  // Traced: " com.a " is trimmed and falls together with "com.a" in the set, the empty entry is
  // dropped, "sysdata: notes " is trimmed on both sides of the name and gives "notes", and the
  // unknown category "nope" disappears without an error.
  auto [apps, cats] = normalizeKeepIDs({" com.a ", "", "sysdata: notes ", "sysdata:nope", "com.a"});
  EXPECT_EQ(apps, (std::set<std::string>{"com.a"}));
  EXPECT_EQ(cats, (std::set<std::string>{"notes"}));
}

TEST_F(RecordHelpers, ManifestPathsAreCleanedAndStayInTheTree) {
  // Climbing segments are replaced, not resolved: "//../../etc/passwd" loses its leading slashes
  // and each ".." turns into "_", giving var/mobile/_/_/etc/passwd. The identifier inside the
  // domain gets the same treatment, so "AppDomain-.." ends up in Apps/_. A domain without a place
  // in the tree answers false with an empty path.
  struct Case {
    std::string domain, rel, want;
    bool ok;
  } cases[] = {
      {"HomeDomain", "Library/SMS/sms.db", "var/mobile/Library/SMS/sms.db", true},
      {"HomeDomain", "/Library/x", "var/mobile/Library/x", true},
      {"HomeDomain", "//../../etc/passwd", "var/mobile/_/_/etc/passwd", true},
      {"MediaDomain", "a/./b", "var/mobile/a/_/b", true},
      {"HealthDomain", "Health/healthdb.sqlite", "var/mobile/Library/Health/healthdb.sqlite", true},
      {"KeychainDomain", "keychain-backup.plist", "var/Keychains/keychain-backup.plist", true},
      {"AppDomain-com.example.app", "Documents/a:b?.txt", "Apps/com.example.app/Documents/a_b_.txt", true},
      {"AppDomain-..", "x", "Apps/_/x", true},
      {"RootDomain", "x", "", false},
  };
  for (const auto& c : cases) {
    auto [path, ok] = appFileTargetPath(c.domain, c.rel);
    EXPECT_EQ(ok, c.ok) << c.domain << " " << c.rel;
    EXPECT_EQ(path, c.want) << c.domain << " " << c.rel;
  }
  // The tree folder does not exist here: the path is computed without touching the disk.
  auto joined = appFileTreePath(dir / "tree", "HomeDomain", "/../x");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, dir / "tree" / "var/mobile/_/x");
  // Dots and spaces at the end go in any mixture, not just one kind of them.
  EXPECT_EQ(sanitizePathSegment("name. . "), "name");
  // The literal is in two parts because a hex escape takes in every hex digit after it: "\x01b"
  // would be read as one escape and lose the letter b.
  EXPECT_EQ(sanitizePathSegment(std::string("a\x01") + "b"), "a_b");
}

TEST_F(RecordHelpers, FileIdsReachAPathOnlyAsHexDigits) {
  fs::path rec = record("U", "r");
  // A stored file lies in a folder named after the first two digits of its id, here ab/abcdef0123.
  put(rec / "ab" / "abcdef0123", "data");
  EXPECT_TRUE(recordFileExists(rec.string(), "abcdef0123"));
  // No tree folder exists in this test, so the id must have been looked up in the record the path
  // belongs to.
  EXPECT_TRUE(recordFileExists(rec.string() + "_unback", "abcdef0123"));
  // The last entry is built with its length, 5, so the zero byte and the "cd" behind it stay in
  // the string. Without the length it would end after "ab".
  for (std::string bad : {std::string(""), std::string("a"), std::string("../../Info.plist"), std::string("ab/cdef"),
                          std::string(".."), std::string("zz00"), std::string("ab\0cd", 5)})
    EXPECT_FALSE(recordFilePath(rec.string(), bad)) << bad;
}

TEST_F(RecordHelpers, EncryptionFlagAndManifestForTheRecordAndItsTree) {
  fs::path rec = record("U", "r");
  // Each call replaces the whole manifest, so every check below sees just the value written last.
  auto write = [&](plist::ValuePtr v) {
    auto b = plist::EncodePlistBytes(v, plist::PlistFormat::Binary);
    ASSERT_TRUE(writeFileAtomic(rec / proto::kManifestPlist, *b));
  };
  write(plist::Value::dict({{proto::kManifestIsEncrypted, true}}));
  EXPECT_EQ(isRecordEncrypted(rec.string()).value(), true);
  EXPECT_EQ(isRecordEncrypted(rec.string() + "_unback").value(), true);
  // A value of the wrong type reads as "not encrypted", still a successful answer. The unreadable
  // manifest further down is different: there the result itself is a failure, not false.
  write(plist::Value::dict({{proto::kManifestIsEncrypted, "yes"}}));
  EXPECT_EQ(isRecordEncrypted(rec.string()).value(), false);
  put(rec / proto::kManifestPlist, "not a list");
  EXPECT_FALSE(isRecordEncrypted(rec.string()));
  EXPECT_EQ(manifestDBPath(rec.string() + "_unback"), manifestDBPath(rec.string()));
  // The record has no database yet, so opening has to fail. The block below creates one.
  EXPECT_FALSE(openManifestDB(rec.string()));

  // Opened read-only: the manifest database cannot be changed through it.
  {
    // The writing connection lives in this block alone and is closed before the read-only one is
    // opened.
    auto db = db::Database::open(rec / proto::kManifestDb);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE Files (fileID TEXT, domain TEXT)"));
  }
  auto ro = openManifestDB(rec.string());
  ASSERT_TRUE(ro) << ro.error().text();
  // The table exists with two matching columns, so the statement itself is valid and the refusal
  // comes from the connection.
  EXPECT_FALSE(ro->exec("INSERT INTO Files VALUES ('a', 'b')"));
}

TEST_F(RecordHelpers, LinkingOntoTheSameFileSucceedsAndAMissingSourceIsNotFound) {
  put(dir / "src", "abc");
  ASSERT_TRUE(copyFileIfExists(dir / "src", dir / "dst"));
  struct stat a {}, b {};
  ::stat((dir / "src").c_str(), &a);
  ::stat((dir / "dst").c_str(), &b);
  // Equal inode numbers show a hard link instead of a second copy of the data.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // The target is already a link to the source by now. Repeating the call has to count as success,
  // not as a clash with an existing name.
  EXPECT_TRUE(copyFileIfExists(dir / "src", dir / "dst"));
  auto missing = copyFileIfExists(dir / "none", dir / "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errFileNotFound));
  // The folder a becomes empty only once b is gone, so the removal has to work from the bottom up;
  // keep stays because of its file.
  fs::create_directories(dir / "e" / "a" / "b");
  put(dir / "e" / "keep" / "f", "x");
  removeEmptyDirs(dir / "e");
  EXPECT_FALSE(fs::exists(dir / "e" / "a"));
  EXPECT_TRUE(fs::exists(dir / "e" / "keep" / "f"));
}

// In a tree a target is often a hard link to another stored file of the record: a copy onto it
// replaces it and leaves that stored file as it was.
TEST_F(RecordHelpers, ACopyOntoALinkedTargetReplacesItAndNeverWritesThroughIt) {
  // The two texts differ in content and length, so a write through the link would show up in
  // stored-a.
  put(dir / "record" / "aa" / "stored-a", "stored a");
  put(dir / "record" / "bb" / "stored-b", "stored b, longer");
  auto inode = [](const fs::path& p) {
    struct stat s {};
    ::stat(p.c_str(), &s);
    return s.st_ino;
  };
  // A failed read becomes an empty text, which matches none of the expected ones, so it fails the
  // comparison.
  auto read = [](const fs::path& p) { return toString(readFile(p, 1 << 20).value_or(Bytes{})); };
  using Copy = Status (*)(const fs::path&, const fs::path&);
  // Lambdas without captures convert to this plain function pointer, which lets the linking copy
  // and the byte copy, with its extra mode argument, run through the same steps.
  struct Case {
    const char* name;
    Copy copy;
  } cases[] = {
      {"link", [](const fs::path& s, const fs::path& d) { return copyFileIfExists(s, d); }},
      {"bytes", [](const fs::path& s, const fs::path& d) { return copyFileContents(s, d, 0644); }},
  };
  for (const auto& c : cases) {
    fs::path tree = dir / (std::string("tree-") + c.name);
    fs::create_directories(tree);
    // Sets up the dangerous state: meta.plist and stored-a are now two names of one file.
    ASSERT_TRUE(copyFileIfExists(dir / "record" / "aa" / "stored-a", tree / "meta.plist")) << c.name;
    ASSERT_TRUE(c.copy(dir / "record" / "bb" / "stored-b", tree / "meta.plist")) << c.name;
    EXPECT_EQ(read(dir / "record" / "aa" / "stored-a"), "stored a") << c.name;
    EXPECT_EQ(read(tree / "meta.plist"), "stored b, longer") << c.name;
    EXPECT_NE(inode(tree / "meta.plist"), inode(dir / "record" / "aa" / "stored-a")) << c.name;
    // The tree held just meta.plist, so a second entry would be a leftover of the replacement.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tree)) ++entries;
    EXPECT_EQ(entries, 1u) << c.name << ": no temporary file stays";
  }
  // The linking copy has to give the target a link to its new source, not fall back to copying
  // bytes.
  EXPECT_EQ(inode(dir / "tree-link" / "meta.plist"), inode(dir / "record" / "bb" / "stored-b")) << "still a link";
  // A symbolic link in the target's place is replaced, not followed.
  put(dir / "outside", "outside");
  fs::create_symlink(dir / "outside", dir / "tree-link" / "sym");
  ASSERT_TRUE(copyFileIfExists(dir / "record" / "aa" / "stored-a", dir / "tree-link" / "sym"));
  EXPECT_EQ(read(dir / "outside"), "outside");
  EXPECT_FALSE(fs::is_symlink(dir / "tree-link" / "sym"));
}

TEST_F(RecordHelpers, RecordKindAndAppCount) {
  // A null text means the file is not written at all. A record type in the meta file wins over the
  // lists, and an odd or broken one gives "unknown". Without a meta file, two empty lists mean
  // "full" and an entry in either means "partial". The count is -1 when the app list is missing or
  // is not a list. Category ids, empty ids and repeats after trimming are not counted, so the row
  // with four such entries gives 1.
  struct Case {
    const char* meta;
    const char* cats;
    const char* apps;
    std::string kind;
    int64_t count;
  } cases[] = {
      {nullptr, nullptr, "[]", "full", 0},
      {nullptr, nullptr, R"([{"BundleId":"com.a","Container":""}])", "partial", 1},
      {nullptr, "not json", R"([])", "unknown", 0},
      {nullptr, R"(["notes"])", "[]", "partial", 0},
      {nullptr, nullptr, nullptr, "unknown", -1},
      {R"({"Type":"full"})", R"(["notes"])", "[]", "full", 0},
      {R"({"Type":"odd"})", nullptr, "[]", "unknown", 0},
      {"{broken", nullptr, "[]", "unknown", 0},
      {nullptr, nullptr, R"([{"BundleId":"sysdata:notes"},{"BundleId":" com.a "},{"BundleId":"com.a"},{"BundleId":""}])",
       "partial", 1},
      {nullptr, nullptr, R"({"not":"a list"})", "unknown", -1},
      // Two chosen apps with the shared container and the extension their domains added: two apps.
      {nullptr, nullptr,
       R"([{"BundleId":"com.a","Container":"/c/A"},{"BundleId":"com.b","Container":"/c/B"},)"
       R"({"BundleId":"group.com.a","Container":""},{"BundleId":"com.a.widget","Container":""}])",
       "partial", 2},
      // An app whose id merely starts like another's is an app of its own.
      {nullptr, nullptr, R"([{"BundleId":"com.a"},{"BundleId":"com.ab"}])", "partial", 2},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A record of its own for every row, since a file left by an earlier row would otherwise be
    // read in place of one the row leaves out.
    fs::path r = record("K", "r" + std::to_string(i++));
    if (c.meta) put(r / svc::kRecordMetaFile, c.meta);
    if (c.cats) put(r / svc::kCategoriesFile, c.cats);
    if (c.apps) put(r / svc::kAppListFile, c.apps);
    EXPECT_EQ(recordKind(r), c.kind) << r;
    EXPECT_EQ(recordAppCount(r), c.count) << r;
  }
}

TEST_F(RecordHelpers, RecordListSkipsTreesWorkFoldersAndUnmarkedFolders) {
  // A device without a folder has an empty list, which is a success and not an error.
  EXPECT_TRUE(listBackupRecords(root / "nobody").value().empty());
  fs::path a = record("D", "2026-01-01_00-00-00");
  put(a / svc::kAppListFile, "[]");
  fs::create_directories(a.string() + "_unback/var");
  fs::path b = record("D", "2026-01-02_00-00-00");
  put(b / svc::kAppListFile, R"([{"BundleId":"com.a","Container":""}])");
  put(b / svc::kCategoriesFile, R"(["notes"])");
  // record() gives these three a marker as well, so their names alone have to keep them off the
  // list.
  record("D", "2026-01-03_00-00-00.inprogress");
  record("D", "2026-01-01_00-00-00.staging");
  record("D", "2026-01-01_00-00-00.staging-123-4");
  fs::create_directories(root / "D" / "empty");
  put(root / "D" / "file", "x");
  auto list = listBackupRecords(root / "D");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The older record comes first, although a directory is read in no particular order.
  EXPECT_EQ((*list)[0].Name, "2026-01-01_00-00-00");
  EXPECT_EQ((*list)[0].UnbackPath, a.string() + "_unback");
  EXPECT_EQ((*list)[0].Type, "full");
  // Neither record has a manifest, so the flag stays unset: "not known" is kept apart from "not
  // encrypted".
  EXPECT_FALSE((*list)[0].Encrypted.has_value());
  EXPECT_EQ((*list)[1].UnbackPath, "");
  EXPECT_EQ((*list)[1].Type, "partial");
  EXPECT_EQ((*list)[1].AppCount, 1);
  auto sel = recordSelection(b);
  // Apps come first, then the categories with their prefix put back.
  EXPECT_EQ(sel.KeepIDs, (std::vector<std::string>{"com.a", "sysdata:notes"}));
  EXPECT_FALSE(sel.Prepared);
  EXPECT_TRUE(recordSelection(a).Prepared);
  EXPECT_TRUE(recordSelection(a).KeepIDs.empty());
}

TEST_F(RecordHelpers, RecordFilesAreNotWritableByOthers) {
  fs::path r = record("M", "r");
  ASSERT_TRUE(writeAppList(r, {}));
  ASSERT_TRUE(writeRecordMeta(r, "full", {}));
  ASSERT_TRUE(writeCategories(r, {"notes"}));
  for (auto name : {svc::kAppListFile, svc::kRecordMetaFile, svc::kCategoriesFile}) {
    struct stat st {};
    ASSERT_EQ(::stat((r / name).c_str(), &st), 0);
    // An exact match: the owner reads and writes, others read. The mask removes the file type bits
    // that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  // An empty list has to be written out as "[]", because recordKind takes a missing app list for
  // "unknown" and an empty one for "full".
  EXPECT_EQ(readTextFile(r / svc::kAppListFile, 100).value(), "[]");
}

}  // namespace
}  // namespace tovrax::backup
