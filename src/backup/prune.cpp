// Cutting a partial record down to the apps and data categories the user kept. The manifest rows
// of a plain record go first, in one committed transaction, and only then the stored files: a
// cancel or failure can leave a file without its row, never a row without its file, and the next
// prune removes such files (the only place stored files without rows are swept: extraction
// never deletes). A prune started while an older operation on the record still runs waits for it
// to end first. An encrypted record's manifest is never written (the decrypted copy
// only finds the files). A stored file is removed only inside the record's real folder; what is
// not the record's own is left alone and counted in the answer (NotRemoved).
#include <sqlite3.h>

#include "app/envelope.h"
#include "backup/contents.h"
#include "backup/contents_protocol.h"
#include "backup/decrypt.h"
#include "backup/keybag.h"
#include "backup/record_paths.h"
#include "backup/service.h"
#include "base/log.h"
#include "db/sqlite.h"
#include "tables/backup.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
using app::ResultEnvelope;

namespace {

constexpr size_t kProgressEvery = 500;

bool inKeptCategory(const std::set<std::string>& categories, std::string_view domain, std::string_view rel) {
  for (const auto& key : categories)
    if (tables::sysDataFileMatches(key, domain, rel)) return true;
  return false;
}

// Deletes the rows in one transaction; nothing changes unless every delete succeeded and the
// operation still runs when it would commit.
Status deleteRows(db::Database& db, const Context& ctx, const std::vector<std::string>& ids,
                  const std::function<void()>& committing) {
  TRY(db.exec("BEGIN IMMEDIATE"));
  auto rollback = [&](Error e) -> Status {
    (void)db.exec("ROLLBACK");
    return fail(std::move(e));
  };
  auto st = db.prepare(rc::kDeleteFile);
  if (!st) return rollback(std::move(st).error());
  for (const auto& id : ids) {
    if (ctx.done()) return rollback(Error(operationSuperseded));
    sqlite3_reset(st->handle());
    if (auto b = st->bind(1, id); !b) return rollback(std::move(b).error());
    if (auto r = st->step(); !r) return rollback(wrap("remove manifest rows", std::move(r).error()));
  }
  *st = db::Statement();
  if (committing) committing();
  if (ctx.done()) return rollback(Error(operationSuperseded));
  if (auto c = db.exec("COMMIT"); !c) return rollback(wrap("commit the manifest", std::move(c).error()));
  return ok();
}

}  // namespace

ResultEnvelope BackupService::PruneBackupToApps(const std::string& recordPathIn, const std::vector<std::string>& keepIDs,
                                                const std::string& password) {
  if (trimText(recordPathIn).empty()) return refuseMessage("backup_record_path_empty");
  auto record = checkedRecordPath(*this, recordPathIn);
  if (!record) return refuseLocalized(record.error());
  std::string recordPath = record->string();

  ScopedOperation scope(*this);
  const Context& ctx = scope.op.ctx;
  RecordHold hold(*this, scope.op, *record);
  if (ctx.done()) return backupErrorResponse(Error(operationSuperseded));
  if (!hold.held()) return refuseMessage("backup_record_still_ending");

  auto [apps, categories] = normalizeKeepIDs(keepIDs);
  if (apps.empty() && categories.empty()) return refuseMessage("backup_prune_selection_empty");
  auto encrypted = isRecordEncrypted(recordPath);
  if (!encrypted) return app::TranslateError(encrypted.error());

  TempManifest temp;
  db::Database db;
  if (*encrypted) {
    if (password.empty()) return refuseMessage("backup_password_required");
    auto keybag = unlockBackupKeybag(recordPath, password);
    if (!keybag) return refuseMessage("backup_password_wrong");
    auto t = openDecryptedManifestDB(recordPath, *keybag);
    if (!t) return app::TranslateError(t.error());
    temp = std::move(*t);
    auto d = db::openSQLiteReadOnly(temp.path());
    if (!d) return app::TranslateError(d.error());
    db = std::move(*d);
  } else {
    fs::path file = manifestDBPath(recordPath);
    std::error_code ec;
    if (!fs::exists(file, ec)) return app::TranslateError(sysError("open manifest database " + file.string(), ENOENT));
    // Read-write and locking: a transaction a killed prune left is rolled back before the rows
    // are read, and another instance's prune of the record is waited for.
    auto d = db::Database::open(file);
    if (!d) return app::TranslateError(d.error());
    db = std::move(*d);
    sqlite3_busy_timeout(db.handle(), int(kManifestBusyWait.count()));
  }

  std::vector<std::string> removal;
  {
    auto rows = db.prepare(rc::kQueryPruneFiles);
    if (!rows) return app::TranslateError(rows.error());
    for (;;) {
      if (ctx.done()) return backupErrorResponse(Error(operationSuperseded));
      auto more = rows->step();
      if (!more) return app::TranslateError(more.error());
      if (!*more) break;
      std::string fileID = rows->text(0), domain = rows->text(1), rel = rows->text(2);
      int64_t flags = rows->int64(3);
      bool matched = domainMatchesSelection(domain, apps) || inKeptCategory(categories, domain, rel);
      bool kept = matched && (flags != rc::kFlagFile || recordFileExists(recordPath, fileID));
      if (!kept) removal.push_back(std::move(fileID));
    }
  }

  if (!*encrypted) {
    auto committing = [&] {
      if (hooks_.pruneCommitting) hooks_.pruneCommitting(*record);
    };
    if (auto st = deleteRows(db, ctx, removal, committing); !st) {
      if (st.error().is(operationSuperseded)) return backupErrorResponse(st.error());
      return app::TranslateError(st.error());
    }
    (void)db.exec("VACUUM");
  }

  size_t total = removal.size();
  // A stored file goes only where it is the record's own: a hash folder linked to a folder
  // elsewhere, or a link in a file's place, would lead the removal to someone else's file. One
  // already gone is fine.
  size_t leftAlone = 0;
  for (size_t i = 0; i < total; ++i) {
    if (ctx.done()) return backupErrorResponse(Error(operationSuperseded));
    if (removeStoredFile(recordPath, removal[i]) == StoredFile::refused) ++leftAlone;
    if (i % kProgressEvery == 0) emit(kBackupRateEvent, double(i) / double(total) * 100.0);
  }
  if (leftAlone > 0)
    log::warn("prune: stored files that are not the record's own were left alone", {{"count", int64_t(leftAlone)}});
  // Files an earlier prune could not remove after its commit (cancelled, killed), read over the
  // connection that has just committed. An encrypted record's rows never change, so its files
  // are only ever removed by the list above.
  if (!*encrypted) {
    if (auto swept = removeUnlistedStoredFiles(recordPath, db); !swept)
      log::warn("prune: stored files without rows not checked", {{"error", swept.error().text()}});
    else if (*swept > 0)
      log::info("prune: removed stored files without rows", {{"count", int64_t(*swept)}});
  }
  db.close();
  if (total > 0) emit(kBackupRateEvent, 100.0);
  return app::success(nlohmann::ordered_json{{"NotRemoved", leftAlone}});
}

}  // namespace tovrax::backup
