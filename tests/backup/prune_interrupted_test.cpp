// A prune cut short inside its manifest transaction, on a manifest large enough that the deletes
// spill from SQLite's cache into Manifest.db before the commit: killed there (in a process of its
// own), or cancelled there by an extraction started meanwhile. Either way the transaction never
// happened: every row keeps its stored file and the extraction gives every app.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "backup/backup_protocol.h"
#include "backup/service.h"
#include "base/files.h"
#include "db/sqlite.h"
#include "fakes/device/temp_dir.h"
#include "fakes/test_child.h"
#include "plist/plist.h"
#include "tables/tables.h"
#include "test_files.h"

namespace tovrax::backup {
namespace {
namespace fs = std::filesystem;

const std::string kKeep = "com.example.keep", kDrop = "com.example.drop";
// Half of the rows are the prune's: deleting every other one of 40,000 dirties far more pages than
// SQLite's default cache of 2 MB holds, so the deletes spill into Manifest.db before the commit.
constexpr int kRows = 40000;
constexpr size_t kRowBytes = 100;

std::string fileID(int i) {
  char id[41];
  std::snprintf(id, sizeof id, "%02x%038x", i % 256, i);
  return id;
}

// A plain record of two apps whose rows alternate, each with its stored file.
fs::path makeRecord(const fs::path& root) {
  fs::path rec = root / "00008110-000FA17FA17FA170" / "2026-01-01_00-00-00";
  put(rec / proto::kInfoPlist, "info");
  auto list = plist::EncodePlistBytes(plist::Value::dict({{proto::kManifestIsEncrypted, false}}), plist::PlistFormat::Binary);
  EXPECT_TRUE(writeFileAtomic(rec / proto::kManifestPlist, *list));
  auto db = db::Database::open(rec / proto::kManifestDb).value();
  EXPECT_TRUE(db.exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
                      "file BLOB); BEGIN"));
  auto ins = db.prepare("INSERT INTO Files VALUES (?1, ?2, ?3, 1, zeroblob(" + std::to_string(kRowBytes) + "))").value();
  for (int i = 0; i < kRows; ++i) {
    std::string id = fileID(i);
    sqlite3_reset(ins.handle());
    EXPECT_TRUE(ins.bind(1, id));
    EXPECT_TRUE(ins.bind(2, "AppDomain-" + (i % 2 ? kDrop : kKeep)));
    EXPECT_TRUE(ins.bind(3, "Documents/f" + std::to_string(i)));
    EXPECT_TRUE(ins.step());
    put(rec / id.substr(0, 2) / id, id);
  }
  ins = db::Statement();
  EXPECT_TRUE(db.exec("COMMIT"));
  fs::create_directories(rec.string() + "_unback");
  return rec;
}

std::string bytesOf(const fs::path& p) { return toString(readFile(p, size_t{1} << 26).value_or(Bytes{})); }

// The rows of the record as SQLite reads them after any rollback, and whether each has its file.
struct Rows {
  int count = 0, withFile = 0;
};
Rows rowsOf(const fs::path& rec) {
  Rows r;
  auto db = db::Database::open(rec / proto::kManifestDb).value();
  auto q = db.prepare("SELECT fileID FROM Files").value();
  while (q.step().value_or(false)) {
    ++r.count;
    std::string id = q.text(0);
    if (fs::exists(rec / id.substr(0, 2) / id)) ++r.withFile;
  }
  return r;
}

size_t filesIn(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

BackupServiceHooks hooksFor(const fs::path& root) {
  BackupServiceHooks h;
  h.backupRoot = [root] { return root.string(); };
  h.emit = [](std::string_view, const nlohmann::ordered_json&) {};
  return h;
}

// A prune of the record a[1] under the backup root a[0] that stops just before its commit and
// waits there to be killed.
const testchild::Register pruneUntilKilled{"prune-until-killed", [](const std::vector<std::string>& a) {
  BackupServiceHooks h = hooksFor(a[0]);
  h.pruneCommitting = [](const fs::path&) {
    testchild::tell("committing");
    for (;;) ::pause();
  };
  BackupService service(h);
  auto r = service.PruneBackupToApps(a[1], {kKeep}, "");
  testchild::tell("answered " + std::to_string(r.status));
  return 1;
}};

class PruneInterrupted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll("")); }
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
    root = fs::path(dir.path()) / "backup";
    rec = makeRecord(root);
    before = bytesOf(rec / proto::kManifestDb);
  }
  // The deletes reached Manifest.db itself: what an immutable read would have taken for the rows.
  void expectSpilled() {
    EXPECT_NE(bytesOf(rec / proto::kManifestDb), before) << "the transaction never spilled into the file";
  }
  void expectEverythingExtracted(const app::ResultEnvelope& extracted) {
    EXPECT_EQ(extracted.status, 0) << extracted.error;
    Rows r = rowsOf(rec);
    EXPECT_EQ(r.count, kRows);
    EXPECT_EQ(r.withFile, kRows) << "every row keeps its stored file";
    fs::path tree = rec.string() + "_unback";
    EXPECT_EQ(filesIn(tree / "Apps" / kKeep), size_t(kRows / 2));
    EXPECT_EQ(filesIn(tree / "Apps" / kDrop), size_t(kRows / 2));
  }

  fakes::TempDir dir;
  fs::path root, rec;
  std::string before;
};

TEST_F(PruneInterrupted, KilledBeforeItsCommitThenExtracted) {
  auto prune = testchild::start("prune-until-killed", {root.string(), rec.string()});
  ASSERT_EQ(prune->line(), "committing");
  expectSpilled();
  prune->signal(SIGKILL);
  prune->wait();
  ASSERT_GT(fs::file_size(rec.string() + "/" + std::string(proto::kManifestDb) + "-journal"), 0u)
      << "the killed prune's journal is left";

  BackupService service(hooksFor(root));
  expectEverythingExtracted(service.ExtractBackupApps(rec.string(), rec.string() + "_unback", ""));
}

TEST_F(PruneInterrupted, AnExtractionStartedWhileACancelledPruneIsInsideItsTransaction) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, extractionWaits = false, extractionEnded = false;
  BackupServiceHooks h = hooksFor(root);
  h.pruneCommitting = [&](const fs::path&) {
    expectSpilled();
    std::unique_lock l(mu);
    inside = true;
    cv.notify_all();
    // Held here until the extraction has come as far as it can while the prune is unfinished.
    cv.wait_for(l, std::chrono::seconds(60), [&] { return extractionWaits || extractionEnded; });
  };
  h.holdWaiting = [&](const fs::path&) {
    std::lock_guard l(mu);
    extractionWaits = true;
    cv.notify_all();
  };
  BackupService service(h);
  app::ResultEnvelope pruned, extracted;
  std::thread p([&] { pruned = service.PruneBackupToApps(rec.string(), {kKeep}, ""); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return inside; }));
  }
  std::thread e([&] {
    extracted = service.ExtractBackupApps(rec.string(), rec.string() + "_unback", "");
    std::lock_guard l(mu);
    extractionEnded = true;
    cv.notify_all();
  });
  p.join();
  e.join();
  EXPECT_TRUE(extractionWaits) << "the extraction waited for the prune to end";
  EXPECT_EQ(pruned.status, 1) << "cancelled by the extraction";
  EXPECT_FALSE(fs::exists(rec.string() + "/" + std::string(proto::kManifestDb) + "-journal"));
  expectEverythingExtracted(extracted);
}

// The cancelled prune stays inside its transaction past the wait bound: the extraction is refused
// with the translated reason and does nothing beside the prune; the prune, once it goes on, finds
// itself cancelled and rolls back.
TEST_F(PruneInterrupted, AnExtractionThatWaitedInVainForACancelledPruneIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, extractionEnded = false;
  BackupServiceHooks h = hooksFor(root);
  h.letGoWait = std::chrono::milliseconds(50);
  h.pruneCommitting = [&](const fs::path&) {
    std::unique_lock l(mu);
    inside = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(60), [&] { return extractionEnded; });
  };
  BackupService service(h);
  app::ResultEnvelope pruned, extracted;
  std::thread p([&] { pruned = service.PruneBackupToApps(rec.string(), {kKeep}, ""); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return inside; }));
  }
  for (auto lang : {app::kLanguageChinese, app::kLanguageEnglish}) {
    ASSERT_TRUE(app::SetUiLanguage(lang));
    extracted = service.ExtractBackupApps(rec.string(), rec.string() + "_unback", "");
    EXPECT_EQ(extracted.status, 1) << std::string(lang);
    EXPECT_EQ(extracted.data, app::Localize("backup_record_still_ending")) << std::string(lang);
  }
  {
    std::lock_guard l(mu);
    extractionEnded = true;
    cv.notify_all();
  }
  p.join();
  EXPECT_FALSE(fs::exists(rec.string() + "_unback/Apps")) << "nothing of the extraction ran";
  EXPECT_EQ(pruned.status, 1) << "cancelled by the extraction";
  Rows r = rowsOf(rec);
  EXPECT_EQ(r.count, kRows);
  EXPECT_EQ(r.withFile, kRows);
}

}  // namespace
}  // namespace tovrax::backup
