// ListDevices and SelectDeviceById through the process's own registry, against a simulated daemon.
#include <gtest/gtest.h>

#include <cstdlib>

#include "device/usbmux_protocol.h"
#include "fakes/device/fake_device.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"
#include "workbench/device_service.h"

namespace tovrax::workbench {
namespace {

class DeviceServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = fakes::FakeUsbmuxd::start(dir_ / "usbmuxd").value();
    ::setenv(usbmux::kSocketAddressEnv, daemon_->address().c_str(), 1);
    ::setenv(kPairRecordDirEnv, (dir_ / "records").c_str(), 1);
    resetSelectionForTest();
  }
  void TearDown() override {
    daemon_->stop();
    for (auto& d : devices_) d->stop();
    ::unsetenv(usbmux::kSocketAddressEnv);
    ::unsetenv(kPairRecordDirEnv);
  }
  void add(fakes::FakeDeviceInfo info, bool attached = true) {
    devices_.push_back(std::make_shared<fakes::FakeDevice>(std::move(info)));
    daemon_->addDevice(devices_.back(), attached);
  }
  fakes::TempDir dir_;
  std::unique_ptr<fakes::FakeUsbmuxd> daemon_;
  std::vector<std::shared_ptr<fakes::FakeDevice>> devices_;
  DeviceService svc_;
};

TEST_F(DeviceServiceCalls, NothingAttachedIsAnEmptyList) {
  auto r = svc_.ListDevices();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data.dump(), R"({"DeviceList":[]})");
}

TEST_F(DeviceServiceCalls, ListsAndSelects) {
  add({.udid = "NET-1", .name = "Alpha", .connectionType = "Network"});
  add({.udid = "USB-1", .name = "Zulu", .connectionType = "USB"});
  auto r = svc_.ListDevices();
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_EQ(r.data["DeviceList"].size(), 2u);
  EXPECT_EQ(r.data["DeviceList"][0]["Properties"]["DeviceName"], "Zulu");
  EXPECT_EQ(r.data["DeviceList"][1]["Properties"]["DeviceName"], "Alpha");
  uint64_t id = r.data["DeviceList"][1]["DeviceID"];
  auto sel = svc_.SelectDeviceById(static_cast<int64_t>(id));
  ASSERT_EQ(sel.status, 0) << sel.error;
  EXPECT_EQ(sel.data["Properties"]["SerialNumber"], "NET-1");
  EXPECT_EQ(selectedDevice()->UDID, "NET-1");
  auto missing = svc_.SelectDeviceById(4242);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.error.find("device not found"), std::string::npos) << missing.error;
  EXPECT_EQ(selectedDevice()->UDID, "NET-1");  // a failed selection leaves the last one
}

TEST_F(DeviceServiceCalls, UnreachableDaemonIsAFailureEnvelope) {
  ::setenv(usbmux::kSocketAddressEnv, "unix:///nonexistent/tovrax-test/usbmuxd", 1);
  auto r = svc_.ListDevices();
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.error.empty());
  EXPECT_NE(r.data.get<std::string>(), r.error);  // the page gets the translated text
}

}  // namespace
}  // namespace tovrax::workbench
