// A simulated phone with its backup service behind a simulated daemon, selected in the registry,
// and a backup service whose records live in a temporary backup root.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "app/settings.h"
#include "backup/service.h"
#include "device/pair_record.h"
#include "device/usbmux_protocol.h"
#include "fakes/afc/sim_services.h"
#include "fakes/backup/sim_backup.h"
#include "fakes/device/fake_device.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"
#include "fakes/services/sim_services.h"
#include "tables/tables.h"
#include "tests/fakes/sampletree/phone.h"
#include "workbench/registry.h"

namespace tovrax::backup {

// Stands up the whole chain a backup needs: SetUp starts the daemon, points the process at it
// through the environment, adds a device with its services and selects it. Tests then set hooks
// and call svc(), which builds the service late. Environment, settings and selection belong to the
// process, so tests with this fixture cannot share a process at the same time.
class SimPhone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll("")); }
  void SetUp() override {
    daemon = fakes::FakeUsbmuxd::start(dir / "usbmuxd").value();
    ::setenv(usbmux::kSocketAddressEnv, daemon->address().c_str(), 1);
    ::setenv(kPairRecordDirEnv, (dir / "records").c_str(), 1);
    app::settings().set(app::kDataDirKey, dir / "data");
    workbench::resetSelectionForTest();
    device = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{});
    auto files = fakes::addFileServices(*device);
    apps = fakes::addDeviceServices(*device);
    // Null if the media file system is of another type, so a test that uses media checks it first.
    media = std::dynamic_pointer_cast<fakes::MemoryAfcFs>(files.media);
    sim = fakes::addBackupService(*device, files.media, apps, sampletree::buildPhone());
    deviceId = daemon->addDevice(device);
    select();
    // Only a path: a test can check that an operation did not create it.
    root = std::string(dir.path()) + "/backup";
  }
  void TearDown() override {
    // The service goes first: its emit hook uses eventsMu and events, which are declared after it
    // and would be destroyed before it.
    service.reset();
    workbench::resetSelectionForTest();
    // The null checks cover a SetUp that stopped early.
    if (daemon) daemon->stop();
    if (device) device->stop();
    ::unsetenv(usbmux::kSocketAddressEnv);
    ::unsetenv(kPairRecordDirEnv);
  }
  void select() {
    DeviceHandle h;
    h.UDID = device->udid();
    h.DeviceID = deviceId;
    h.Properties.ProductType = device->info().productType;
    h.Properties.ProductVersion = device->info().productVersion;
    auto gen = workbench::beginSelection();
    workbench::commitSelection(h, gen);
  }
  // The service under test, built on first use with the hooks set so far.
  BackupService& svc() {
    // Hooks changed after this point need service.reset() before they are sure to count. Building
    // is not locked, so the first call has to be over before another thread makes one.
    if (!service) {
      // Reads root at each call, so it follows a later change of the member.
      hooks.backupRoot = [this] { return root.string(); };
      hooks.emit = [this](std::string_view name, const nlohmann::ordered_json& v) {
        std::lock_guard lock(eventsMu);
        events.emplace_back(std::string(name), v);
      };
      if (!hooks.deviceStillAttached) hooks.deviceStillAttached = [](const DeviceHandle&) { return true; };
      service = std::make_unique<BackupService>(hooks);
    }
    return *service;
  }
  // Takes eventsMu, so the caller must not hold it.
  std::vector<double> rates() {
    std::lock_guard lock(eventsMu);
    std::vector<double> out;
    for (const auto& [n, v] : events)
      if (n == kBackupRateEvent && v.is_number()) out.push_back(v.get<double>());
    return out;
  }
  // A refused switch ends this helper, not the calling test. A switch stays set until "clear".
  void setSwitch(std::string_view s) { ASSERT_TRUE(fakes::applyBackupSwitch(*sim, s)); }
  // A full backup of the phone; its record's path.
  std::filesystem::path fullBackup() {
    // An empty selection means everything. On failure the path is empty, which callers check
    // before using it.
    auto r = svc().backupFromDevice(true, {});
    EXPECT_EQ(r.status, 0) << r.error;
    if (r.status != 0) return {};
    return r.data["RecordPath"].get<std::string>();
  }

  fakes::TempDir dir;
  std::filesystem::path root;
  std::unique_ptr<fakes::FakeUsbmuxd> daemon;
  std::shared_ptr<fakes::FakeDevice> device;
  std::shared_ptr<fakes::SimBackupState> sim;
  std::shared_ptr<fakes::SimServiceState> apps;
  std::shared_ptr<fakes::MemoryAfcFs> media;
  uint64_t deviceId = 0;
  BackupServiceHooks hooks;
  std::unique_ptr<BackupService> service;
  std::mutex eventsMu;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

}  // namespace tovrax::backup
