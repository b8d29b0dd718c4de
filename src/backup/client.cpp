#include "backup/client.h"

#include "backup/backup_protocol.h"
#include "backup/lists.h"
#include "backup/sync_lock.h"
#include "base/files.h"
#include "plist/plist.h"
#include "services/afc.h"
#include "services/installation_proxy.h"
#include "services/installation_proxy_protocol.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
namespace {

using plist::Value;
using plist::ValuePtr;

// Releases the lock on every return; a release failure is only worth a debug line.
struct LockGuard {
  std::unique_ptr<SyncLock> lock;
  ~LockGuard() {
    if (!lock) return;
    if (auto st = lock->Close(); !st) backupDebugf("sync lock release: %s", st.error().what());
  }
};

}  // namespace

ValuePtr restoreOptions(const RestoreFlags& f, const std::string& password) {
  return Value::dict({
      {proto::kOptRestoreSystemFiles, f.systemFiles},
      {proto::kOptRestorePreserveSettings, f.preserveSettings},
      {proto::kOptRestoreShouldReboot, f.reboot ? nullptr : Value::boolean(false)},
      {proto::kOptRestoreDontCopyBackup, f.copyBackup ? nullptr : Value::boolean(true)},
      {proto::kOptRemoveItemsNotRestored, f.removeItems ? Value::boolean(true) : nullptr},
      {proto::kKeyPassword, password.empty() ? nullptr : Value::string(password)},
  });
}

BackupClient::BackupClient(std::unique_ptr<DeviceLinkConn> conn, DeviceHandle handle, Context ctx)
    : conn_(std::move(conn)), handle_(std::move(handle)), ctx_(std::move(ctx)) {
  watcher_ = closeOnCancel(ctx_, conn_->reader());
}

BackupClient::~BackupClient() { (void)Close(); }

Status BackupClient::Close() {
  {
    std::lock_guard lock(hookMu_);
    watcher_.reset();
  }
  return conn_->close();
}

std::string BackupClient::deviceDir() const { return (fs::path(conn_->localDir()) / handle_.UDID).string(); }

Status BackupClient::backupResultError(Status loop) {
  if (loop) return ok();
  if (ctx_.done()) return fail(wrap("backup operation cancelled", ctx_.err().error()));
  return loop;
}

Result<ValuePtr> BackupClient::request(ValuePtr payload, const ProgressFunc& progress) {
  TRY(conn_->send(payload));
  return conn_->messageLoop(progress);
}

Status BackupClient::BuildInfoPlist() {
  fs::path dir = deviceDir();
  TRY(ensureDir(dir, 0755));
  auto ip = newInstallProxyClient(ctx_, handle_);
  if (!ip) return fail(wrap("info list: open installation proxy", std::move(ip).error()));
  struct IpCloser {
    InstallProxyClient& c;
    ~IpCloser() { (void)c.Close(); }
  } ipCloser{**ip};
  // The app list leaves out SINF and metadata; only this call asks for them.
  std::vector<std::string_view> attrs(instproxy::kBrowseAttributes.begin(), instproxy::kBrowseAttributes.end());
  attrs.push_back(proto::kAppSinf);
  attrs.push_back(proto::kAppMetadata);
  auto apps = (*ip)->installProxyBrowseLoop(ctx_, instproxy::kAppTypeUser, false, attrs);
  if (!apps) return fail(wrap("info list: list apps", std::move(apps).error()));

  auto afc = newAfcClient(ctx_, handle_);
  if (!afc) return fail(wrap("info list: open file service", std::move(afc).error()));
  struct AfcCloser {
    AfcClient& c;
    ~AfcCloser() { (void)c.Close(); }
  } afcCloser{**afc};
  std::vector<std::string> names;
  std::vector<ValuePtr> contents;
  for (auto name : proto::kInfoPlistDeviceFiles) {
    auto bytes = (*afc)->ReadAll(std::string(proto::kInfoFilesFolder) + "/" + std::string(name));
    if (!bytes) continue;
    names.emplace_back(name);
    contents.push_back(Value::data(std::move(*bytes)));
  }
  const DeviceProperties& p = handle_.Properties;
  DeviceInfoFields d{handle_.UDID, p.SerialNumber, p.Name, p.ProductType, p.ProductVersion, p.BuildVersion};
  return writeInfoPlist(dir / proto::kInfoPlist, buildInfoDict(d, *apps, std::move(names), std::move(contents)));
}

Status BackupClient::Backup(bool full, const ProgressFunc& progress) {
  fs::path dir = deviceDir();
  TRY(ensureDir(dir, 0755));
  if (isMissing(dir / proto::kInfoPlist)) {
    backupDebugf("building the info list of %s", handle_.UDID.c_str());
    TRY_CTX("build info list", BuildInfoPlist());
  }
  LockGuard guard{TRY(acquireSyncLock(ctx_, handle_, *clock_))};
  if (full || isMissing(dir / proto::kStatusPlist)) TRY(writeStatusPlist(dir / proto::kStatusPlist, full));
  fs::path manifest = dir / proto::kManifestPlist;
  if (full) {
    std::error_code ec;
    fs::remove(manifest, ec);
  }
  if (isMissing(manifest)) TRY(writeEmptyManifestPlist(manifest));
  backupDebugf("backup request for %s", handle_.UDID.c_str());
  TRY(conn_->send(Value::dict({{proto::kKeyMessageName, proto::kBackup}, {proto::kKeyTargetIdentifier, handle_.UDID}})));
  backupDebugf("backup message loop");
  auto loop = conn_->messageLoop(progress);
  return backupResultError(loop ? Status{} : Status{fail(std::move(loop).error())});
}

Status BackupClient::Restore(const RestoreFlags& flags, const std::string& password, const ProgressFunc& progress) {
  fs::path manifestPath = fs::path(deviceDir()) / proto::kManifestPlist;
  auto bytes = readFile(manifestPath, 64 << 20);
  if (!bytes) return fail(wrap("restore: read the backup's manifest list", std::move(bytes).error()));
  ValuePtr manifest;
  auto [form, st] = plist::DecodePlistBytes(*bytes, manifest);
  (void)form;
  if (!st || !manifest || !manifest->isDict())
    return fail(wrap("restore: read the backup's manifest list",
                     st ? Error("not a dictionary") : std::move(st).error()));
  LockGuard guard{TRY(acquireSyncLock(ctx_, handle_, *clock_))};
  ValuePtr enc = manifest->get(proto::kManifestIsEncrypted);
  bool encrypted = enc && enc->isBoolean() && enc->boolValue();
  if (encrypted && password.empty()) return fail(Error("restore: the backup is encrypted", errBackupPasswordRequired));
  ValuePtr options = restoreOptions(flags, encrypted ? password : "");
  backupDebugf("restore %s: encrypted %d, system files %d, reboot %d, copy %d, preserve %d, remove %d, password %s",
               handle_.UDID.c_str(), encrypted, flags.systemFiles, flags.reboot, flags.copyBackup,
               flags.preserveSettings, flags.removeItems, password.empty() ? "no" : "given");
  auto sent = conn_->send(Value::dict({{proto::kKeyMessageName, proto::kRestore},
                                       {proto::kKeyTargetIdentifier, handle_.UDID},
                                       {proto::kKeySourceIdentifier, handle_.UDID},
                                       {proto::kKeyOptions, options}}));
  if (!sent) {
    backupDebugf("restore request: %s", sent.error().what());
    return sent;
  }
  auto loop = conn_->messageLoop(progress);
  backupDebugf("restore loop: %s", loop ? "done" : loop.error().what());
  return backupResultError(loop ? Status{} : Status{fail(std::move(loop).error())});
}

Status BackupClient::Unback(const std::string& password, const ProgressFunc& progress) {
  auto r = request(Value::dict({{proto::kKeyMessageName, proto::kUnback},
                                {proto::kKeyTargetIdentifier, handle_.UDID},
                                {proto::kKeyPassword, password.empty() ? nullptr : Value::string(password)}}),
                   progress);
  if (!r) return fail(std::move(r).error());
  return ok();
}

Status BackupClient::ChangePassword(const std::string& oldPassword, const std::string& newPassword) {
  auto r = request(Value::dict({{proto::kKeyMessageName, proto::kChangePassword},
                                {proto::kKeyTargetIdentifier, handle_.UDID},
                                {proto::kKeyOldPassword, oldPassword.empty() ? nullptr : Value::string(oldPassword)},
                                {proto::kKeyNewPassword, newPassword.empty() ? nullptr : Value::string(newPassword)}}),
                   [](double) {});
  if (!r) return fail(std::move(r).error());
  return ok();
}

Result<std::string> BackupClient::Info() {
  ValuePtr content = TRY(request(
      Value::dict({{proto::kKeyMessageName, proto::kInfo}, {proto::kKeyTargetIdentifier, handle_.UDID}}), [](double) {}));
  return content && content->isString() ? content->str() : std::string();
}

Result<std::string> BackupClient::List() {
  ValuePtr content = TRY(request(
      Value::dict({{proto::kKeyMessageName, proto::kList}, {proto::kKeyTargetIdentifier, handle_.UDID}}), [](double) {}));
  return content && content->isString() ? content->str() : std::string();
}

Result<std::unique_ptr<BackupClient>> dialBackupClientOver(const Context& ctx, std::unique_ptr<DeviceLinkConn> conn,
                                                           const DeviceHandle& handle) {
  {
    CancelHook handshake = closeOnCancel(ctx, conn->reader());
    backupDebugf("version exchange");
    auto st = conn->versionExchange();
    if (st) {
      backupDebugf("hello");
      st = conn->hello();
    }
    if (!st) {
      (void)conn->close();
      return fail(std::move(st).error());
    }
  }
  return std::make_unique<BackupClient>(std::move(conn), handle, ctx);
}

Result<std::unique_ptr<BackupClient>> dialBackupClient(const Context& ctx, const DeviceHandle& handle,
                                                       std::string localDir) {
  backupDebugf("dial backup service of %s", handle.UDID.c_str());
  auto conn = TRY(DeviceLinkConn::open(ctx, handle, std::move(localDir)));
  return dialBackupClientOver(ctx, std::move(conn), handle);
}

}  // namespace tovrax::backup
