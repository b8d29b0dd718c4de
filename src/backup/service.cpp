#include "backup/service.h"

#include <algorithm>
#include <cerrno>

#include "app/catalogue.h"
#include "app/datadirs.h"
#include "app/entry.h"
#include "app/error_texts.h"
#include "backup/backup_protocol.h"
#include "backup/leftovers.h"
#include "backup/record_paths.h"
#include "base/files.h"
#include "base/log.h"
#include "device/lockdown_protocol.h"
#include "platform/disk.h"
#include "services/afc.h"
#include "services/installation_proxy.h"
#include "services/installation_proxy_protocol.h"
#include "tables/backup.h"
#include "workbench/registry.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
using app::ResultEnvelope;

namespace {

bool has(const std::string& text, std::string_view phrase) { return text.find(phrase) != std::string::npos; }

ResultEnvelope localizedFailure(std::string_view id, std::string_view raw = {}) {
  std::string text = app::Localize(id);
  return ResultEnvelope{1, text, raw.empty() ? text : std::string(raw)};
}

}  // namespace

// ---- classifiers ----
// The phrases come from the error texts of our own layers (the host's file system, the device
// connection, the device-link exchange); the tests list them beside the texts they recognise.

namespace phrases {
constexpr std::string_view kDiskFull[] = {"no space left on device", "insufficient free disk space", "disk full",
                                          "not enough free space"};
constexpr std::string_view P1 = "device-link message";
constexpr std::string_view P2 = "device not found";
constexpr std::string_view P3 = "lockdown";
constexpr std::string_view P4 = "the device closed the connection";
constexpr std::string_view P5 = "connect to device port";
constexpr std::string_view P6 = "open service";
constexpr std::string_view Q1 = "connection reset by peer";
constexpr std::string_view Q2 = "broken pipe";
constexpr std::string_view Q3 = "use of closed network connection";
constexpr std::string_view Q4 = "unexpected eof";
constexpr std::string_view Q5 = "device-link message";
constexpr std::string_view Q6 = "closed";
}  // namespace phrases

bool classifyBackupError(const Error* err) {
  if (!err) return false;
  for (const Error* e = err; e; e = e->cause())
    if (const auto* s = e->as<SysErrno>(); s && s->code == ENOSPC) return true;
  std::string t = lowerAscii(err->text());
  for (auto p : phrases::kDiskFull)
    if (has(t, p)) return true;
  return false;
}

bool isDeviceGoneError(const Error* err) {
  if (!err) return false;
  std::string t = lowerAscii(err->text());
  using namespace phrases;
  if (has(t, P1) && has(t, "eof")) return true;
  if (has(t, P2)) return true;
  if (has(t, P3) && has(t, "eof")) return true;
  if (has(t, P4)) return true;
  if (has(t, "usbmux") && has(t, "connect")) return true;
  if (has(t, P5)) return true;
  if (has(t, "dial") && has(t, P6) && has(t, "eof")) return true;
  return false;
}

bool isConnectionDropError(const Error* err) {
  if (!err) return false;
  if (err->is(errEOF)) return true;
  std::string t = lowerAscii(err->text());
  using namespace phrases;
  if (has(t, Q1) || has(t, "wsarecv") || has(t, "wsasend") || has(t, Q2) || has(t, Q3) || has(t, Q4)) return true;
  if (has(t, Q5) && (has(t, "eof") || has(t, Q6))) return true;
  return false;
}

ResultEnvelope backupErrorResponse(const Error& err) {
  if (classifyBackupError(&err)) return ResultEnvelope{1, app::Localize("backup_disk_full"), err.text()};
  if (isDeviceGoneError(&err)) return ResultEnvelope{1, app::Localize("backup_device_disconnected"), err.text()};
  return app::TranslateError(err);
}

// ---- the service ----

BackupService::BackupService() : BackupService(BackupServiceHooks{}) {}
BackupService::BackupService(BackupServiceHooks hooks) : hooks_(std::move(hooks)) {}
BackupService::~BackupService() {
  (void)CancelActiveBackup();
  std::unique_lock lock(workersMu_);
  workersCv_.wait(lock, [this] { return workers_ == 0; });
}

std::string BackupService::backupRoot() const { return hooks_.backupRoot ? hooks_.backupRoot() : app::backupRootDir(); }

void BackupService::emit(std::string_view event, const nlohmann::ordered_json& value) {
  if (hooks_.emit) return hooks_.emit(event, value);
  if (auto* w = app::appContext()) w->emit(event, value);
}

BackupService::Operation BackupService::beginBackupOperation(const Context& parent) {
  Context ctx = parent.withCancel();
  std::shared_ptr<BackupClient> older;
  std::lock_guard lock(opMu_);
  if (cancel_) cancel_->cancel();
  if (active_) (void)active_->Close();
  ++counter_;
  current_ = counter_;
  cancel_ = ctx;
  active_.reset();
  return {current_, ctx};
}

bool BackupService::attachActiveClient(uint64_t id, std::shared_ptr<BackupClient> client) {
  std::lock_guard lock(opMu_);
  if (current_ == id && cancel_ && !cancel_->done()) {
    active_ = std::move(client);
    return true;
  }
  if (client) (void)client->Close();
  return false;
}

void BackupService::detachActiveClient(uint64_t id) {
  std::shared_ptr<BackupClient> taken;
  {
    std::lock_guard lock(opMu_);
    if (current_ == id) taken = std::move(active_);
  }
  if (taken) (void)taken->Close();
}

void BackupService::endBackupOperation(uint64_t id) {
  std::shared_ptr<BackupClient> taken;
  {
    std::lock_guard lock(opMu_);
    if (current_ != id) return;
    taken = std::move(active_);
    current_ = 0;
    cancel_.reset();
  }
  if (taken) (void)taken->Close();
}

uint64_t BackupService::currentOperation() const {
  std::lock_guard lock(opMu_);
  return current_;
}

ResultEnvelope BackupService::CancelActiveBackup() {
  std::optional<Context> cancel;
  std::shared_ptr<BackupClient> client;
  {
    std::lock_guard lock(opMu_);
    cancel = std::move(cancel_);
    cancel_.reset();
    client = std::move(active_);
    current_ = 0;
  }
  if (cancel) cancel->cancel();
  if (client) (void)client->Close();
  return app::success();
}

// ---- records ----

ResultEnvelope BackupService::GetBackupRecords() {
  auto dev = workbench::selectedDevice();
  if (!dev) return app::TranslateError(Error(std::string(app::kNoDeviceSelectedText)));
  auto folder = deviceFolderOf(backupRoot(), dev->UDID);
  if (!folder) return app::TranslateError(folder.error());
  auto list = listBackupRecords(*folder);
  if (!list) return app::TranslateError(list.error());
  return app::success(json::encode(*list));
}

ResultEnvelope BackupService::GetBackupRecordSelection(const std::string& recordPath) {
  if (trimText(recordPath).empty()) return localizedFailure("backup_record_path_empty");
  auto rec = checkRecordPath(backupRoot(), recordPath);
  if (!rec) return localizedFailure("backup_record_not_found");
  return app::success(json::encode(recordSelection(*rec)));
}

// ---- encryption, password, space, partial items, names ----

std::pair<bool, bool> BackupService::readBackupEncryptionOnce(const Context& ctx, const DeviceHandle& device) {
  auto reg = workbench::newDeviceRegistry();
  if (!reg) return {false, false};
  auto ld = reg->manager().OpenLockdown(ctx, device);
  if (!ld) return {false, false};
  bool value = false;
  auto st = (*ld)->GetValue(proto::kLockdownBackupDomain, proto::kLockdownWillEncrypt, &value);
  (void)(*ld)->Close();
  if (!st) return {false, false};
  return {value, true};
}

std::pair<bool, bool> BackupService::readBackupEncryptionWithRetry(const Context& ctx) {
  auto reg = workbench::newDeviceRegistry();
  if (!reg) return {false, false};
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (attempt > 1 && !hooks_.clock->sleep(ctx, std::chrono::seconds(2))) break;
    auto dev = workbench::currentDevice(ctx);
    if (!dev) continue;
    auto ld = reg->manager().OpenLockdown(ctx, *dev);
    if (!ld) continue;
    bool value = false;
    auto st = (*ld)->GetValue(proto::kLockdownBackupDomain, proto::kLockdownWillEncrypt, &value);
    (void)(*ld)->Close();
    if (st) return {value, true};
    // A device that never had a backup password has no flag at all.
    if (has(st.error().text(), lockdown::kErrMissingValue)) return {false, true};
  }
  return {false, false};
}

ResultEnvelope BackupService::GetBackupEncryption() {
  Context ctx = Context::background().withTimeout(std::chrono::seconds(30), *hooks_.clock);
  CancelOnExit done(ctx);
  auto [encrypted, determined] = readBackupEncryptionWithRetry(ctx);
  if (!determined) {
    log::warn("backup encryption state could not be read");
    return app::TranslateError(Error(errBackupEncryptionUnknown));
  }
  return app::success(encrypted);
}

ResultEnvelope BackupService::SetBackupPassword(const std::string& oldPassword, const std::string& newPassword) {
  if (oldPassword.empty() && newPassword.empty()) return localizedFailure("backup_password_required");
  Context ctx = Context::background().withTimeout(std::chrono::seconds(90), *hooks_.clock);
  CancelOnExit done(ctx);
  auto dev = workbench::currentDevice(ctx);
  if (!dev) return backupErrorResponse(dev.error());
  // A fresh empty folder: the device's requests of this exchange never reach the records.
  auto scratchRoot = scratchFolder();
  if (!scratchRoot) return app::TranslateError(scratchRoot.error());
  fs::path scratch = *scratchRoot / ("password-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  if (auto st = ensureDir(scratch, 0700); !st) return app::TranslateError(st.error());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{scratch};
  auto client = dialBackupClient(ctx, *dev, scratch.string());
  if (!client) return backupErrorResponse(client.error());
  Status st = (*client)->ChangePassword(oldPassword, newPassword);
  (void)(*client)->Close();
  if (st) return app::success();
  if (isDeviceGoneError(&st.error()) || st.error().is(errEOF)) {
    // Turning encryption on or off shows in the device's flag. A change from one password to
    // another leaves the flag on either way, so it cannot be confirmed: the user has to check.
    if (!oldPassword.empty() && !newPassword.empty())
      return localizedFailure("backup_password_change_unconfirmed", st.error().text());
    auto [encrypted, determined] = readBackupEncryptionWithRetry(ctx);
    if (determined && encrypted == !newPassword.empty()) return app::success();
  }
  return backupErrorResponse(st.error());
}

ResultEnvelope BackupService::GetBackupSpaceInfo() {
  Context ctx = Context::background();
  auto dev = workbench::currentDevice(ctx);
  if (!dev) return backupErrorResponse(dev.error());
  auto afc = newAfcClient(ctx, *dev);
  if (!afc) return app::TranslateError(afc.error());
  auto info = (*afc)->DeviceInfo();
  (void)(*afc)->Close();
  if (!info) return app::TranslateError(info.error());
  int64_t need = int64_t(info->TotalBytes) - int64_t(info->FreeBytes);
  std::string root = backupRoot();
  fs::path probe = root;
  std::error_code ec;
  while (!fs::exists(probe, ec) && probe.parent_path() != probe) probe = probe.parent_path();
  auto space = platform::diskSpace(probe.string());
  if (!space) return app::TranslateError(space.error());
  int64_t free = int64_t(space->available);
  return app::success(json::encode(BackupSpaceInfo{need, free, root, free >= need}));
}

ResultEnvelope BackupService::ListPartialBackupItems() {
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60), *hooks_.clock);
  CancelOnExit done(ctx);
  auto dev = workbench::currentDevice(ctx);
  if (!dev) return app::TranslateError(dev.error());
  auto ip = newInstallProxyClient(ctx, *dev);
  if (!ip) return app::TranslateError(ip.error());
  auto apps = (*ip)->Browse(ctx, instproxy::kAppTypeUser, false);
  (void)(*ip)->Close();
  if (!apps) return app::TranslateError(apps.error());
  PartialBackupItems out;
  for (const auto& a : *apps) {
    if (trimText(a.bundleIdentifier).empty()) continue;
    std::string name = !a.displayName.empty() ? a.displayName : !a.bundleName.empty() ? a.bundleName : a.bundleIdentifier;
    out.Apps.push_back({a.bundleIdentifier, name, a.containerPath});
  }
  for (const auto& c : tables::partialBackupCategories())
    out.Categories.push_back({c.key, c.bundleId, c.labelKey, c.encOnly});
  return app::success(json::encode(out));
}

std::pair<std::map<std::string, std::string>, std::set<std::string>> BackupService::loadInstalledAppNames() {
  std::map<std::string, std::string> names;
  std::set<std::string> users;
  Context ctx = Context::background();
  auto dev = workbench::currentDevice(ctx);
  if (!dev) return {names, users};
  auto ip = newInstallProxyClient(ctx, *dev);
  if (!ip) return {names, users};
  for (auto type : {instproxy::kAppTypeUser, instproxy::kAppTypeSystem}) {
    auto apps = (*ip)->Browse(ctx, type, false);
    if (!apps) continue;
    for (const auto& a : *apps) {
      std::string id = trimText(a.bundleIdentifier);
      if (id.empty()) continue;
      std::string name = trimText(!a.displayName.empty() ? a.displayName
                                  : !a.bundleName.empty() ? a.bundleName
                                                          : a.bundleIdentifier);
      names[id] = name.empty() ? id : name;
      if (type == instproxy::kAppTypeUser) users.insert(id);
    }
  }
  (void)(*ip)->Close();
  return {names, users};
}

ResultEnvelope BackupService::PreloadInstalledAppNameMap() {
  auto [names, users] = loadInstalledAppNames();
  std::unique_lock lock(namesMu_);
  appNames_ = std::move(names);
  userApps_ = std::move(users);
  return app::success();
}

std::pair<std::map<std::string, std::string>, std::set<std::string>> BackupService::appNames() const {
  std::shared_lock lock(namesMu_);
  return {appNames_, userApps_};
}

}  // namespace tovrax::backup
