// One conversation with the device's backup service: dial (version and hello exchanges), one
// operation, close. Backup and restore prepare the device folder and hold the sync lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/device_link.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "device/manager.h"

namespace tovrax::backup {

inline const Sentinel errBackupPasswordRequired{"backup_password_required"};

struct RestoreFlags {
  bool systemFiles = true;
  bool reboot = true;
  bool copyBackup = false;
  bool preserveSettings = false;
  bool removeItems = false;
};

// The restore option dictionary (the password entry is added by the caller).
plist::ValuePtr restoreOptions(const RestoreFlags& f, const std::string& password);

class BackupClient {
 public:
  BackupClient(std::unique_ptr<DeviceLinkConn> conn, DeviceHandle handle, Context ctx);
  ~BackupClient();

  Status Backup(bool full, const ProgressFunc& progress);
  Status Restore(const RestoreFlags& flags, const std::string& password, const ProgressFunc& progress);
  Status Unback(const std::string& password, const ProgressFunc& progress);
  Status ChangePassword(const std::string& oldPassword, const std::string& newPassword);
  Result<std::string> Info();
  Result<std::string> List();
  void SetUploadFilter(std::vector<std::string> names) { conn_->uploadFilter = std::move(names); }
  // Writes the Info list of the device into its folder.
  Status BuildInfoPlist();
  // May be called from another thread; every call closes the stream again.
  Status Close();

  DeviceLinkConn& conn() { return *conn_; }
  // The clock of the sync lock's pauses (tests use a fake one).
  void setClock(Clock& c) { clock_ = &c; }

 private:
  Status backupResultError(Status loop);
  std::string deviceDir() const;
  Result<plist::ValuePtr> request(plist::ValuePtr payload, const ProgressFunc& progress);

  std::unique_ptr<DeviceLinkConn> conn_;
  DeviceHandle handle_;
  Context ctx_;
  std::mutex hookMu_;
  CancelHook watcher_;
  Clock* clock_ = &systemClock();
};

Result<std::unique_ptr<BackupClient>> dialBackupClient(const Context& ctx, const DeviceHandle& handle,
                                                       std::string localDir);
// The same over an already started stream (the scripted-peer tests).
Result<std::unique_ptr<BackupClient>> dialBackupClientOver(const Context& ctx, std::unique_ptr<DeviceLinkConn> conn,
                                                           const DeviceHandle& handle);

}  // namespace tovrax::backup
