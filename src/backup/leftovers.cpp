#include "backup/leftovers.h"

#include <unistd.h>

#include "app/datadirs.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "base/log.h"
#include "db/sqlite.h"
#include "workspace/owners.h"
#include "workspace/session.h"

namespace tovrax::backup {
namespace fs = std::filesystem;

namespace {

// Inside the temporary data folder: one folder per process run, named like the monitor's spool
// folders so the workspace's owner passes serve it.
constexpr std::string_view kScratchParent = "backup-scratch";
// Legacy scratch entries of earlier versions, directly in the temporary data folder.
constexpr std::string_view kLegacyManifestPrefix = "manifest-";
constexpr size_t kLegacyManifestLength = 15;  // "manifest-XXXXXX"
constexpr std::string_view kLegacyPasswordPrefix = "password-";

// Never a relative folder: with no data directory set, scratch would land in whatever folder the
// program was started from, and stay there after a kill.
Result<fs::path> scratchParent() {
  auto temp = TRY(app::absoluteTempDataDir());
  return fs::path(temp) / std::string(kScratchParent);
}

bool gone(const fs::path& dir) {
  if (auto owner = workspace::readOwnerFile(dir)) return !workspace::isSameLiveProcessOwner(*owner);
  return workspace::fileAge(dir, workspace::kStaleSessionAge);
}

void removeLogged(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) log::warn("backup: leftover not removed", {{"path", p.string()}, {"error", ec.message()}});
  else log::info("backup: removed a leftover of an ended run", {{"path", p.string()}});
}

bool realDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

}  // namespace

bool isOperationFolderName(std::string_view name) {
  if (name.ends_with(svc::kWorkSuffix) || name.ends_with(svc::kStagingSuffix)) return true;
  auto at = name.rfind(svc::kStagingSuffix);
  return at != std::string_view::npos && at + svc::kStagingSuffix.size() < name.size() &&
         name[at + svc::kStagingSuffix.size()] == '-';
}

fs::path stagingDirFor(const fs::path& recordPath, uint64_t operation) {
  return recordPath.string() + std::string(svc::kStagingSuffix) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(operation);
}

Status claimOperationFolder(const fs::path& dir) {
  TRY(ensureDir(dir, 0700));
  return workspace::writeSessionOwnerAt(dir, "");
}

Result<fs::path> scratchFolder() {
  fs::path dir = TRY(scratchParent()) / workspace::spoolDirName(workspace::currentPid(), 0);
  if (workspace::readOwnerFile(dir)) return dir;
  TRY(ensureDir(dir, 0700));
  TRY(workspace::writeSessionOwnerAt(dir, ""));
  return dir;
}

void keepPrivateCopiesInScratch() {
  db::setPrivateCopyFolder([] { return scratchFolder(); });
}

void removeBackupLeftovers(const fs::path& backupRoot) {
  std::error_code ec;
  if (!backupRoot.empty())
    for (fs::directory_iterator devices(backupRoot, ec), end; !ec && devices != end; devices.increment(ec)) {
      if (!realDir(*devices)) continue;
      std::error_code e2;
      for (fs::directory_iterator it(devices->path(), e2); !e2 && it != end; it.increment(e2))
        if (realDir(*it) && isOperationFolderName(it->path().filename().string()) && gone(it->path()))
          removeLogged(it->path());
    }
  auto parent = scratchParent();
  if (!parent) {
    log::warn("backup: scratch leftovers not checked", {{"error", parent.error().text()}});
    return;
  }
  workspace::removeDeadOwnerDirs(*parent);
  // Scratch copies of earlier versions carry no owner: only their age tells.
  std::error_code e3;
  for (fs::directory_iterator it(parent->parent_path(), e3), end; !e3 && it != end; it.increment(e3)) {
    std::string name = it->path().filename().string();
    bool legacy = (name.starts_with(kLegacyManifestPrefix) && name.size() == kLegacyManifestLength) ||
                  (name.starts_with(kLegacyPasswordPrefix) && realDir(*it));
    std::error_code e4;
    if (legacy && !it->is_symlink(e4) && workspace::fileAge(it->path(), workspace::kStaleSessionAge))
      removeLogged(it->path());
  }
}

void removeOwnBackupScratch() {
  if (auto parent = scratchParent()) workspace::removeOwnSessionDirs(*parent);
}

}  // namespace tovrax::backup
