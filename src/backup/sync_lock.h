// The device's backup sync lock: announced through the notification proxy and held as an
// exclusive lock on the sync-lock file of the file service for the whole of a backup or restore.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "services/afc.h"
#include "services/notification.h"

namespace tovrax {
struct DeviceHandle;
}

namespace tovrax::backup {

inline const Sentinel errSyncLockTimeout{"backup sync lock: the device is busy syncing with another host"};

inline constexpr int kSyncLockAttempts = 50;
inline constexpr Duration kSyncLockPause = std::chrono::milliseconds(200);

class SyncLock {
 public:
  SyncLock() = default;
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;
  ~SyncLock() { (void)Close(); }
  // Releases what is held, in order, and reports every failure at once; a second call does nothing.
  Status Close();

 private:
  friend Result<std::unique_ptr<SyncLock>> acquireSyncLock(const Context&, const DeviceHandle&, Clock&);
  std::unique_ptr<AfcClient> afc_;
  std::unique_ptr<AfcFile> file_;
  std::unique_ptr<NotificationProxy> proxy_;
  bool locked_ = false;
  bool started_ = false;
};

// Announces the sync and takes the lock, trying up to 50 times 200 ms apart (on `clock`).
Result<std::unique_ptr<SyncLock>> acquireSyncLock(const Context& ctx, const DeviceHandle& handle,
                                                  Clock& clock = systemClock());

}  // namespace tovrax::backup
