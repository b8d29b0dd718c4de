// The sample phone's record and extracted tree: what the backup service, the simulator and the
// readers' tests rely on.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/files.h"
#include "plist/plist.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::sampletree {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;

// Reads at most 1 GiB. A failed read is recorded as a test failure naming the path and then yields
// empty bytes, so the caller runs on; the recorded failure is what tells an unreadable file from
// an empty one.
Bytes slurp(const fs::path& p) {
  auto b = readFile(p, size_t{1} << 30);
  EXPECT_TRUE(b) << p;
  return b ? *b : Bytes{};
}

// Gives null, with the failure recorded, when the bytes do not decode. Callers therefore assert
// the pointer before they call get on it.
plist::ValuePtr plistAt(const fs::path& p) {
  Bytes b = slurp(p);
  auto tree = plist::DecodePlistTree(b);
  EXPECT_TRUE(tree) << p;
  return tree ? *tree : nullptr;
}

// One row of the Files table without its key. The file column holds the metadata archive of the
// entry, not the content of the file.
struct Row {
  std::string domain, relativePath;
  int flags;
  Bytes file;
};

// Keys the rows by fileID, so two rows with one id would collapse into one and show up as a wrong
// size in the caller's count. If the open or the prepare fails, the failure is recorded and the
// step loop ends at once with an empty map.
std::map<std::string, Row> manifestRows(const fs::path& db) {
  std::map<std::string, Row> rows;
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, "SELECT fileID, domain, relativePath, flags, file FROM Files", -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
    auto blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 4));
    // The blob is copied here because SQLite's column pointers stay valid only until the next step
    // or finalize.
    rows[text(0)] = {text(1), text(2), sqlite3_column_int(st, 3), Bytes(blob, blob + sqlite3_column_bytes(st, 4))};
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// Reduces a tree to a map that can be compared with ==. Folders get a trailing slash and empty
// bytes, so an empty folder differs from an empty file. Times and permissions are not part of the
// comparison.
std::map<std::string, Bytes> treeContents(const fs::path& root) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // This test comes first because is_regular_file follows links and would take a link to a file
    // for the file itself.
    if (e.is_symlink()) out[rel] = toBytes(fs::read_symlink(e.path()).string());
    else if (e.is_regular_file()) out[rel] = slurp(e.path());
    else out[rel + "/"] = {};
  }
  return out;
}

TEST(SampleRecord, ManifestListsEveryFileAndStoresEachFileUnderItsHashedName) {
  TempDir out;
  Phone phone = buildPhone();
  auto record = writeRecord(phone, out.path());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, fs::path(out.path()) / std::string(kSampleUDID) / std::string(kSampleRecordName));
  auto rows = manifestRows(*record / "Manifest.db");
  // Equal sizes together with the lookup of each phone file below prove both directions: no file
  // lacks a row, and no row lacks a file.
  ASSERT_EQ(rows.size(), phone.files.size());
  for (const auto& f : phone.files) {
    std::string id = fileIDOf(f.domain, f.relativePath);
    // Asserted before the indexing below, since operator[] on a missing id would insert an empty
    // Row and hide the real cause.
    ASSERT_TRUE(rows.count(id)) << f.domain << " " << f.relativePath;
    const Row& r = rows[id];
    EXPECT_EQ(r.domain, f.domain);
    EXPECT_EQ(r.relativePath, f.relativePath);
    EXPECT_EQ(r.flags, f.kind == FileKind::File ? 1 : f.kind == FileKind::Folder ? 2 : 4);
    // Contents lie in a folder named by the first two characters of the id: an id that begins 662b
    // is stored under 66/. Folders and links have a row but no stored content.
    fs::path stored = *record / id.substr(0, 2) / id;
    if (f.kind == FileKind::File) EXPECT_EQ(slurp(stored), f.data) << f.relativePath;
    else EXPECT_FALSE(fs::exists(stored));
    // Each row's metadata record is a keyed archive naming the file's path.
    auto tree = plist::DecodePlistTree(r.file);
    ASSERT_TRUE(tree);
    // The path is expected at index 2 of the archive's object list, so the order in which the
    // writer adds objects is part of what is checked.
    EXPECT_EQ((*tree)->get("$objects")->at(2)->asString(), f.relativePath);
  }
  // A known id: SHA-1 of "HomeDomain-Library/Preferences/com.apple.springboard.plist".
  EXPECT_TRUE(rows.count("662bc19b13aecef58a7e855d0316e4cf61e2642b"));
  // Parent folders and domain roots are listed, as a device lists them.
  EXPECT_TRUE(rows.count(fileIDOf("CameraRollDomain", "Media/DCIM/100APPLE")));
  EXPECT_TRUE(rows.count(fileIDOf("AppDomain-com.example.fieldnotes", "")));
}

TEST(SampleRecord, PropertyListsDescribeThePhoneAndItsApps) {
  TempDir out;
  // A UDID other than the default, and below a record name of its own, show that the lists are
  // filled from the options and not from the sample constants.
  Phone phone = buildPhone({.udid = "SAMPLE-UDID-2"});
  auto record = writeRecord(phone, out.path(), "rec");
  ASSERT_TRUE(record);
  auto info = plistAt(*record / "Info.plist");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get("Unique Identifier")->asString(), "SAMPLE-UDID-2");
  EXPECT_EQ(info->get("Product Version")->asString(), phone.identity.productVersion);
  auto apps = info->get("Applications");
  ASSERT_TRUE(apps);
  for (const auto& a : phone.apps) {
    ASSERT_TRUE(apps->get(a.bundleID)) << a.bundleID;
    // Presence is asserted first because the next line dereferences the data.
    ASSERT_TRUE(apps->get(a.bundleID)->get("iTunesMetadata")->asData());
    EXPECT_EQ(*apps->get(a.bundleID)->get("iTunesMetadata")->asData(), a.iTunesMetadata);
  }
  auto manifest = plistAt(*record / "Manifest.plist");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->get("IsEncrypted")->asBool(), false);
  EXPECT_EQ(manifest->get("Lockdown")->get("UniqueDeviceID")->asString(), "SAMPLE-UDID-2");
  EXPECT_TRUE(manifest->get("Applications")->get("com.example.fieldnotes"));
  auto status = plistAt(*record / "Status.plist");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get("SnapshotState")->asString(), "finished");
}

TEST(SampleRecord, UnpackedTreeHoldsDevicePathsContainersAndAppFolders) {
  TempDir out;
  Phone phone = buildPhone();
  fs::path tree = fs::path(out.path()) / "t_unback";
  ASSERT_TRUE(writeUnbackTree(phone, tree));
  EXPECT_EQ(slurp(tree / "var/mobile/Library/Preferences/com.apple.springboard.plist"),
            phone.find("HomeDomain", "Library/Preferences/com.apple.springboard.plist")->data);
  EXPECT_TRUE(fs::is_regular_file(tree / "var/mobile/Media/DCIM/100APPLE/IMG_0001.JPG"));
  EXPECT_TRUE(fs::is_regular_file(tree / "var/Keychains/keychain-backup.plist"));

  const PhoneApp* notes = phone.app("com.example.fieldnotes");
  ASSERT_TRUE(notes);
  // The container is an absolute device path. Without its "/private/" prefix it becomes relative;
  // joining an absolute path to tree would drop tree altogether and look on the host.
  fs::path container = tree / notes->container.substr(std::string("/private/").size());
  const Bytes& note = phone.find("AppDomain-com.example.fieldnotes", "Documents/Inbox/note1.txt")->data;
  EXPECT_EQ(slurp(container / "Documents/Inbox/note1.txt"), note);
  // The same note is expected twice, in the container under its device path and in the folder
  // named by the bundle id, so a change to the writer must keep both in step.
  EXPECT_EQ(slurp(tree / "Apps/com.example.fieldnotes/Documents/Inbox/note1.txt"), note);
  EXPECT_TRUE(fs::is_regular_file(tree / "Apps/group.com.example.fieldnotes/Shared/widget.json"));
  EXPECT_TRUE(fs::is_directory(tree / "Apps/com.example.tidepool/Library/Caches"));
  ASSERT_TRUE(fs::is_symlink(container / "Documents/latest"));
  // The stored target is compared as text. It is relative, so it resolves to
  // Documents/Inbox/note1.txt inside this container wherever the tree is placed.
  EXPECT_EQ(fs::read_symlink(container / "Documents/latest"), "Inbox/note1.txt");
  auto meta = plistAt(container / ".com.apple.mobile_container_manager.metadata.plist");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->get("MCMMetadataIdentifier")->asString(), "com.example.fieldnotes");
  auto group = notes->groupContainers.at("group.com.example.fieldnotes");
  // 9 is the length of "/private/", cut off for the same reason as above.
  meta = plistAt(tree / group.substr(9) / ".com.apple.mobile_container_manager.metadata.plist");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->get("MCMMetadataIdentifier")->asString(), "group.com.example.fieldnotes");
  struct stat st{};
  ASSERT_EQ(::lstat((tree / "var/mobile/Library/Preferences").c_str(), &st), 0);
  // Adding an entry to a folder changes its modification time, so this holds only if the writer
  // sets folder times after it has filled them.
  EXPECT_EQ(st.st_mtime, kSampleTime);
  EXPECT_FALSE(fs::exists(fs::path(tree.string() + ".sampletree-tmp")));
}

TEST(SampleRecord, TwoRunsWriteIdenticalBytesAndAScaledPhoneDependsOnlyOnItsSeed) {
  TempDir a, b;
  // 3 << 20 is 3 MiB, 3145728 bytes.
  Options scaled{.scaleBytes = 3 << 20, .seed = 7};
  for (const TempDir* d : {&a, &b}) {
    // The phone is built anew in each round, so the comparison covers building as well as writing.
    // The unpacked tree goes beside the record with "_unback" added to its name, which puts both
    // under the folder that treeContents walks.
    Phone phone = buildPhone(scaled);
    auto record = writeRecord(phone, d->path());
    ASSERT_TRUE(record);
    ASSERT_TRUE(writeUnbackTree(phone, record->string() + "_unback"));
  }
  auto ta = treeContents(a.path()), tb = treeContents(b.path());
  EXPECT_EQ(ta.size(), tb.size());
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both maps with
  // megabytes of contents.
  EXPECT_TRUE(ta == tb);

  Phone phone = buildPhone(scaled);
  uint64_t media = 0;
  for (const auto& f : phone.files)
    if (f.relativePath.starts_with("Media/DCIM/100APPLE/IMG_1")) media += f.data.size();
  // The prefix IMG_1 takes in generated pictures such as IMG_1000 and leaves out the fixed
  // IMG_0001, so the sum measures the scaling alone. The requested size is a lower bound.
  EXPECT_GE(media, scaled.scaleBytes);
  // Same scale with another seed: the picture's name stays and its bytes change.
  Phone other = buildPhone({.scaleBytes = 3 << 20, .seed = 8});
  EXPECT_NE(other.find("CameraRollDomain", "Media/DCIM/100APPLE/IMG_1000.JPG")->data,
            phone.find("CameraRollDomain", "Media/DCIM/100APPLE/IMG_1000.JPG")->data);
}

TEST(SampleRecord, AppDatabaseComesFromItsScriptWithNullsKept) {
  Phone phone = buildPhone();
  const PhoneFile* f = phone.find("AppDomain-com.example.fieldnotes", "Documents/notes.sqlite");
  ASSERT_TRUE(f);
  TempDir d;
  ASSERT_TRUE(writeFileAtomic(d / "n.sqlite", f->data));
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2((d / "n.sqlite").c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // count(*) counts rows while count(title) passes over NULL, so 3 and 2 mean one note with a NULL
  // title. Had the script's NULL become an empty string, both would be 3.
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*), count(title) FROM note", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 3);
  EXPECT_EQ(sqlite3_column_int(st, 1), 2);
  sqlite3_finalize(st);
  sqlite3_close(h);
  EXPECT_FALSE(databaseFromSQL("CREATE TABLE broken (").has_value());
}

TEST(SampleTreeTool, WritesRecordAndTreeAndRefusesBadArguments) {
  TempDir out;
  std::string tool = TOVRAX_SAMPLETREE_PATH;
  std::string cmd = tool + " --out " + out.path() + " --udid U1 > " + out.path() + "/paths.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::path record = fs::path(out.path()) / "U1" / std::string(kSampleRecordName);
  EXPECT_TRUE(fs::is_regular_file(record / "Manifest.db"));
  EXPECT_TRUE(fs::is_directory(record.string() + "_unback"));
  auto printed = readTextFile(out / "paths.txt", 4096);
  ASSERT_TRUE(printed);
  // Standard output is exactly two lines, the record's path and then the tree's, so a script can
  // read them by position.
  EXPECT_EQ(*printed, record.string() + "\n" + record.string() + "_unback\n");
  // In turn: no arguments, an option without its value, a scale that is not a plain number, a UDID
  // that would name the parent folder, and an unknown option. Any nonzero exit status counts as a
  // refusal.
  for (std::string bad : {"", " --out", " --out x --scale 1k", " --out x --udid ..", " --bogus 1"})
    EXPECT_NE(std::system((tool + bad + " 2>/dev/null").c_str()), 0) << bad;
}

}  // namespace
}  // namespace tovrax::sampletree
