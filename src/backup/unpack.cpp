// Unpacking a record into its extracted tree, and restoring a record onto the device. Both stage a
// linked copy of the record beside it, so the record itself is never touched. Each operation has
// a staging folder of its own, made only once the operations it cancelled have let go of theirs:
// a cancelled operation's late clean-up never reaches the next one's copy.
#include <sys/stat.h>
#include <unistd.h>

#include "app/catalogue.h"
#include "app/envelope.h"
#include "backup/backup_protocol.h"
#include "backup/leftovers.h"
#include "backup/record_paths.h"
#include "backup/service.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "base/log.h"
#include "workbench/registry.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
using app::ResultEnvelope;

namespace {

ResultEnvelope refuse(std::string_view id) {
  std::string text = app::Localize(id);
  return ResultEnvelope{1, text, text};
}
ResultEnvelope refuseText(std::string text) { return ResultEnvelope{1, text, text}; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The device ended the exchange by hanging up between two messages, not inside a file transfer.
bool endedBetweenMessages(const Error& e) {
  return e.is(errEOF) && !e.is(errUnexpectedEOF) && e.text().starts_with("receive device-link message");
}

}  // namespace

// "%s" markers filled in order; extra markers stay empty.
std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (it != args.end()) out += *it++;
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

std::string splitRecordPath(std::string_view recordPath) {
  return fs::path(cutUnbackSuffix(recordPath)).parent_path().filename().string();
}

Result<fs::path> prepareStagingDir(const fs::path& recordPath, const std::string& deviceID, const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::path target = staging / deviceID;
  auto made = [&]() -> Status {
    TRY(claimOperationFolder(staging));
    TRY(ensureDir(target, 0700));
    return walkRecordTree(recordPath, target);
  }();
  if (!made) {
    fs::remove_all(staging, ec);
    return fail(std::move(made).error());
  }
  return staging;
}

BackupService::RecordHold::RecordHold(BackupService& s, const Operation& op, const fs::path& record)
    : service_(s), operation_(op.id) {
  std::string key = fs::path(cutUnbackSuffix(record.string())).lexically_normal().string();
  // This operation's own cancel ends the wait too (registered before the lock: an operation
  // cancelled already runs the hook at once, here).
  CancelHook wake = op.ctx.onCancel([this] {
    std::lock_guard l(service_.holdsMu_);
    service_.holdsCv_.notify_all();
  });
  std::unique_lock lock(service_.holdsMu_);
  auto olderHolds = [&] {
    for (const auto& [id, held] : service_.recordHolds_)
      if (id < operation_ && held == key) return true;
    return false;
  };
  if (olderHolds() && service_.hooks_.holdWaiting) {
    lock.unlock();
    service_.hooks_.holdWaiting(key);
    lock.lock();
  }
  if (!service_.holdsCv_.wait_for(lock, service_.hooks_.letGoWait, [&] { return !olderHolds() || op.ctx.done(); })) {
    log::warn("backup: an older operation on the record has not ended; this one is refused",
              {{"operation", int64_t(operation_)}});
    return;
  }
  held_ = true;
  service_.recordHolds_[operation_] = key;
}

BackupService::RecordHold::~RecordHold() {
  std::lock_guard lock(service_.holdsMu_);
  service_.recordHolds_.erase(operation_);
  service_.holdsCv_.notify_all();
}

BackupService::StagingHold::StagingHold(BackupService& s, const Operation& op, const fs::path& record, fs::path path)
    : record_(s, op, record), service_(s), path_(std::move(path)) {}

BackupService::StagingHold::~StagingHold() {
  if (service_.hooks_.stagingReleasing) service_.hooks_.stagingReleasing(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Status walkRecordTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(src, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_regular_file(e2) && !it->is_symlink(e2)) files.push_back(it->path());
  }
  if (ec) return fail(sysError("walk " + src.string(), ec.value()));
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    fs::path rel = fs::relative(f, src, ec);
    if (ec) return fail(sysError("relative path of " + f.string(), ec.value()));
    fs::path to = dst / rel;
    TRY(ensureDir(to.parent_path(), 0755));
    if (auto st = copyFileIfExists(f, to); !st)
      return fail(wrap("stage " + f.string() + " as " + to.string(), std::move(st).error()));
  }
  return ok();
}

std::string moveUnbackResult(const fs::path& staging, const fs::path& recordPath, const std::string& deviceID, bool privateTree) {
  fs::path src = staging / proto::kUnbackFolder / deviceID;
  fs::path tree = recordPath.string() + std::string(kUnbackSuffix);
  std::error_code ec;
  std::string result;
  if (fs::is_directory(src, ec)) {
    // The older tree moves aside first and comes back if the new one cannot take its place.
    fs::path previous = staging / "previous-tree";
    bool hadOld = fs::exists(tree, ec);
    if (!hadOld || (fs::rename(tree, previous, ec), !ec)) {
      fs::rename(src, tree, ec);
      if (!ec) {
        result = tree.string();
        if (privateTree) ::chmod(tree.c_str(), 0700);
      } else if (hadOld) {
        std::error_code back;
        fs::rename(previous, tree, back);
      }
    }
  }
  fs::remove_all(staging, ec);
  return result;
}

ResultEnvelope BackupService::DecryptBackupRecord(const std::string& recordPathIn, const std::string& password) {
  if (trimText(recordPathIn).empty()) return refuse("backup_record_path_empty");
  auto recR = checkRecordPath(backupRoot(), recordPathIn);
  if (!recR) return refuse("backup_record_invalid");
  fs::path recordPath = *recR;

  ScopedOperation scope(*this);
  Operation& op = scope.op;

  auto encrypted = isRecordEncrypted(recordPath.string());
  if (!encrypted) return app::TranslateError(encrypted.error());
  if (*encrypted && password.empty()) return refuse("backup_password_required");

  fs::path tree = recordPath.string() + std::string(kUnbackSuffix);
  if (recordKind(recordPath) == kKindPartial) {
    if (auto st = ensureDir(tree, *encrypted ? 0700 : 0755); !st) return app::TranslateError(st.error());
    return app::success(nlohmann::ordered_json{{"UnbackPath", tree.string()}});
  }

  std::string deviceID = splitRecordPath(recordPath.string());
  StagingHold staging(*this, op, recordPath, stagingDirFor(recordPath, op.id));
  if (op.ctx.done()) return backupErrorResponse(Error(operationSuperseded));
  if (!staging.held()) return refuse("backup_record_still_ending");
  if (auto made = prepareStagingDir(recordPath, deviceID, staging.path()); !made) return app::TranslateError(made.error());

  std::optional<Error> last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1 && !hooks_.clock->sleep(op.ctx, std::chrono::seconds(2))) {
      last = Error(operationSuperseded);
      break;
    }
    auto dev = workbench::currentDevice(op.ctx);
    if (!dev) {
      if (isDeviceGoneError(&dev.error())) {
        last = dev.error();
        continue;
      }
      return backupErrorResponse(dev.error());
    }
    auto client = dialBackupClient(op.ctx, *dev, staging.path().string());
    if (!client) {
      if (isDeviceGoneError(&client.error())) {
        last = client.error();
        continue;
      }
      return backupErrorResponse(client.error());
    }
    std::shared_ptr<BackupClient> c(std::move(*client));
    if (!attachActiveClient(op.id, c)) {
      last = Error(operationSuperseded);
      break;
    }
    Status st = c->Unback(password, nullptr);
    detachActiveClient(op.id);
    if (st) {
      last.reset();
      break;
    }
    last = st.error();
    if (!isDeviceGoneError(&*last) || op.ctx.done()) break;
  }

  bool cancelled = op.ctx.done() || (last && last->is(operationSuperseded));
  // The new tree replaces the older one only when the device finished: a final status of success,
  // or a hang-up between messages. A failed or cancelled unpack leaves the older tree.
  bool finished = !cancelled && (!last || endedBetweenMessages(*last));
  std::string unbackPath = finished ? moveUnbackResult(staging.path(), recordPath, deviceID, *encrypted) : "";
  if (cancelled) return backupErrorResponse(Error(operationSuperseded));
  if (last && !(endedBetweenMessages(*last) && !unbackPath.empty())) return backupErrorResponse(*last);
  if (unbackPath.empty()) return refuse("backup_unpack_no_tree");
  return app::success(nlohmann::ordered_json{{"UnbackPath", unbackPath}});
}

ResultEnvelope BackupService::RestoreBackupRecord(const std::string& recordPathIn, const std::string& password) {
  if (trimText(recordPathIn).empty()) return refuse("backup_record_path_empty");
  auto recR = checkRecordPath(backupRoot(), recordPathIn);
  if (!recR) return refuse("backup_record_invalid");
  fs::path recordPath = *recR;
  std::error_code ec;
  if (!fs::exists(manifestDBPath(recordPath.string()), ec)) return refuse("restore_record_incomplete");
  auto status = recordStatusValue(recordPath.string());
  if (!status) return refuse("restore_status_unreadable");
  if (!equalsIgnoringCase(*status, proto::kStatusSnapshotFinished)) return refuse("restore_snapshot_not_finished");
  std::string kind = recordKind(recordPath);
  if (kind == kKindPartial) return refuse("restore_partial_not_supported");
  if (kind != kKindFull) return refuse("restore_record_type_unknown");
  auto encrypted = isRecordEncrypted(recordPath.string());
  if (!encrypted) return app::TranslateError(encrypted.error());
  if (*encrypted && password.empty()) return refuse("backup_password_required");

  ScopedOperation scope(*this);
  Operation& op = scope.op;

  auto dev = workbench::currentDevice(op.ctx);
  if (!dev) return backupErrorResponse(dev.error());
  std::string recordDevice = trimText(splitRecordPath(recordPath.string()));
  if (!recordDevice.empty() && !equalsIgnoringCase(recordDevice, dev->UDID))
    return refuseText(fillFormat(app::Localize("restore_serial_mismatch"), {recordDevice, dev->UDID}));
  std::string recordType = recordInfoValue(recordPath.string());
  std::string deviceType = trimText(dev->Properties.ProductType);
  if (!recordType.empty() && !deviceType.empty() && recordType != deviceType)
    return refuseText(fillFormat(app::Localize("restore_product_type_mismatch"), {recordType, deviceType}));
  if (auto [value, determined] = readBackupEncryptionOnce(op.ctx, *dev); determined && value)
    return refuse("restore_device_encrypted");
  std::string recordVersion = recordProductVersion(recordPath.string());
  std::string deviceVersion = trimText(dev->Properties.ProductVersion);
  if (!recordVersion.empty() && !deviceVersion.empty() && recordVersion != deviceVersion) {
    std::string message = app::Localize("restore_version_mismatch");
    if (message.find("%s") != std::string::npos)
      return refuseText(fillFormat(message, {recordVersion, deviceVersion}));
    return refuseText(fillFormat("%s (%s → %s)", {message, recordVersion, deviceVersion}));
  }

  StagingHold staging(*this, op, recordPath, stagingDirFor(recordPath, op.id));
  if (op.ctx.done()) return backupErrorResponse(Error(operationSuperseded));
  if (!staging.held()) return refuse("backup_record_still_ending");
  if (auto made = prepareStagingDir(recordPath, dev->UDID, staging.path()); !made)
    return app::TranslateError(made.error());

  auto client = dialBackupClient(op.ctx, *dev, staging.path().string());
  if (!client) return backupErrorResponse(client.error());
  std::shared_ptr<BackupClient> c(std::move(*client));
  if (!attachActiveClient(op.id, c)) return backupErrorResponse(Error(operationSuperseded));
  Status st = c->Restore(RestoreFlags{}, password, [this](double pct) { emit(kBackupRateEvent, pct); });
  endBackupOperation(op.id);
  if (st) return app::success();
  if (op.ctx.done()) return backupErrorResponse(Error(operationSuperseded));
  if (isConnectionDropError(&st.error())) return ResultEnvelope{1, app::Localize("restore_interrupted"), st.error().text()};
  return backupErrorResponse(st.error());
}

}  // namespace tovrax::backup
