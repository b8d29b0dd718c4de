// Simulated devices behind a simulated daemon, reached through the process's own registry and
// selection, with the services the device tools speak to: the start of the device-tools tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <deque>
#include <vector>

#include "app/datadirs.h"
#include "app/settings.h"
#include "device/pair_record.h"
#include "device/usbmux_protocol.h"
#include "fakes/device/fake_device.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"
#include "fakes/dtx/fake_dtx.h"
#include "fakes/dtx/sim_services.h"
#include "fakes/images/sim_images.h"
#include "fakes/services/sim_services.h"
#include "workbench/device_service.h"
#include "workbench/registry.h"

namespace tovrax::workbench {

// One simulated device with the recorded state of its services. Copies share that state through
// the pointers. For a bare device the three service pointers stay null.
struct SimPhone {
  std::shared_ptr<fakes::FakeDevice> device;
  std::shared_ptr<fakes::SimServiceState> services;
  std::shared_ptr<fakes::FakeDtxDevice> devTools;
  std::shared_ptr<fakes::SimImageMounterState> images;
  // Returns a copy made under the log's lock, so a test can walk through it while the service goes
  // on recording.
  std::vector<std::pair<double, double>> dtxPositions() const {
    auto log = fakes::simLocationLog(devTools.get());
    std::lock_guard l(log->mu);
    return log->positions;
  }
};

// A test calls add for its devices and then select for one of them. The environment variables,
// settings and selection used here belong to the whole process, so TearDown has to reset them for
// the next test.
class ToolsRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon starts first because its address goes into the environment variable below.
    daemon_ = fakes::FakeUsbmuxd::start(dir_ / "usbmuxd").value();
    ::setenv(usbmux::kSocketAddressEnv, daemon_->address().c_str(), 1);
    ::setenv(kPairRecordDirEnv, (dir_ / "records").c_str(), 1);
    app::settings().set(app::kDataDirKey, dir_ / "data");
    resetSelectionForTest();
  }
  void TearDown() override {
    resetSelectionForTest();
    daemon_->stop();
    for (auto& p : phones_) p.device->stop();
    ::unsetenv(usbmux::kSocketAddressEnv);
    ::unsetenv(kPairRecordDirEnv);
    // The setting would otherwise outlive dir_ and point the next test at this one's folder.
    app::settings().set(app::kDataDirKey, "");
  }
  // A device with every tool service (bare: lockdown only).
  SimPhone& add(fakes::FakeDeviceInfo info, bool bare = false) {
    SimPhone p;
    p.device = std::make_shared<fakes::FakeDevice>(std::move(info));
    if (!bare) {
      p.services = fakes::addDeviceServices(*p.device);
      p.devTools = fakes::addDevToolsServices(*p.device);
      p.images = fakes::addImageMounterService(*p.device);
    }
    daemon_->addDevice(p.device);
    // The stored copy shares the device and service states with p. Adding to a deque leaves
    // references to its elements valid, so a phone returned earlier can be used after further
    // calls of add.
    phones_.push_back(p);
    return phones_.back();
  }
  // Goes through the device list as a user of the service would, matching the UDID against
  // SerialNumber and selecting by the DeviceID listed beside it. A failed assertion leaves just
  // this function, so the calling test runs on unless it checks for the failure.
  void select(const std::string& udid) {
    // Without a data folder a selection starts no icon refresh, which would outlive the test.
    app::settings().set(app::kDataDirKey, "");
    // A destructor restores the folder on each way out, including the early returns hidden in the
    // ASSERT macros.
    struct Restore {
      std::string dir;
      ~Restore() { app::settings().set(app::kDataDirKey, dir); }
    } restore{dir_ / "data"};
    auto list = devices_.ListDevices();
    ASSERT_EQ(list.status, 0) << list.error;
    for (const auto& d : list.data["DeviceList"])
      if (d["Properties"]["SerialNumber"] == udid) {
        auto r = devices_.SelectDeviceById(d["DeviceID"].get<int64_t>());
        ASSERT_EQ(r.status, 0) << r.error;
        return;
      }
    FAIL() << "not listed: " << udid;
  }
  fakes::TempDir dir_;
  std::unique_ptr<fakes::FakeUsbmuxd> daemon_;
  std::deque<SimPhone> phones_;  // stable references
  DeviceService devices_;
};

}  // namespace tovrax::workbench
