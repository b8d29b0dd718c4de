// The simulated device's backup service: a device-link peer behind lockdown that backs its phone
// (the sample phone's files) up into the host's folder, restores the phone from a record, unpacks
// a record into readable files, changes the backup password and answers Info and List. With a
// password set its backups are encrypted as a device encrypts them.
//
// Test switches (applyBackupSwitch): "close-in-upload" closes the stream inside the first file
// upload (of a backup or an unpack), "silent" stays silent before any progress, "end-code=N" ends the next operation with N,
// "hold-sync-lock" holds the sync lock from another host, "close-in-password-change" makes a
// password change and closes the stream before its final status, "clear" drops all of them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/afc/fake_afc.h"
#include "fakes/device/fake_device.h"
#include "fakes/services/sim_services.h"
#include "tests/fakes/sampletree/phone.h"

namespace tovrax::fakes {

struct BackupSwitches {
  bool closeInUpload = false;
  bool silent = false;
  std::optional<int64_t> endCode;
  bool holdSyncLock = false;
  bool closeInPasswordChange = false;
};

class SimBackupState {
 public:
  mutable std::mutex mu;
  // Replaced whole by a restore, so a backup in progress keeps the phone it started with.
  std::shared_ptr<const sampletree::Phone> phone;
  std::string password;  // empty: backups are not encrypted
  BackupSwitches switches;
  // Detaches the device and attaches it again (set by whoever runs the daemon).
  std::function<void()> reboot;
  int reboots = 0;
  std::atomic<int> requests{0};  // operations asked for, also those the switches keep silent
  // Key derivation rounds of new keybags (a device uses far more; tests want speed).
  uint32_t iterations = 1000, dpIterations = 1000;

  std::shared_ptr<AfcFs> media;
  uint64_t heldLockHandle = 0;
};

// Registers the backup service on the device and puts the phone's apps into the app list the
// installation proxy answers from.
std::shared_ptr<SimBackupState> addBackupService(FakeDevice& device, std::shared_ptr<AfcFs> media,
                                                 std::shared_ptr<SimServiceState> services,
                                                 sampletree::Phone phone);

// False for an unknown switch.
bool applyBackupSwitch(SimBackupState& st, std::string_view text);

// The state of a registered device, by UDID (for the simulator's commands).
std::shared_ptr<SimBackupState> simBackupState(const std::string& udid);

}  // namespace tovrax::fakes
