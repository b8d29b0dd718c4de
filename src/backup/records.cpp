#include "backup/records.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "app/error_texts.h"
#include "backup/backup_protocol.h"
#include "backup/leftovers.h"
#include "backup/record_paths.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "base/json.h"
#include "plist/plist.h"
#include "tables/backup.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
using plist::Value;
using plist::ValuePtr;

namespace {

constexpr size_t kRecordFileCap = size_t{16} << 20;
// The device names the containers that apps share "group." followed by the group's id.
constexpr std::string_view kGroupContainerIdPrefix = "group.";

std::string normalizeKind(std::string_view k) {
  if (k == kKindFull || k == kKindPartial) return std::string(k);
  return std::string(kKindUnknown);
}

Result<Json> readJsonFile(const fs::path& p) {
  auto text = TRY(readTextFile(p, kRecordFileCap));
  return json::parse(text);
}

ValuePtr readPlistFile(const fs::path& p) {
  auto b = readFile(p, kRecordFileCap);
  if (!b) return nullptr;
  auto t = plist::DecodePlistTree(*b);
  if (!t || !*t || !(*t)->isDict()) return nullptr;
  return *t;
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Distinct trimmed non-empty ids of app entries, in order.
std::vector<std::string> appIdsOf(const std::vector<BackupItem>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& i : items) {
    std::string id = trimText(i.BundleId);
    if (id.empty() || sysDataKey(id).second || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace

Result<fs::path> deviceFolderOf(const fs::path& root, const std::string& udid) {
  if (udid.empty() || udid == "." || udid == ".." || udid.find_first_of("/\\:") != std::string::npos ||
      udid.find('\0') != std::string::npos)
    return fail(Error("backup folder for device \"" + udid + "\": " + std::string(app::kInvalidDeviceNameText), errUnsafePath));
  return root / udid;
}

fs::path deviceBackupDir(const fs::path& root, const std::string& udid, const std::string& name) {
  return root / udid / name;
}

Status writeRecordMeta(const fs::path& folder, std::string_view kind, const std::vector<std::string>& categories) {
  BackupRecordMeta m{normalizeKind(kind), categories};
  return writeFileAtomic(folder / svc::kRecordMetaFile, json::encodeText(m, {.indent = 2}), 0644);
}

std::pair<BackupRecordMeta, bool> readRecordMeta(const fs::path& folder) {
  fs::path p = folder / svc::kRecordMetaFile;
  if (!pathExists(p)) return {{}, false};
  auto j = readJsonFile(p);
  if (!j) return {{std::string(kKindUnknown), {}}, true};
  auto m = json::decode<BackupRecordMeta>(*j);
  if (!m) return {{std::string(kKindUnknown), {}}, true};
  m->Type = normalizeKind(m->Type);
  return {*m, true};
}

std::optional<std::vector<BackupItem>> readAppList(const fs::path& folder) {
  auto j = readJsonFile(folder / svc::kAppListFile);
  if (!j || !j->is_array()) return std::nullopt;
  auto items = json::decode<std::vector<BackupItem>>(*j);
  if (!items) return std::nullopt;
  return *items;
}

std::string recordKind(const fs::path& folder) {
  if (auto [m, found] = readRecordMeta(folder); found) return m.Type;
  fs::path cats = folder / svc::kCategoriesFile;
  if (pathExists(cats)) {
    auto j = readJsonFile(cats);
    if (!j || !j->is_array()) return std::string(kKindUnknown);
    auto list = json::decode<std::vector<std::string>>(*j);
    if (!list) return std::string(kKindUnknown);
    if (!list->empty()) return std::string(kKindPartial);
  }
  auto apps = readAppList(folder);
  if (!apps) return std::string(kKindUnknown);
  return apps->empty() ? std::string(kKindFull) : std::string(kKindPartial);
}

std::optional<std::vector<std::string>> recordCategories(const fs::path& folder) {
  if (auto j = readJsonFile(folder / svc::kCategoriesFile); j && j->is_array())
    if (auto list = json::decode<std::vector<std::string>>(*j)) return *list;
  if (auto [m, found] = readRecordMeta(folder); found) return m.Categories;
  return std::nullopt;
}

int64_t recordAppCount(const fs::path& folder) {
  auto apps = readAppList(folder);
  if (!apps) return -1;
  // The list also keeps the shared containers and extensions of the chosen apps, so that pruning
  // keeps their files: a group container ("group.<id>") or an id below another listed one (an
  // extension of that app) is not an app of its own.
  std::vector<std::string> ids = appIdsOf(*apps);
  std::set<std::string_view> listed(ids.begin(), ids.end());
  int64_t count = 0;
  for (const std::string& id : ids) {
    if (id.starts_with(kGroupContainerIdPrefix)) continue;
    bool below = false;
    for (size_t dot = id.find('.'); dot != std::string::npos && !below; dot = id.find('.', dot + 1))
      below = listed.count(std::string_view(id).substr(0, dot)) > 0;
    if (!below) ++count;
  }
  return count;
}

Status writeAppList(const fs::path& folder, const std::vector<BackupItem>& apps) {
  std::string text = apps.empty() ? "[]" : json::encodeText(apps, {.indent = 2});
  return writeFileAtomic(folder / svc::kAppListFile, text, 0644);
}

Status writeCategories(const fs::path& folder, const std::vector<std::string>& keys) {
  return writeFileAtomic(folder / svc::kCategoriesFile, json::encodeText(keys), 0644);
}

Status writeBackupInfoPlist(const DeviceHandle& device, const fs::path& folder, const std::vector<BackupItem>& selection) {
  TRY(ensureDir(folder, 0755));
  const DeviceProperties& p = device.Properties;
  std::string upper = device.UDID;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  char guid[32];
  std::snprintf(guid, sizeof guid, "%llX", static_cast<unsigned long long>(ns.count()));
  std::vector<ValuePtr> ids;
  for (const auto& id : appIdsOf(selection)) ids.push_back(Value::string(id));
  ValuePtr dict = Value::dict({
      {proto::kInfoTargetType, proto::kInfoTargetTypeDevice},
      {proto::kInfoTargetIdentifier, device.UDID},
      {proto::kInfoUniqueIdentifier, upper},
      {proto::kInfoSerialNumber, p.SerialNumber},
      {proto::kInfoDeviceName, p.Name},
      {proto::kInfoDisplayName, p.Name},
      {proto::kInfoProductType, p.ProductType},
      {proto::kInfoProductVersion, p.ProductVersion},
      {proto::kInfoBuildVersion, p.BuildVersion},
      {proto::kInfoVersion, proto::kInfoVersionValue},
      {proto::kInfoGuid, std::string(guid)},
      {proto::kInfoInstalledApplications, Value::array(std::move(ids))},
      {proto::kInfoApplications, Value::emptyDict()},
  });
  auto bytes = plist::EncodePlistBytes(dict, plist::PlistFormat::Binary);
  if (!bytes) return fail(wrap("encode the info list", std::move(bytes).error()));
  return writeFileAtomic(folder / proto::kInfoPlist, *bytes, 0644);
}

std::string readRecordPlistString(std::string_view folder, std::string_view key, std::string_view nestedKey) {
  fs::path dir = cutUnbackSuffix(folder);
  if (ValuePtr info = readPlistFile(dir / proto::kInfoPlist))
    if (ValuePtr v = info->get(key); v && v->isString())
      if (std::string t = trimText(v->str()); !t.empty()) return t;
  if (ValuePtr man = readPlistFile(dir / proto::kManifestPlist))
    if (ValuePtr nested = man->get(proto::kManifestLockdown); nested && nested->isDict())
      if (ValuePtr v = nested->get(nestedKey); v && v->isString()) return trimText(v->str());
  return "";
}

std::string recordProductVersion(std::string_view folder) {
  return readRecordPlistString(folder, proto::kInfoProductVersion, svc::kLockdownProductVersion);
}
std::string recordInfoValue(std::string_view folder) {
  return readRecordPlistString(folder, proto::kInfoProductType, svc::kLockdownProductType);
}

Result<std::string> recordStatusValue(std::string_view folder) {
  fs::path p = fs::path(cutUnbackSuffix(folder)) / proto::kStatusPlist;
  auto b = readFile(p, kRecordFileCap);
  if (!b) return fail(wrap("read the record's status list", std::move(b).error()));
  auto t = plist::DecodePlistTree(*b);
  if (!t) return fail(wrap("decode the record's status list", std::move(t).error()));
  if (!*t || !(*t)->isDict()) return fail("decode the record's status list: not a dictionary");
  ValuePtr v = (*t)->get(proto::kStatusSnapshotState);
  return v && v->isString() ? trimText(v->str()) : std::string();
}

Result<std::vector<BackupRecord>> listBackupRecords(const fs::path& deviceDir) {
  std::vector<BackupRecord> out;
  std::error_code ec;
  if (!fs::exists(deviceDir, ec)) return out;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(deviceDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  if (ec) return fail(sysError("list " + deviceDir.string(), ec.value()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::error_code e2;
    if (!e.is_directory(e2) || e.is_symlink(e2)) continue;
    if (name.size() >= kUnbackSuffix.size() && name.ends_with(kUnbackSuffix)) continue;
    if (isOperationFolderName(name)) continue;  // work folders and staging copies, live or left over
    if (!hasRecordMarker(e.path())) continue;
    BackupRecord r;
    r.Name = name;
    r.Path = e.path().string();
    fs::path tree = r.Path + std::string(kUnbackSuffix);
    r.UnbackPath = pathExists(tree) ? tree.string() : "";
    if (auto enc = isRecordEncrypted(r.Path)) r.Encrypted = *enc;
    r.Type = recordKind(e.path());
    r.Version = recordProductVersion(r.Path);
    r.Categories = recordCategories(e.path());
    r.AppCount = recordAppCount(e.path());
    out.push_back(std::move(r));
  }
  return out;
}

BackupSelection recordSelection(const fs::path& folder) {
  BackupSelection s;
  s.Type = recordKind(folder);
  std::error_code ec;
  fs::path tree = folder.string() + std::string(kUnbackSuffix);
  fs::directory_iterator it(tree, ec);
  s.Prepared = !ec && it != fs::directory_iterator();
  std::set<std::string> seen;
  if (auto apps = readAppList(folder))
    for (auto& id : appIdsOf(*apps))
      if (seen.insert(id).second) s.KeepIDs.push_back(id);
  if (auto cats = recordCategories(folder))
    for (const auto& c : *cats)
      if (std::string id = std::string(kSysDataPrefix) + c; seen.insert(id).second) s.KeepIDs.push_back(id);
  return s;
}

}  // namespace tovrax::backup
