#include "backup/contents.h"

#include <algorithm>

#include "app/catalogue.h"
#include "backup/contents_protocol.h"
#include "backup/service_protocol.h"
#include "base/json.h"
#include "backup/keychain.h"
#include "backup/record_paths.h"
#include "backup/service.h"
#include "base/log.h"
#include "db/paths.h"
#include "platform/reveal.h"
#include "tables/backup.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
using app::ResultEnvelope;

namespace {

// The first store of the glob probe, by name, or "".
std::string globProbe(const fs::path& tree) {
  fs::path dir = tree / std::string(svc::kAppsFolder);
  for (auto part : rc::kGlobFolders) dir /= std::string(part);
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() >= rc::kGlobPrefix.size() + rc::kGlobSuffix.size() && n.starts_with(rc::kGlobPrefix) &&
        n.ends_with(rc::kGlobSuffix))
      names.push_back(n);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  return (dir / names.front()).string();
}

}  // namespace

ResultEnvelope refuseMessage(std::string_view id) {
  std::string text = app::Localize(id);
  return ResultEnvelope{1, text, text};
}

ResultEnvelope refuseLocalized(const Error& e) {
  if (e.is(errNotARecord)) return refuseMessage("backup_record_invalid");
  return app::TranslateError(e);
}

Result<fs::path> checkedRecordPath(const BackupService& s, std::string_view path) {
  return checkRecordPath(s.backupRoot(), path);
}

Result<fs::path> checkedTreePath(const BackupService& s, std::string_view path) {
  auto rec = TRY(checkRecordPath(s.backupRoot(), path));
  return fs::path(rec.string() + std::string(kUnbackSuffix));
}

std::pair<std::map<std::string, std::string>, std::set<std::string>> installedAppNameMap(const BackupService& s) {
  auto names = s.appNames();
  if (names.first.empty()) return BackupService::loadInstalledAppNames();
  return names;
}

bool isIgnorableFileName(std::string_view name) {
  if (name.starts_with(rc::kIgnorablePrefix)) return true;
  return std::find(rc::kIgnorableNames.begin(), rc::kIgnorableNames.end(), name) != rc::kIgnorableNames.end();
}

bool dirHasFiles(const fs::path& root, std::string_view name) {
  fs::path dir = root / sanitizePathSegment(name);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
    if (!isIgnorableFileName(it->path().filename().string())) return true;
  }
  return false;
}

void sortBackupApps(std::vector<BackupApp>& apps, const std::set<std::string>& installed) {
  std::stable_sort(apps.begin(), apps.end(), [&](const BackupApp& a, const BackupApp& b) {
    bool ia = installed.count(a.BundleID) > 0, ib = installed.count(b.BundleID) > 0;
    if (ia != ib) return ia;
    return lowerAscii(a.Name) < lowerAscii(b.Name);
  });
}

std::vector<std::string> availableTypes(const fs::path& tree) {
  std::vector<std::pair<std::string_view, std::string>> probes;
  for (const auto& [key, rel] : rc::kTypeProbes) probes.emplace_back(key, (tree / std::string(rel)).string());
  if (std::string g = globProbe(tree); !g.empty()) probes.emplace_back(rc::kGlobType, g);
  std::vector<std::string> found;
  for (const auto& [key, path] : probes) {
    if (std::find(found.begin(), found.end(), key) != found.end()) continue;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    if (key == rc::kKeychainType) {
      auto encrypted = isRecordEncrypted(tree.string());
      bool counts = encrypted && *encrypted;
      if (!counts) {
        auto items = loadBackupKeychain(tree.string(), "");
        counts = items && !items->empty();
      }
      if (!counts) continue;
    }
    found.emplace_back(key);
  }
  return found;
}

ResultEnvelope BackupService::GetUnbackAvailableTypes(const std::string& unbackPath) {
  if (auto refused = app::refuseTreeRoot(unbackPath)) return *refused;
  auto tree = checkedTreePath(*this, unbackPath);
  if (!tree) return refuseLocalized(tree.error());
  return app::success(json::encode(availableTypes(*tree)));
}

ResultEnvelope BackupService::ListBackupApps(const std::string& recordPathIn) {
  if (trimText(recordPathIn).empty()) return refuseMessage("backup_record_path_empty");
  auto record = checkedRecordPath(*this, recordPathIn);
  if (!record) return refuseLocalized(record.error());
  fs::path appsDir = fs::path(record->string() + std::string(kUnbackSuffix)) / std::string(svc::kAppsFolder);
  auto names = installedAppNameMap(*this);
  const auto& [nameMap, installed] = names;
  auto nameOf = [&](const std::string& id) {
    auto it = nameMap.find(id);
    return it != nameMap.end() && !it->second.empty() ? it->second : id;
  };
  std::vector<BackupApp> apps;

  if (auto encrypted = isRecordEncrypted(record->string()); encrypted && *encrypted) {
    std::error_code ec;
    if (!fs::exists(appsDir, ec)) return app::success(nlohmann::ordered_json::array());
    for (auto it = fs::directory_iterator(appsDir, ec); it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
      std::string id = it->path().filename().string();
      apps.push_back({nameOf(id), id, dirHasFiles(appsDir, id)});
    }
    if (ec) return app::TranslateError(sysError("list " + appsDir.string(), ec.value()));
    sortBackupApps(apps, installed);
    return app::success(json::encode(apps));
  }

  auto db = openManifestDB(record->string());
  if (!db) return app::TranslateError(db.error());
  auto q = db->prepare(rc::kQueryDomains);
  if (!q) return app::TranslateError(q.error());
  std::map<std::string, std::set<std::string>> domains;
  for (;;) {
    auto more = q->step();
    if (!more) return app::TranslateError(more.error());
    if (!*more) break;
    std::string domain = q->text(0);
    std::string id = domainAppID(domain);
    if (!id.empty()) domains[id].insert(domain);
  }
  std::error_code ec;
  bool haveApps = fs::is_directory(appsDir, ec);
  for (const auto& [id, doms] : domains) {
    bool hasData = haveApps ? dirHasFiles(appsDir, id) : true;
    if (!hasData) {
      bool keep = installed.empty() ? std::any_of(doms.begin(), doms.end(),
                                                  [](const std::string& d) { return d.starts_with(rc::kOwnAppDomainPrefix); })
                                    : installed.count(id) > 0;
      if (!keep) continue;
    }
    apps.push_back({nameOf(id), id, hasData});
  }
  sortBackupApps(apps, installed);
  return app::success(json::encode(apps));
}

ResultEnvelope BackupService::OpenUnbackDataFolder(const std::string& unbackPath, const std::string& bundleID) {
  if (auto refused = app::refuseTreeRoot(unbackPath)) return *refused;
  auto tree = checkedTreePath(*this, unbackPath);
  if (!tree) return refuseLocalized(tree.error());
  auto show = [&](const fs::path& folder) {
    Status st = hooks_.reveal ? hooks_.reveal(folder.string()) : platform::revealInFileManager(folder.string());
    if (!st) {
      log::warn("backup data folder not shown", {{"error", st.error().text()}});
      emit(platform::kRevealFailedEvent, {{"path", folder.string()}});
    }
    return app::success();
  };
  std::string id = trimText(bundleID);
  if (id.empty()) return show(*tree);
  for (const auto& candidate : tables::unbackFolderCandidates(id)) {
    auto inside = db::isPathInsideRoot(*tree, candidate);
    std::error_code ec;
    if (inside && fs::is_directory(*inside, ec)) return show(*inside);
  }
  return show(*tree);
}

}  // namespace tovrax::backup
