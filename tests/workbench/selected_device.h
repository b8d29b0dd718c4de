// A simulated device with its app, log and developer-tools services, attached to a simulated daemon
// that the process's registry reaches, and selected: the start of a test of a bound device service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/settings.h"
#include "device/pair_record.h"
#include "device/usbmux_protocol.h"
#include "fakes/device/fake_device.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"
#include "fakes/dtx/fake_dtx.h"
#include "fakes/dtx/sim_services.h"
#include "fakes/services/sim_services.h"
#include "workbench/registry.h"

namespace tovrax::workbench {

class SelectedDevice : public ::testing::Test {
 protected:
  // Starts the daemon and one device of this version, and selects it.
  void attach(const std::string& productVersion = "16.4.1") {
    daemon = fakes::FakeUsbmuxd::start(dir / "usbmuxd").value();
    ::setenv(usbmux::kSocketAddressEnv, daemon->address().c_str(), 1);
    ::setenv(kPairRecordDirEnv, (dir / "records").c_str(), 1);
    app::settings().set(app::kDataDirKey, dir / "data");
    resetSelectionForTest();
    device = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{.productVersion = productVersion});
    state = fakes::addDeviceServices(*device);
    state->syslogInterval = std::chrono::milliseconds(20);
    dtx = fakes::addDevToolsServices(*device);
    procs = fakes::processTableFor(*device);
    uint64_t id = daemon->addDevice(device);
    DeviceHandle h;
    h.UDID = device->udid();
    h.DeviceID = id;
    h.Properties.ProductVersion = productVersion;
    // Every test's device has the same id: an earlier test's properties must not answer for it.
    propertyCacheDrop(h.UDID);
    auto gen = beginSelection();
    commitSelection(h, gen);
  }
  void TearDown() override {
    resetSelectionForTest();
    if (daemon) daemon->stop();
    if (device) device->stop();
    ::unsetenv(usbmux::kSocketAddressEnv);
    ::unsetenv(kPairRecordDirEnv);
  }
  // Calls of a selector over every developer-tools connection so far.
  size_t callsOf(std::string_view selector) const {
    size_t n = 0;
    for (size_t i = 0; i < dtx->connections(); ++i)
      if (auto c = dtx->connection(i)) n += c->calls(std::string(selector)).size();
    return n;
  }

  fakes::TempDir dir;
  std::unique_ptr<fakes::FakeUsbmuxd> daemon;
  std::shared_ptr<fakes::FakeDevice> device;
  std::shared_ptr<fakes::SimServiceState> state;
  std::shared_ptr<fakes::FakeDtxDevice> dtx;
  std::shared_ptr<fakes::SimProcessTable> procs;
};

}  // namespace tovrax::workbench
