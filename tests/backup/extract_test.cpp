// Pruning and extraction against the simulated phone: the three ways a tree gets its app folders,
// the system-data files, the cut of a partial record and what it never touches, and an encrypted
// record read by an independent reader (python3-cryptography) that must agree with ours.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "app/catalogue.h"
#include "app/datadirs.h"
#include "backup/contents_protocol.h"
#include "backup/keychain.h"
#include "backup/record_paths.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "db/sqlite.h"
#include "plist/plist.h"
#include "plist/python_peer.h"
#include "test_files.h"
#include "service_fixture.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::backup {
namespace {
namespace fs = std::filesystem;
using sampletree::fileIDOf;

mode_t modeOf(const fs::path& p) {
  struct stat s {};
  ::stat(p.c_str(), &s);
  return s.st_mode & 0777;
}
ino_t inodeOf(const fs::path& p) {
  struct stat s {};
  ::stat(p.c_str(), &s);
  return s.st_ino;
}
std::string text(const fs::path& p) { return toString(readFile(p, 1 << 24).value_or(Bytes{})); }
fs::path stored(const fs::path& rec, std::string_view domain, std::string_view rel) {
  std::string id = fileIDOf(domain, rel);
  return rec / id.substr(0, 2) / id;
}

class Extraction : public SimPhone {
 protected:
  void SetUp() override {
    SimPhone::SetUp();
    ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
  }
  fs::path unpack(const fs::path& rec, const std::string& password = "") {
    auto r = svc().DecryptBackupRecord(rec.string(), password);
    EXPECT_EQ(r.status, 0) << r.error;
    return r.status == 0 ? fs::path(r.data["UnbackPath"].get<std::string>()) : fs::path();
  }
  fs::path partialBackup(std::vector<BackupItem> selection) {
    auto r = svc().backupFromDevice(true, std::move(selection));
    EXPECT_EQ(r.status, 0) << r.error;
    return r.status == 0 ? fs::path(r.data["RecordPath"].get<std::string>()) : fs::path();
  }
  int64_t rows(const fs::path& rec) {
    auto db = db::openSQLiteReadOnly(rec / "Manifest.db").value();
    return db::countTableRows(db, "Files").count;
  }
  void sql(const fs::path& rec, std::string_view statement) {
    auto db = db::Database::open(rec / "Manifest.db").value();
    ASSERT_TRUE(db.exec(statement));
  }
  std::string container() const { return sampletree::buildPhone().app(notes)->container; }
  // A row of the record's manifest with its stored file.
  void addRow(const fs::path& rec, const std::string& domain, const std::string& rel, std::string_view bytes) {
    fs::path file = stored(rec, domain, rel);
    ASSERT_TRUE(ensureDir(file.parent_path()));
    ASSERT_TRUE(writeFileAtomic(file, bytes));
    sql(rec, "INSERT OR REPLACE INTO Files (fileID, domain, relativePath, flags, file) VALUES ('" +
                 file.filename().string() + "', '" + domain + "', '" + rel + "', 1, NULL)");
  }
  // Every stored file of the record with its bytes.
  std::map<std::string, std::string> storedFiles(const fs::path& rec) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(rec))
      if (e.is_regular_file() && e.path().parent_path().filename().string().size() == 2)
        out[fs::relative(e.path(), rec).string()] = text(e.path());
    return out;
  }
  const std::string notes = "com.example.fieldnotes";
};

TEST_F(Extraction, PlainFullRecordFromTheUnpackedContainers) {
  fs::path rec = fullBackup();
  fs::path tree = unpack(rec);
  ASSERT_FALSE(tree.empty());
  fs::path data = tree / "var/mobile/Containers/Data/Application";
  // A container without metadata and one with an empty identifier are passed over; a second
  // container of the same identifier merges into its folder.
  ASSERT_TRUE(ensureDir(data / "NOMETA"));
  ASSERT_TRUE(writeFileAtomic(data / "NOMETA/x.txt", std::string_view("x")));
  ASSERT_TRUE(ensureDir(data / "EMPTYID"));
  ASSERT_TRUE(writeFileAtomic(data / "EMPTYID" / std::string(".com.apple.mobile_container_manager.metadata.plist"),
                              plist::EncodePlistBytes(plist::Value::dict({{"MCMMetadataIdentifier", " "}}),
                                                      plist::PlistFormat::Binary).value()));
  ASSERT_TRUE(ensureDir(data / "SECOND"));
  ASSERT_TRUE(writeFileAtomic(data / "SECOND" / std::string(".com.apple.mobile_container_manager.metadata.plist"),
                              plist::EncodePlistBytes(plist::Value::dict({{"MCMMetadataIdentifier", notes}}),
                                                      plist::PlistFormat::Binary).value()));
  ASSERT_TRUE(ensureDir(data / "SECOND/Documents"));
  ASSERT_TRUE(writeFileAtomic(data / "SECOND/Documents/second.txt", std::string_view("2")));
  // An identifier that would climb out of Apps stays one folder inside it.
  ASSERT_TRUE(ensureDir(data / "CLIMB"));
  ASSERT_TRUE(writeFileAtomic(data / "CLIMB" / std::string(".com.apple.mobile_container_manager.metadata.plist"),
                              plist::EncodePlistBytes(plist::Value::dict({{"MCMMetadataIdentifier", "../../out"}}),
                                                      plist::PlistFormat::Binary).value()));
  ASSERT_TRUE(writeFileAtomic(data / "CLIMB/x.txt", std::string_view("x")));
  // Both containers hold a metadata list at their root: one place in the app's folder. The first
  // container by path wins, and neither container's own list changes.
  const std::string meta(rc::kContainerMetadataFile);
  fs::path own = tree / sampletree::buildPhone().app(notes)->container.substr(std::string("/private/").size());
  std::vector<fs::path> sameId{own, data / "SECOND"};
  std::sort(sameId.begin(), sameId.end());
  std::string ownMeta = text(own / meta), secondMeta = text(data / "SECOND" / meta);
  ASSERT_NE(ownMeta, secondMeta);
  for (int round = 0; round < 2; ++round) {  // a second run re-links what is already there
    auto r = svc().ExtractBackupApps(rec.string(), tree.string(), "");
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.data, tree.string());
    EXPECT_EQ(text(own / meta), ownMeta);
    EXPECT_EQ(text(data / "SECOND" / meta), secondMeta);
    EXPECT_EQ(text(tree / "Apps" / notes / meta), text(sameId.front() / meta));
  }
  fs::path app = tree / "Apps" / notes;
  EXPECT_EQ(text(app / "Documents/Inbox/note1.txt"), "Check the tide tables before leaving.\n");
  EXPECT_EQ(text(app / "Documents/second.txt"), "2");
  EXPECT_EQ(text(tree / "Apps/group.com.example.fieldnotes/Shared/widget.json"), "{\"title\":\"Tide tables\"}\n");
  auto container = sampletree::buildPhone().app(notes)->container;
  EXPECT_EQ(inodeOf(app / "Documents/Inbox/note1.txt"),
            inodeOf(tree / container.substr(std::string("/private/").size()) / "Documents/Inbox/note1.txt"))
      << "linked, not copied";
  EXPECT_FALSE(fs::exists(tree / "Apps/_")) << "nothing for the empty identifier";
  EXPECT_EQ(text(tree / "Apps/.._.._out/x.txt"), "x");
  EXPECT_FALSE(fs::exists(tree.parent_path() / "out"));
  EXPECT_EQ(rates().back(), 100.0);
}

TEST_F(Extraction, AnEmptyContainerRootStillCountsSoTheManifestIsNotUsed) {
  fs::path rec = fullBackup();
  fs::path tree = unpack(rec);
  fs::remove_all(tree / "var/mobile/Containers/Data/Application");
  fs::remove_all(tree / "var/mobile/Containers/Shared/AppGroup");
  ASSERT_TRUE(ensureDir(tree / "var/mobile/Containers/Data/Application"));
  ASSERT_EQ(svc().ExtractBackupApps(rec.string(), tree.string(), "").status, 0);
  EXPECT_FALSE(fs::exists(tree / "Apps" / notes));
}

TEST_F(Extraction, PartialRecordPrunedThenFilledFromItsStoredFiles) {
  fs::path rec = partialBackup({{notes, container()}, {"sysdata:notes", ""}});
  ASSERT_FALSE(rec.empty());
  // A row whose path climbs out of its folder, and one whose file id would name a path.
  std::string climbID = fileIDOf("AppDomain-" + notes, "../escape.txt");
  ASSERT_TRUE(ensureDir(rec / climbID.substr(0, 2)));
  ASSERT_TRUE(writeFileAtomic(rec / climbID.substr(0, 2) / climbID, std::string_view("climbed")));
  ASSERT_TRUE(writeFileAtomic(rec.parent_path() / "victim", std::string_view("keep me")));
  sql(rec, "INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES ('" + climbID + "', 'AppDomain-" +
               notes + "', '../escape.txt', 1, NULL), ('../victim', 'HomeDomain', 'Library/x', 1, NULL), "
               "('ab12', 'AppDomain-" + notes + "', 'Documents/gone.txt', 1, NULL)");
  // The device's backup also carried a file of an app that was not chosen.
  fs::path tidepool = stored(rec, "AppDomain-com.example.tidepool", "Documents/stations.json");
  ASSERT_TRUE(ensureDir(tidepool.parent_path()));
  ASSERT_TRUE(writeFileAtomic(tidepool, std::string_view("[]")));
  sql(rec, "INSERT OR IGNORE INTO Files (fileID, domain, relativePath, flags, file) VALUES ('" +
               tidepool.filename().string() + "', 'AppDomain-com.example.tidepool', 'Documents/stations.json', 1, NULL)");
  int64_t before = rows(rec);

  auto sel = svc().GetBackupRecordSelection(rec.string());
  std::vector<std::string> keep = sel.data["KeepIDs"].get<std::vector<std::string>>();
  auto p = svc().PruneBackupToApps(rec.string(), keep, "");
  ASSERT_EQ(p.status, 0) << p.error;
  EXPECT_FALSE(fs::exists(tidepool)) << "another app's file is gone";
  EXPECT_TRUE(fs::exists(stored(rec, "AppDomain-" + notes, "Documents/Inbox/note1.txt")));
  EXPECT_TRUE(fs::exists(stored(rec, "HomeDomain", "Library/Notes/notes.sqlite"))) << "a kept category";
  EXPECT_EQ(text(rec.parent_path() / "victim"), "keep me") << "a file id is never a path";
  EXPECT_LT(rows(rec), before);
  {
    auto db = db::openSQLiteReadOnly(rec / "Manifest.db").value();
    auto q = db.prepare("SELECT COUNT(*) FROM Files WHERE fileID IN ('ab12', '../victim')").value();
    ASSERT_TRUE(q.step().value());
    EXPECT_EQ(q.int64(0), 0) << "rows whose stored file is missing are removed too";
  }
  EXPECT_FALSE(rates().empty());
  EXPECT_EQ(rates().back(), 100.0);

  fs::path tree = unpack(rec);
  ASSERT_TRUE(fs::is_empty(tree)) << "a partial record's tree starts empty";
  auto r = svc().ExtractBackupApps(rec.string(), tree.string(), "");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(text(tree / "Apps" / notes / "Documents/Inbox/note1.txt"), "Check the tide tables before leaving.\n");
  EXPECT_EQ(text(tree / "Apps" / notes / "_/escape.txt"), "climbed") << "two dots become a folder named _";
  EXPECT_FALSE(fs::exists(tree / "Apps/com.example.tidepool"));
  EXPECT_TRUE(fs::exists(tree / "var/mobile/Library/Notes/notes.sqlite")) << "the category's file at its device path";
}

// Several rows for one place in an app's folder: the record's stored files keep their bytes, the
// first row placed wins (the app's own domain, then groups, then extensions, each by path), and
// an app whose identifier merely begins with this one's stays out of its folder.
TEST_F(Extraction, RowsSharingAPlaceNeverChangeTheRecordsStoredFiles) {
  fs::path rec = partialBackup({{notes, container()}});
  ASSERT_FALSE(rec.empty());
  const std::string meta(rc::kContainerMetadataFile);
  addRow(rec, "AppDomainPlugin-" + notes + ".widget", meta, "plug-in metadata");
  addRow(rec, "AppDomain-" + notes, meta, "own metadata");
  addRow(rec, "AppDomainGroup-" + notes + ".shared", meta, "group metadata");
  addRow(rec, "AppDomainPlugin-" + notes + "pro.widget", "Documents/pro.txt", "another app's");
  addRow(rec, "AppDomain-" + notes, "Documents/a_b", "second by path");
  addRow(rec, "AppDomain-" + notes, "Documents/a:b", "first by path");
  auto before = storedFiles(rec);
  fs::path tree = unpack(rec);
  ASSERT_FALSE(tree.empty());
  for (int run = 1; run <= 2; ++run) {
    auto r = svc().ExtractBackupApps(rec.string(), tree.string(), "");
    ASSERT_EQ(r.status, 0) << r.error;
    auto now = storedFiles(rec);
    std::string changed;
    for (const auto& [name, bytes] : before)
      if (now[name] != bytes) changed += name + " ";
    EXPECT_EQ(now.size(), before.size()) << "run " << run;
    EXPECT_EQ(changed, "") << "run " << run << ": stored files changed";
    EXPECT_EQ(text(tree / "Apps" / notes / meta), "own metadata") << "run " << run;
    EXPECT_EQ(text(tree / "Apps" / (notes + ".widget") / meta), "plug-in metadata") << "its own folder";
    EXPECT_EQ(text(tree / "Apps" / notes / "Documents/a_b"), "first by path") << "run " << run;
    EXPECT_FALSE(fs::exists(tree / "Apps" / notes / "Documents/pro.txt"));
    EXPECT_EQ(text(tree / "Apps" / (notes + "pro.widget") / "Documents/pro.txt"), "another app's");
  }
}

// Two home domains map to one folder: the category's rows of both that share a path give one file,
// the first by domain, and the record's stored files keep their bytes.
TEST_F(Extraction, HomeDomainsSharingAPathGiveTheFirstAndKeepTheRecord) {
  fs::path rec = partialBackup({{notes, container()}, {"sysdata:sms", ""}});
  ASSERT_FALSE(rec.empty());
  addRow(rec, "MediaDomain", "Library/SMS/shared.txt", "media");
  addRow(rec, "HomeDomain", "Library/SMS/shared.txt", "home");
  auto before = storedFiles(rec);
  fs::path tree = unpack(rec);
  ASSERT_FALSE(tree.empty());
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(svc().ExtractBackupApps(rec.string(), tree.string(), "").status, 0);
    EXPECT_EQ(text(tree / "var/mobile/Library/SMS/shared.txt"), "home") << "run " << run;
    EXPECT_TRUE(storedFiles(rec) == before) << "run " << run << ": stored files changed";
  }
}

// A prune cut short between its commit and its file removal left stored files whose rows are gone:
// the next prune removes them, and nothing else, over the manifest it has just committed; an
// extraction removes nothing of the record.
TEST_F(Extraction, StoredFilesWithoutRowsGoAtTheNextPrune) {
  fs::path rec = partialBackup({{notes, container()}});
  ASSERT_FALSE(rec.empty());
  auto orphan = [&](const std::string& rel) {
    fs::path file = stored(rec, "AppDomain-" + notes, rel);
    EXPECT_TRUE(ensureDir(file.parent_path()));
    EXPECT_TRUE(writeFileAtomic(file, std::string_view("row gone")));
    return file;
  };
  // Not stored files: a short name, a name of another folder, a file outside the record.
  fs::path shortName = rec / "ab" / "ab12";
  ASSERT_TRUE(ensureDir(shortName.parent_path()));
  ASSERT_TRUE(writeFileAtomic(shortName, std::string_view("kept")));
  fs::path inNotes = stored(rec, "AppDomain-" + notes, "Documents/Inbox/note1.txt");
  ASSERT_TRUE(fs::exists(inNotes));
  fs::path misplaced = rec / (inNotes.parent_path().filename() == "00" ? "01" : "00") / inNotes.filename();
  ASSERT_TRUE(ensureDir(misplaced.parent_path()));
  ASSERT_TRUE(writeFileAtomic(misplaced, std::string_view("kept")));
  fs::path outside = rec.parent_path() / "ff" / std::string(40, 'f');
  ASSERT_TRUE(ensureDir(outside.parent_path()));
  ASSERT_TRUE(writeFileAtomic(outside, std::string_view("kept")));

  fs::path first = orphan("Documents/first.txt");
  ASSERT_EQ(svc().PruneBackupToApps(rec.string(), {notes}, "").status, 0);
  EXPECT_FALSE(fs::exists(first));
  fs::path second = orphan("Documents/second.txt");
  fs::path tree = unpack(rec);
  ASSERT_EQ(svc().ExtractBackupApps(rec.string(), tree.string(), "").status, 0);
  EXPECT_TRUE(fs::exists(second));
  ASSERT_EQ(svc().PruneBackupToApps(rec.string(), {notes}, "").status, 0);
  EXPECT_FALSE(fs::exists(second));
  for (const auto& kept : {shortName, inNotes, misplaced, outside}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(text(tree / "Apps" / notes / "Documents/Inbox/note1.txt"), "Check the tide tables before leaving.\n");
}

// A prune removes a stored file only inside the record's real folder. A hash folder moved out of
// the record and linked back, and a link in a stored file's place, are left alone whatever their
// rows say, and counted in the answer; the rows go as for any file not kept.
TEST_F(Extraction, APruneNeverRemovesAFileOutsideItsRecord) {
  fs::path rec = partialBackup({{notes, container()}});
  ASSERT_FALSE(rec.empty());
  std::set<std::string> used;  // hash folders of the record's rows
  {
    auto db = db::openSQLiteReadOnly(rec / "Manifest.db").value();
    auto q = db.prepare("SELECT DISTINCT lower(substr(fileID, 1, 2)) FROM Files").value();
    while (q.step().value_or(false)) used.insert(q.text(0));
  }
  std::vector<std::string> unused;
  for (int i = 0; i < 256 && unused.size() < 2; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", i);
    if (!used.count(hex) && !fs::exists(rec / hex)) unused.push_back(hex);
  }
  ASSERT_EQ(unused.size(), 2u);
  std::string linkedFolderID = unused[0] + std::string(38, 'a'), linkInPlaceID = unused[1] + std::string(38, 'b');
  fs::path outside = root / "outside";
  ASSERT_TRUE(ensureDir(outside));
  ASSERT_TRUE(writeFileAtomic(outside / linkedFolderID, std::string_view("the user's file")));
  ASSERT_TRUE(writeFileAtomic(outside / "target", std::string_view("another file of the user")));
  fs::create_directory_symlink(outside, rec / unused[0]);
  ASSERT_TRUE(ensureDir(rec / unused[1]));
  fs::create_symlink(outside / "target", rec / unused[1] / linkInPlaceID);
  sql(rec, "INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES ('" + linkedFolderID +
               "', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL), ('" + linkInPlaceID +
               "', 'HomeDomain', 'Library/SMS/sms.db-wal', 1, NULL)");

  auto r = svc().PruneBackupToApps(rec.string(), {notes}, "");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data["NotRemoved"], 2) << r.data.dump();
  EXPECT_EQ(text(outside / linkedFolderID), "the user's file");
  EXPECT_EQ(text(outside / "target"), "another file of the user");
  EXPECT_TRUE(fs::is_symlink(rec / unused[1] / linkInPlaceID)) << "left where it is";
  auto db = db::openSQLiteReadOnly(rec / "Manifest.db").value();
  auto q = db.prepare("SELECT COUNT(*) FROM Files WHERE fileID IN ('" + linkedFolderID + "', '" + linkInPlaceID + "')")
               .value();
  ASSERT_TRUE(q.step().value());
  EXPECT_EQ(q.int64(0), 0);
  EXPECT_TRUE(fs::exists(stored(rec, "AppDomain-" + notes, "Documents/Inbox/note1.txt"))) << "the kept app's file";
}

// A category or app that cannot be placed fails the extraction with a translated message naming
// it; everything else is placed and stays, and nothing is read or written outside the tree.
// Rounds: a category's stored file missing and another's replaced by a folder; the tree's
// messages folder moved out of the tree and linked back; an app container moved out and linked
// back (a full record; named by the container's folder, as its identifier is not read from outside).
TEST_F(Extraction, WhatCannotBeExtractedIsNamedInTheFailure) {
  const std::string smsDb = "Library/SMS/sms.db", contactsDb = "Library/AddressBook/AddressBook.sqlitedb";
  const std::string tides = "com.example.tidepool";
  fs::path outside = root / "outside";
  std::string linkedContainer;
  struct Round {
    const char* name;
    bool full;
    std::function<void(const fs::path& rec, const fs::path& tree)> spoil;
    std::function<std::vector<std::string>()> named;  // in the current language
  } rounds[] = {
      {"a stored file missing, another a folder", false,
       [&](const fs::path& rec, const fs::path&) {
         ASSERT_TRUE(fs::remove(stored(rec, "HomeDomain", smsDb)));
         ASSERT_TRUE(fs::remove(stored(rec, "HomeDomain", contactsDb)));
         ASSERT_TRUE(ensureDir(stored(rec, "HomeDomain", contactsDb)));
       },
       [] { return app::IsEnglish() ? std::vector<std::string>{"Messages", "Contacts"} : std::vector<std::string>{"信息", "通讯录"}; }},
      {"the messages folder linked out of the tree", false,
       [&](const fs::path&, const fs::path& tree) {
         ASSERT_TRUE(ensureDir(tree / "var/mobile/Library"));
         fs::create_directory_symlink(outside, tree / "var/mobile/Library/SMS");
       },
       [] { return app::IsEnglish() ? std::vector<std::string>{"Messages"} : std::vector<std::string>{"信息"}; }},
      {"an app container linked out of the tree", true,
       [&](const fs::path&, const fs::path& tree) {
         fs::path own = tree / sampletree::buildPhone().app(tides)->container.substr(std::string("/private/").size());
         linkedContainer = "Application/" + own.filename().string();
         fs::rename(own, outside / "container");
         fs::create_directory_symlink(outside / "container", own);
       },
       [&] { return std::vector<std::string>{linkedContainer}; }},
  };
  for (auto& round : rounds) {
    fs::remove_all(outside);
    ASSERT_TRUE(ensureDir(outside));
    fs::path rec = round.full ? fullBackup()
                              : partialBackup({{notes, container()}, {"sysdata:sms", ""}, {"sysdata:contacts", ""}});
    ASSERT_FALSE(rec.empty()) << round.name;
    if (!round.full) {
      auto keep = svc().GetBackupRecordSelection(rec.string()).data["KeepIDs"].get<std::vector<std::string>>();
      ASSERT_EQ(svc().PruneBackupToApps(rec.string(), keep, "").status, 0) << round.name;
    }
    fs::path tree = unpack(rec);
    ASSERT_FALSE(tree.empty()) << round.name;
    round.spoil(rec, tree);
    size_t outsideFiles = 0;
    for (const auto& e : fs::recursive_directory_iterator(outside)) outsideFiles += e.is_regular_file();
    for (auto lang : {app::kLanguageEnglish, app::kLanguageChinese}) {
      ASSERT_TRUE(app::SetUiLanguage(lang));
      auto r = svc().ExtractBackupApps(rec.string(), tree.string(), "");
      EXPECT_EQ(r.status, 1) << round.name;
      EXPECT_NE(r.data, r.error) << round.name << ": the translated message, the causes in Error";
      for (const auto& n : round.named())
        EXPECT_NE(r.data.get<std::string>().find(n), std::string::npos) << round.name << ": " << n << " in " << r.data;
    }
    ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
    EXPECT_EQ(text(tree / "Apps" / notes / "Documents/Inbox/note1.txt"), "Check the tide tables before leaving.\n")
        << round.name << ": what could be extracted is";
    size_t outsideAfter = 0;
    for (const auto& e : fs::recursive_directory_iterator(outside)) outsideAfter += e.is_regular_file();
    EXPECT_EQ(outsideAfter, outsideFiles) << round.name << ": nothing written outside the tree";
    EXPECT_FALSE(fs::exists(tree / "Apps" / tides / "Documents/stations.json")) << round.name << ": nor read from there";
  }
}

TEST_F(Extraction, PruneRefusalsAndItsOrderOfWork) {
  fs::path rec = partialBackup({{notes, container()}});
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(svc().PruneBackupToApps(rec.string(), {"sysdata:nope", " "}, "").data,
            app::Localize("backup_prune_selection_empty"));
  EXPECT_EQ(svc().PruneBackupToApps("", {notes}, "").data, app::Localize("backup_record_path_empty"));
  EXPECT_EQ(svc().PruneBackupToApps((root / "x").string(), {notes}, "").data, app::Localize("backup_record_invalid"));

  // A delete that fails inside the transaction: no row goes and no file either.
  std::string tideID = fileIDOf("AppDomain-com.example.tidepool", "Documents/stations.json");
  ASSERT_TRUE(ensureDir(rec / tideID.substr(0, 2)));
  ASSERT_TRUE(writeFileAtomic(rec / tideID.substr(0, 2) / tideID, std::string_view("[]")));
  sql(rec, "INSERT OR IGNORE INTO Files (fileID, domain, relativePath, flags, file) VALUES ('" + tideID +
               "', 'AppDomain-com.example.tidepool', 'Documents/stations.json', 1, NULL)");
  sql(rec, "CREATE TRIGGER refuse BEFORE DELETE ON Files WHEN old.fileID = '" + tideID +
               "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  int64_t before = rows(rec);
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(rec)) files += e.is_regular_file();
  EXPECT_EQ(svc().PruneBackupToApps(rec.string(), {notes}, "").status, 1);
  EXPECT_EQ(rows(rec), before);
  size_t after = 0;
  for (auto& e : fs::recursive_directory_iterator(rec)) after += e.is_regular_file();
  EXPECT_EQ(after, files) << "files stay while their rows stay";
  sql(rec, "DROP TRIGGER refuse");

  ASSERT_EQ(svc().PruneBackupToApps(rec.string(), {notes}, "").status, 0);
  // Free pages left by earlier deletes: a prune with nothing to remove still compacts the database.
  sql(rec, "CREATE TABLE scratch (x); INSERT INTO scratch SELECT randomblob(4000) FROM Files; DROP TABLE scratch");
  auto freePages = [&] {
    auto db = db::openSQLiteReadOnly(rec / "Manifest.db").value();
    auto q = db.prepare("PRAGMA freelist_count").value();
    EXPECT_TRUE(q.step().value());
    return q.int64(0);
  };
  ASSERT_GT(freePages(), 0);
  events.clear();
  ASSERT_EQ(svc().PruneBackupToApps(rec.string(), {notes}, "").status, 0);
  EXPECT_TRUE(rates().empty()) << "nothing left to remove sends no progress";
  EXPECT_EQ(freePages(), 0);
}

TEST_F(Extraction, EncryptedRecordAgreesWithTheIndependentReader) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_EQ(svc().SetBackupPassword("", "pw").status, 0);
  fs::path rec = fullBackup();
  ASSERT_FALSE(rec.empty());
  fs::path tree = unpack(rec, "pw");
  ASSERT_FALSE(tree.empty());

  EXPECT_EQ(svc().ExtractBackupApps(rec.string(), tree.string(), "nope").data, app::Localize("backup_password_wrong"));
  EXPECT_EQ(svc().currentOperation(), 0u);
  events.clear();
  auto r = svc().ExtractBackupApps(rec.string(), tree.string(), "pw");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(rates().back(), 100.0);

  fs::path out = fs::path(dir.path()) / "py-out";
  fs::path script = fs::path(TOVRAX_BACKUP_TEST_DIR) / "read_encrypted_record.py";
  ASSERT_EQ(plist::python_peer::runPython("/usr/bin/python3", {script.string(), rec.string(), "pw", out.string()}), 0);
  size_t compared = 0;
  for (auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    fs::path rel = fs::relative(e.path(), out);
    std::string domain = rel.begin()->string();
    std::string id = domainAppID(domain);
    if (id.empty()) continue;
    fs::path ours = tree / "Apps" / id / fs::relative(rel, domain);
    ASSERT_TRUE(fs::exists(ours)) << ours;
    EXPECT_EQ(readFile(ours, 1 << 24).value(), readFile(e.path(), 1 << 24).value()) << rel;
    EXPECT_EQ(modeOf(ours), 0600u) << rel;
    EXPECT_EQ(modeOf(ours.parent_path()), 0700u) << rel;
    ++compared;
  }
  EXPECT_GT(compared, 10u);
  std::error_code ec;
  EXPECT_TRUE(scratchCopies(app::tempDataDir()).empty()) << "no plaintext manifest left";

  // The keychain: the password is checked first, and our items' secrets are the reader's.
  EXPECT_EQ(svc().ValidateUnbackKeychainPassword(tree.string(), "nope").data, app::Localize("backup_password_wrong"));
  EXPECT_EQ(svc().ValidateUnbackKeychainPassword(tree.string(), "").data, app::Localize("backup_password_required"));
  EXPECT_EQ(svc().ReadUnbackKeychain(tree.string(), "").data, app::Localize("backup_password_required"));
  EXPECT_EQ(svc().ValidateUnbackKeychainPassword(tree.string(), "pw").data, true);
  auto items = svc().ReadUnbackKeychain(tree.string(), "pw");
  ASSERT_EQ(items.status, 0) << items.error;
  std::set<std::string> ours, theirs, protections;
  bool login = false;
  for (const auto& i : items.data) {
    ours.insert(i["Secret"].get<std::string>());
    protections.insert(i["Protection"].get<std::string>());
    login |= i["IsLogin"].get<bool>() && i["Service"] == "www.example.com";
    EXPECT_EQ(items.error.find("pw"), std::string::npos);
  }
  std::istringstream lines(text(out / "keychain-secrets.txt"));
  for (std::string l; std::getline(lines, l);)
    if (isPrintableText(l) && l.find("\xEF\xBF\xBD") == std::string::npos && !l.empty()) theirs.insert(l);
  for (const auto& s : theirs) EXPECT_TRUE(ours.count(s)) << s;
  EXPECT_TRUE(ours.count("[certificate]"));
  EXPECT_TRUE(login) << "the browser's saved password";
  EXPECT_GE(protections.size(), 4u);
  auto types = svc().GetUnbackAvailableTypes(tree.string());
  EXPECT_NE(std::find(types.data.begin(), types.data.end(), "keychain"), types.data.end());

  // A manifest that can no longer be decrypted fails the extraction; it is not answered as done.
  ASSERT_TRUE(writeFileAtomic(rec / "Manifest.db", std::string(4096, 'x')));
  auto broken = svc().ExtractBackupApps(rec.string(), tree.string(), "pw");
  EXPECT_NE(broken.status, 0);
  EXPECT_EQ(broken.data, app::Localize("backup_extract_failed"));
  EXPECT_EQ(svc().currentOperation(), 0u);
}

TEST_F(Extraction, EncryptedPruneLeavesTheManifestAsItWas) {
  ASSERT_EQ(svc().SetBackupPassword("", "pw").status, 0);
  fs::path rec = partialBackup({{notes, container()}});
  ASSERT_FALSE(rec.empty());
  Bytes manifest = readFile(rec / "Manifest.db", 1 << 26).value();
  EXPECT_EQ(svc().PruneBackupToApps(rec.string(), {notes}, "").data, app::Localize("backup_password_required"));
  EXPECT_EQ(svc().PruneBackupToApps(rec.string(), {notes}, "nope").data, app::Localize("backup_password_wrong"));
  ASSERT_EQ(svc().PruneBackupToApps(rec.string(), {notes}, "pw").status, 0);
  EXPECT_EQ(readFile(rec / "Manifest.db", 1 << 26).value(), manifest);
  EXPECT_FALSE(fs::exists(stored(rec, "AppDomain-com.example.tidepool", "Documents/stations.json")));
  EXPECT_TRUE(fs::exists(stored(rec, "AppDomain-" + notes, "Documents/Inbox/note1.txt")));
}

}  // namespace
}  // namespace tovrax::backup
