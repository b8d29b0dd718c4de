#include "backup/sync_lock.h"

#include "backup/backup_protocol.h"
#include "backup/device_link.h"
#include "device/manager.h"

namespace tovrax::backup {

Status SyncLock::Close() {
  std::vector<std::string> failures;
  auto record = [&](std::string_view what, Status st) {
    if (!st) failures.push_back(wrap(what, std::move(st).error()).text());
  };
  if (file_) {
    if (locked_) {
      record("unlock sync lock", file_->Lock(proto::kUnlockNonBlocking));
      locked_ = false;
    }
    record("close sync lock file", file_->Close());
    file_.reset();
  }
  if (started_ && proxy_) {
    backupDebugf("sync lock: post %s", std::string(proto::kSyncDidFinish).c_str());
    record("post sync did-finish", proxy_->Post(proto::kSyncDidFinish));
    started_ = false;
  }
  if (afc_) {
    record("close file service", afc_->Close());
    afc_.reset();
  }
  if (proxy_) {
    record("close notification proxy", proxy_->Close());
    proxy_.reset();
  }
  if (failures.empty()) return ok();
  std::string text = "release backup sync lock: ";
  for (size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
  return fail(text);
}

Result<std::unique_ptr<SyncLock>> acquireSyncLock(const Context& ctx, const DeviceHandle& handle, Clock& clock) {
  auto lock = std::make_unique<SyncLock>();
  auto release = [&](Error e) {
    (void)lock->Close();
    return fail(std::move(e));
  };
  auto proxy = newNotificationProxy(ctx, handle);
  if (!proxy) return fail(wrap("sync lock: open notification proxy", std::move(proxy).error()));
  lock->proxy_ = std::move(*proxy);

  backupDebugf("sync lock: post %s", std::string(proto::kSyncWillStart).c_str());
  if (auto st = lock->proxy_->Post(proto::kSyncWillStart); !st)
    return release(wrap("sync lock: post sync will-start", std::move(st).error()));
  auto afc = newAfcClient(ctx, handle);
  if (!afc) return release(wrap("sync lock: open file service", std::move(afc).error()));
  lock->afc_ = std::move(*afc);
  auto file = lock->afc_->Open(proto::kSyncLockFile, proto::kLockFileOpenMode);
  if (!file) return release(wrap("sync lock: open lock file", std::move(file).error()));
  lock->file_ = std::make_unique<AfcFile>(std::move(*file));
  backupDebugf("sync lock: post %s", std::string(proto::kSyncLockRequest).c_str());
  if (auto st = lock->proxy_->Post(proto::kSyncLockRequest); !st)
    return release(wrap("sync lock: post lock request", std::move(st).error()));

  for (int attempt = 1; attempt <= kSyncLockAttempts; ++attempt) {
    auto st = lock->file_->Lock(proto::kLockExclusiveNonBlocking);
    if (st) {
      lock->locked_ = true;
      break;
    }
    if (!isAfcCode(st.error(), proto::kAfcStatusWouldBlock))
      return release(wrap("sync lock: lock", std::move(st).error()));
    backupDebugf("sync lock: held elsewhere (attempt %d)", attempt);
    if (attempt == kSyncLockAttempts) break;
    if (auto slept = clock.sleep(ctx, kSyncLockPause); !slept) return release(std::move(slept).error());
  }
  if (!lock->locked_) return release(Error(errSyncLockTimeout));

  backupDebugf("sync lock: post %s", std::string(proto::kSyncDidStart).c_str());
  if (auto st = lock->proxy_->Post(proto::kSyncDidStart); !st)
    return release(wrap("sync lock: post sync did-start", std::move(st).error()));
  lock->started_ = true;
  backupDebugf("sync lock: held");
  return lock;
}

}  // namespace tovrax::backup
