// The file service opened through a device handle: the simulated daemon and device start the
// service over lockdown and hand its stream to the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "device/manager.h"
#include "fakes/afc/fake_afc.h"
#include "fakes/afc/sim_services.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"
#include "services/afc.h"

namespace tovrax {
namespace {

using namespace afc;

// Runs the full route for each test: the manager lists the device through the simulated daemon,
// and the handle dials a service whose handler serves an in-memory tree. Files and crash reports
// have separate trees, so a client connected to the wrong service would find the wrong entries.
class AfcDeviceTest : public ::testing::Test {
 protected:
  // Order matters: the services are registered before the device is attached, and the device is
  // attached before List, which supplies the handle. A failed ASSERT here ends the setup and keeps
  // the test body from running.
  void SetUp() override {
    auto d = fakes::FakeUsbmuxd::start(tmp / "usbmuxd");
    ASSERT_TRUE(d) << d.error().text();
    daemon = std::move(*d);
    device = std::make_shared<fakes::FakeDevice>();
    files = std::make_shared<fakes::MemoryAfcFs>();
    reports = std::make_shared<fakes::MemoryAfcFs>();
    // The tree is passed as a shared pointer, so a test can add files to it and inspect what the
    // client changed.
    device->addService(std::string(kServiceName), fakes::afcServiceHandler(files));
    device->addService(std::string(kCrashReportServiceName), fakes::afcServiceHandler(reports));
    daemon->addDevice(device);
    manager = std::make_unique<DeviceManager>(daemon->address());
    auto list = manager->List();
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    handle = (*list)[0];
  }
  void TearDown() override {
    device->stop();
    daemon->stop();
  }

  // Declared first and so destroyed last: the directory holding the daemon's endpoint outlives the
  // daemon.
  fakes::TempDir tmp;
  std::unique_ptr<fakes::FakeUsbmuxd> daemon;
  std::shared_ptr<fakes::FakeDevice> device;
  std::shared_ptr<fakes::MemoryAfcFs> files, reports;
  std::unique_ptr<DeviceManager> manager;
  DeviceHandle handle;
};

TEST_F(AfcDeviceTest, OpensTheFileServiceThroughTheHandle) {
  files->setDeviceInfo("iPhone14,2", 1000, 400, 4096);
  // 70000 bytes exceed one 65536-byte chunk, so the pull needs more than one read.
  files->addFile("/DCIM/100APPLE/IMG_0001.JPG", std::string(70000, 'j'));
  auto client = newAfcClient(Context::background(), handle);
  ASSERT_TRUE(client) << client.error().text();
  auto info = (*client)->DeviceInfo();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->TotalBytes - info->FreeBytes, 600u);

  ASSERT_TRUE((*client)->Pull("/DCIM", tmp / "DCIM"));
  EXPECT_EQ(std::filesystem::file_size(tmp / "DCIM/100APPLE/IMG_0001.JPG"), 70000u);
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // Push reads the file.
  std::ofstream(tmp / "up.txt") << "up";
  ASSERT_TRUE((*client)->Push(tmp / "up.txt", "/Downloads"));
  // /Downloads did not exist on the device, so the pushed file takes that path itself instead of
  // landing inside it as up.txt.
  EXPECT_EQ(files->contents("/Downloads"), toBytes("up"));
  EXPECT_TRUE((*client)->Close());
}

TEST_F(AfcDeviceTest, CrashReportAreaSpeaksTheSamePackets) {
  reports->addFile("/JetsamEvent-2024-01-01.ips", "{}");
  // Another service that uses the same packets is dialed directly, and the client is built on the
  // resulting stream.
  auto conn = handle.Dial(Context::background(), kCrashReportServiceName);
  ASSERT_TRUE(conn) << conn.error().text();
  AfcClient client(std::move(*conn));
  auto list = client.ListFilesDetail("/", "*.ips");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "JetsamEvent-2024-01-01.ips");
  EXPECT_EQ(client.packetsSent(), 2u);  // its own counter, from 1
}

TEST_F(AfcDeviceTest, OpeningFailures) {
  // A default handle has no way to dial. The cause stays recognizable under the added prefix, and
  // rfind from position 0 succeeds only if the text starts with that prefix.
  DeviceHandle bare;
  auto none = newAfcClient(Context::background(), bare);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errNoServiceDialer));
  EXPECT_EQ(none.error().text().rfind("afc: start file service: ", 0), 0u) << none.error().text();

  // This device is reachable but offers no file service, which gives a different error from a
  // handle that can't dial.
  auto other = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{.udid = "no-afc-here"});
  daemon->addDevice(other);
  // Listed again because the new device was attached after the fixture took its list. With two
  // devices present, the handle is picked by UDID rather than by position.
  auto list = manager->List();
  ASSERT_TRUE(list);
  auto it = std::find_if(list->begin(), list->end(), [](auto& h) { return h.UDID == "no-afc-here"; });
  ASSERT_NE(it, list->end());
  auto missing = newAfcClient(Context::background(), *it);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errServiceUnavailable)) << missing.error().text();
  // TearDown stops only the fixture's own device, so this one has to be stopped here.
  other->stop();
}

// Uses no fixture, because addFileServices supplies the services and their sample contents, where
// AfcDeviceTest registers empty trees.
TEST(AfcSimulatorServicesTest, SampleAreasServeTheWorkbenchFeatures) {
  fakes::TempDir tmp;
  auto daemon = fakes::FakeUsbmuxd::start(tmp / "usbmuxd");
  ASSERT_TRUE(daemon) << daemon.error().text();
  auto device = std::make_shared<fakes::FakeDevice>();
  fakes::addFileServices(*device);
  (*daemon)->addDevice(device);
  DeviceManager manager((*daemon)->address());
  auto list = manager.List();
  ASSERT_TRUE(list && list->size() == 1);
  DeviceHandle h = (*list)[0];

  auto media = newAfcClient(Context::background(), h);
  ASSERT_TRUE(media) << media.error().text();
  auto top = (*media)->ListFilesDetail("/", "*");
  ASSERT_TRUE(top);
  EXPECT_GE(top->size(), 5u);
  auto lock = (*media)->Open("/com.apple.itunes.lock_sync", kModeReadWrite);
  ASSERT_TRUE(lock) << lock.error().text();
  // Takes and releases the lock on one open file, both without waiting.
  EXPECT_TRUE(lock->Lock(kLockExclusive | kLockNonBlocking));
  EXPECT_TRUE(lock->Lock(kLockUnlock | kLockNonBlocking));
  EXPECT_TRUE(lock->Close());
  auto info = (*media)->DeviceInfo();
  ASSERT_TRUE(info);
  EXPECT_GT(info->TotalBytes, info->FreeBytes);

  auto conn = h.Dial(Context::background(), kCrashReportServiceName);
  ASSERT_TRUE(conn) << conn.error().text();
  AfcClient reports(std::move(*conn));
  // Entries that can't be read or parsed as reports still count: the listing goes by name and does
  // not fail because of them.
  auto ips = reports.ListFilesDetail("/", "*.ips");
  ASSERT_TRUE(ips);
  EXPECT_EQ(ips->size(), 6u);  // three reports, a link to one, a refused one and a malformed one
  auto text = reports.ReadAll("/MyApp-2024-05-02-090000.ips");
  ASSERT_TRUE(text);
  EXPECT_NE(toString(*text).find("\"bug_type\":\"309\""), std::string::npos);
  device->stop();
  (*daemon)->stop();
}

}  // namespace
}  // namespace tovrax
