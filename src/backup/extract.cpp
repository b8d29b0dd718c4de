// Completing an extracted tree after the unpack: one folder per app under "Apps", from the
// containers the device unpacked (plain full records), from the record's stored files (plain
// partial records) or decrypted with per-file keys (encrypted records), and the files of the
// record's system-data categories at their device paths. Files are linked when the volume allows.
//
// Several rows often map to one place (an app's own domain and its group and extension domains
// share the app's folder, and every container holds its metadata list at its root; two home
// domains, or names equal once cleaned). The first row placed wins, in this order: the app's own
// domain, its group domains, its extensions, each by domain and path; data containers before
// group containers; system-data rows by domain and path. A file left by an earlier extraction is
// replaced, never written through, as it may be a hard link to another stored file of the record.
// Extraction only adds to the tree: it never removes a stored file of the record. An app or a
// category it could not place whole fails the call with a message naming it; the rest stays placed.
#include <sys/stat.h>

#include <unordered_set>

#include "app/catalogue.h"
#include "app/envelope.h"
#include "backup/contents.h"
#include "backup/contents_protocol.h"
#include "backup/decrypt.h"
#include "backup/extract.h"
#include "backup/keybag.h"
#include "backup/record_paths.h"
#include "backup/records.h"
#include "backup/service.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "base/log.h"
#include "db/sqlite.h"
#include "plist/plist.h"
#include "tables/backup.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
using app::ResultEnvelope;

namespace {

constexpr size_t kMetadataCap = size_t{1} << 20;

// A LIKE pattern matching text that begins with prefix + id, the id's wildcards taken literally.
std::string likePrefix(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  for (char c : id) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// The container's identifier from its metadata list, "" when it has none. The list is read as the
// tree's own file: a link in its place is refused.
Result<std::string> containerIdentifier(const fs::path& tree, const fs::path& container) {
  auto bytes = readTreeFile(tree, container / std::string(rc::kContainerMetadataFile), kMetadataCap);
  if (!bytes) {
    if (bytes.error().is(errNotTreeFile)) return fail(std::move(bytes).error());
    return std::string();
  }
  auto doc = plist::DecodePlistTree(*bytes);
  if (!doc || !*doc || !(*doc)->isDict()) return std::string();
  plist::ValuePtr v = (*doc)->get(rc::kContainerIdentifierKey);
  return v && v->isString() ? trimText(v->str()) : std::string();
}

using Placed = PlacedPaths;

Result<fs::path> appFolder(const fs::path& tree, std::string_view id) {
  return containedPath(tree, std::string(svc::kAppsFolder) + "/" + sanitizePathSegment(id));
}

// One file of a tree copy: linked or copied below dst at its place relative to src.
Status copyTreeEntry(const Context& ctx, const fs::path& src, const fs::path& dst, const fs::directory_entry& entry,
                     Placed& placed) {
  if (ctx.done()) return fail(operationSuperseded);
  std::error_code ec;
  if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) return ok();  // links may lead out of the tree
  fs::path rel = fs::relative(entry.path(), src, ec);
  if (ec) return fail(sysError("relative path of " + entry.path().string(), ec.value()));
  fs::path target = dst / rel;
  if (placed.count(target.string())) return ok();
  TRY(ensureDir(target.parent_path(), 0755));
  if (auto st = copyFileIfExists(entry.path(), target); !st)
    return fail(wrap("copy " + entry.path().string() + " to " + target.string(), std::move(st).error()));
  placed.insert(target.string());
  return ok();
}

Status copyTree(const Context& ctx, const fs::path& src, const fs::path& dst, Placed& placed) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::recursive_directory_iterator(src, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(sysError("walk " + src.string(), ec.value()));
    entries.push_back(*it);
  }
  if (ec) return fail(sysError("walk " + src.string(), ec.value()));
  // In path order, so which of two colliding files wins does not depend on the folder's order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) TRY(copyTreeEntry(ctx, src, dst, e, placed));
  return ok();
}

// A file row without its stored file. A partial record that was not pruned lists the files of apps
// the user did not choose without storing them, so an app's row without its file is passed over;
// a kept category's is a gap.
const Sentinel errStoredFileMissing{"stored file missing"};

// Copies a plain record's stored file to dst; false when the row has nothing to place (a row that
// is no file and has no stored file) or an earlier row of this extraction already took dst. An
// error is a file row whose file cannot be placed: its stored file missing (errStoredFileMissing),
// not the record's own regular file, or the copy refused.
Result<bool> copyStoredFile(std::string_view recordPath, std::string_view fileID, int64_t flags, const fs::path& dst,
                            Placed& placed) {
  if (placed.count(dst.string())) return false;
  switch (storedFileKind(recordPath, fileID)) {
    case StoredFile::missing:
      if (flags != rc::kFlagFile) return false;
      return fail(Error("the stored file " + std::string(fileID) + " is missing", errStoredFileMissing));
    case StoredFile::refused:
      return fail(Error(std::string(errNotTreeFile.text) + ": the stored file " + std::string(fileID) +
                            " is not a regular file of the record",
                        errNotTreeFile));
    case StoredFile::regular: break;
  }
  auto src = recordFilePath(recordPath, fileID);
  TRY(ensureDir(dst.parent_path(), 0755));
  if (auto st = copyFileIfExists(*src, dst); !st)
    return fail(wrap("copy " + src->string() + " to " + dst.string(), std::move(st).error()));
  placed.insert(dst.string());
  return true;
}

Status copyManifestFiles(const Context& ctx, db::Database& db, std::string_view recordPath, const std::string& appID,
                         const fs::path& target, Placed& placed, ExtractionGaps& gaps) {
  auto q = TRY(db.prepare(rc::kQueryAppFiles));
  TRY(q.bind(1, std::string(svc::kAppDomainPrefix) + std::string(appID)));
  TRY(q.bind(2, likePrefix(svc::kAppGroupDomainPrefix, appID)));
  TRY(q.bind(3, likePrefix(svc::kAppPluginDomainPrefix, appID)));
  for (;;) {
    if (ctx.done()) return fail(operationSuperseded);
    auto more = q.step();
    if (!more) return fail(wrap("read the manifest's files", std::move(more).error()));
    if (!*more) break;
    std::string fileID = q.text(0), rel = sanitizeRelativePath(q.text(1));
    // The patterns only narrow the rows (and ignore case); the identifier decides, whole.
    if (!domainOfAppFolder(q.text(3), appID)) continue;
    int64_t flags = q.int64(2);
    if (flags == rc::kFlagLink || fileID.size() < 2 || rel.empty()) continue;
    auto dst = containedPath(target, rel);
    if (!dst) {
      gaps.app(appID, dst.error().text());
      continue;
    }
    if (auto copied = copyStoredFile(recordPath, fileID, flags, *dst, placed);
        !copied && !copied.error().is(errStoredFileMissing))
      gaps.app(appID, copied.error().text());
  }
  return ok();
}

}  // namespace

void ExtractionGaps::add(std::vector<std::pair<std::string, std::string>>& to, const std::string& name,
                         std::string reason) {
  for (const auto& [n, _] : to)
    if (n == name) return;
  to.emplace_back(name, std::move(reason));
}

Status extractAppContainers(const Context& ctx, std::string_view recordPath, const fs::path& tree,
                            const BackupKeybag* keybag, const ProgressFn& progress, ExtractionGaps& gaps) {
  auto report = [&](double p) {
    if (progress) progress(p);
  };
  fs::path apps = tree / std::string(svc::kAppsFolder);
  // Files that cannot be decrypted are passed over one by one; what fails here is real (the
  // manifest unreadable, a write refused) and fails the extraction instead of reporting success.
  if (keybag) return decryptBackupFiles(ctx, recordPath, tree, *keybag, progress);
  bool haveContainers = false;
  Placed placed;
  for (auto root : rc::kContainerRoots) {
    fs::path dir = tree / std::string(root);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    haveContainers = true;
    std::vector<fs::path> containers;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (it->is_directory(e2)) containers.push_back(it->path());  // a link to a folder too: refused below
    }
    std::sort(containers.begin(), containers.end());
    for (const auto& c : containers) {
      if (ctx.done()) return fail(operationSuperseded);
      // A container (or a folder above it) moved out of the tree and linked back is not the
      // tree's: named by its folder, as its identifier is not read from outside.
      std::string folder = fs::path(root).filename().string() + "/" + c.filename().string();
      if (auto inside = checkTreeFolder(tree, c); !inside) {
        gaps.app(folder, inside.error().text());
        continue;
      }
      auto id = containerIdentifier(tree, c);
      if (!id) {
        gaps.app(folder, id.error().text());
        continue;
      }
      if (id->empty()) continue;
      auto target = appFolder(tree, *id);
      if (!target) {
        gaps.app(*id, target.error().text());
        continue;
      }
      if (auto st = copyTree(ctx, c, *target, placed); !st) {
        if (st.error().is(operationSuperseded)) return st;
        gaps.app(*id, st.error().text());
      }
    }
  }
  if (haveContainers) {
    removeEmptyDirs(apps);
    report(100);
    return ok();
  }

  auto db = TRY(openManifestDB(recordPath));
  auto q = TRY(db.prepare(rc::kQueryDomains));
  std::set<std::string> ids;
  for (;;) {
    auto more = q.step();
    if (!more) return fail(wrap("read the manifest's domains", std::move(more).error()));
    if (!*more) break;
    if (std::string id = domainAppID(q.text(0)); !id.empty()) ids.insert(id);
  }
  size_t i = 0, total = ids.size();
  for (const auto& id : ids) {
    if (ctx.done()) return fail(operationSuperseded);
    if (total > 0) report(double(i++) / double(total) * 100.0);
    auto target = appFolder(tree, id);
    if (!target) {
      gaps.app(id, target.error().text());
      continue;
    }
    TRY(copyManifestFiles(ctx, db, recordPath, id, *target, placed, gaps));
  }
  removeEmptyDirs(apps);
  if (total > 0) report(100);
  return ok();
}

namespace {

Status placeSystemDataFiles(const Context& ctx, std::string_view recordPath, const fs::path& tree, bool encrypted,
                            const BackupKeybag* keybag, const std::set<std::string>& wanted, ExtractionGaps& gaps) {
  TempManifest temp;
  db::Database db;
  if (encrypted) {
    if (!keybag) {
      log::warn("encrypted record: no keybag for its system data");
      return ok();
    }
    temp = TRY(openDecryptedManifestDB(recordPath, *keybag));
    db = TRY(db::openSQLiteReadOnly(temp.path()));
  } else {
    db = TRY(openManifestDB(recordPath));
  }
  auto q = TRY(db.prepare(rc::kQuerySystemFiles));
  Placed placed;
  for (;;) {
    if (ctx.done()) return fail(operationSuperseded);
    auto more = q.step();
    if (!more) return fail(wrap("read the manifest's files", std::move(more).error()));
    if (!*more) break;
    std::string fileID = q.text(0), domain = q.text(1), rel = q.text(2);
    int64_t flags = q.int64(3);
    if (flags == rc::kFlagLink || fileID.size() < 2 || sanitizeRelativePath(rel).empty()) continue;
    std::vector<std::string> keys;
    for (const auto& k : wanted)
      if (tables::sysDataFileMatches(k, domain, rel)) keys.push_back(k);
    if (keys.empty()) continue;
    auto missed = [&](const std::string& reason) {
      for (const auto& k : keys) gaps.category(k, reason);
    };
    auto dst = appFileTreePath(tree, domain, rel);
    if (!dst) {
      // No place in the tree for the domain is no gap; a place that leads out of the tree is.
      if (dst.error().is(errUnsafePath)) missed(dst.error().text());
      continue;
    }
    if (encrypted) {
      if (placed.count(dst->string())) continue;
      Bytes record = q.blob(4);
      if (TRY(decryptRecordFile(recordPath, *keybag, fileID, record, *dst))) placed.insert(dst->string());
    } else if (auto copied = copyStoredFile(recordPath, fileID, flags, *dst, placed); !copied) {
      missed(copied.error().text());
    }
  }
  return ok();
}

// The failure that names what could not be extracted: categories by their label, apps by their
// identifier. What was placed stays in the tree.
ResultEnvelope extractionGapsAnswer(const ExtractionGaps& gaps) {
  std::vector<std::string> names;
  std::string raw = "extraction incomplete";
  for (const auto& [key, why] : gaps.categories) {
    std::string name = key;
    for (const auto& c : tables::partialBackupCategories())
      if (c.key == key) name = app::Localize(c.labelKey);
    names.push_back(name);
    raw += "; " + key + ": " + why;
  }
  for (const auto& [id, why] : gaps.apps) {
    names.push_back(id);
    raw += "; " + id + ": " + why;
  }
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : (app::IsEnglish() ? ", " : "、")) + n;
  log::error("extraction left out what it could not place", {{"error", raw}});
  return ResultEnvelope{1, fillFormat(app::Localize("backup_extract_incomplete"), {list}), raw};
}

}  // namespace

Status extractSystemDataFiles(const Context& ctx, std::string_view recordPath, const fs::path& tree,
                              bool encrypted, const BackupKeybag* keybag, ExtractionGaps& gaps) {
  std::set<std::string> wanted;
  if (auto cats = recordCategories(fs::path(recordPath)))
    for (const auto& k : *cats)
      if (tables::isSysDataKey(k)) wanted.insert(k);
  if (wanted.empty()) return ok();
  auto st = placeSystemDataFiles(ctx, recordPath, tree, encrypted, keybag, wanted, gaps);
  // Cut short: none of the categories is known to be whole.
  if (!st && !st.error().is(operationSuperseded))
    for (const auto& k : wanted) gaps.category(k, st.error().text());
  return st;
}

ResultEnvelope BackupService::ExtractBackupApps(const std::string& recordPathIn, const std::string& unbackPathIn,
                                                const std::string& password) {
  if (trimText(recordPathIn).empty()) return refuseMessage("backup_record_path_empty");
  if (trimText(unbackPathIn).empty()) return refuseMessage("backup_unback_path_empty");
  auto record = checkedRecordPath(*this, recordPathIn);
  if (!record) return refuseLocalized(record.error());
  auto tree = checkedTreePath(*this, unbackPathIn);
  if (!tree) return refuseLocalized(tree.error());
  if (tree->string() != record->string() + std::string(kUnbackSuffix)) return refuseMessage("backup_record_invalid");
  std::string recordPath = record->string();

  auto encryptedR = isRecordEncrypted(recordPath);
  bool encrypted = encryptedR && *encryptedR;
  // One derivation serves the whole call: it checks the password and opens every file key.
  std::optional<BackupKeybag> keybag;
  if (encrypted) {
    if (password.empty()) return refuseMessage("backup_password_required");
    keybag = unlockBackupKeybag(recordPath, password);
    if (!keybag) return refuseMessage("backup_password_wrong");
  }

  ScopedOperation scope(*this);
  const Context& ctx = scope.op.ctx;
  // A prune of the record this start cancelled may still be inside its transaction.
  RecordHold hold(*this, scope.op, *record);
  if (ctx.done()) return backupErrorResponse(Error(operationSuperseded));
  if (!hold.held()) return refuseMessage("backup_record_still_ending");
  if (auto st = ensureDir(*tree, encrypted ? 0700 : 0755); !st) return app::TranslateError(st.error());
  auto progress = [this](double p) { emit(kBackupRateEvent, p); };

  ExtractionGaps gaps;
  if (auto st = extractAppContainers(ctx, recordPath, *tree, keybag ? &*keybag : nullptr, progress, gaps); !st) {
    if (st.error().is(operationSuperseded)) return backupErrorResponse(st.error());
    log::error("extraction failed", {{"error", st.error().text()}});
    return refuseMessage("backup_extract_failed");
  }
  if (auto st = extractSystemDataFiles(ctx, recordPath, *tree, encrypted, keybag ? &*keybag : nullptr, gaps); !st) {
    if (st.error().is(operationSuperseded)) return backupErrorResponse(st.error());
    log::error("extraction of system data failed", {{"error", st.error().text()}});
  }
  if (!gaps.empty()) return extractionGapsAnswer(gaps);
  return app::success(tree->string());
}

}  // namespace tovrax::backup
