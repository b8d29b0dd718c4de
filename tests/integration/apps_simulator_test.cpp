// The app and device services of the program against the device simulator run as its own process:
// the running app joined with its app, a launch answered with the new process, and the developer
// tools' hardware description.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/settings.h"
#include "device/pair_record.h"
#include "device/usbmux_protocol.h"
#include "fakes/device/temp_dir.h"
#include "integration/sim_process.h"
#include "workbench/app_service.h"
#include "workbench/device_service.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;

TEST(AppsSimulation, ProcessesLaunchAndHardwareFromTheSimulator) {
  fakes::TempDir dir;
  SimProcess sim({"--socket", dir / "usbmuxd", "--pair-records", dir / "records", "--device",
                  "udid=APPS-1,name=Apps Phone,type=iPhone14,2,version=17.2,build=21C62,serial=F2LAPPS,conn=USB"});
  ASSERT_EQ(sim.line(), "ready unix://" + (dir / "usbmuxd"));
  ::setenv(usbmux::kSocketAddressEnv, ("unix://" + (dir / "usbmuxd")).c_str(), 1);
  ::setenv(kPairRecordDirEnv, (dir / "records").c_str(), 1);
  app::settings().set(app::kDataDirKey, dir / "data");
  workbench::resetSelectionForTest();

  workbench::DeviceService devices;
  auto list = devices.ListDevices();
  ASSERT_EQ(list.status, 0) << list.error;
  ASSERT_EQ(list.data["DeviceList"].size(), 1u);
  ASSERT_EQ(devices.SelectDeviceById(list.data["DeviceList"][0]["DeviceID"].get<int64_t>()).status, 0);

  workbench::DeviceAppService apps;
  // The app the simulator runs from the start is named after its bundle, found by its path.
  auto procs = apps.ListProcessDetail(true);
  ASSERT_EQ(procs.status, 0) << procs.error;
  bool joined = false;
  for (const auto& p : procs.data) joined |= p["CFBundleIdentifier"] == "com.example.notes" && p["CFBundleDisplayName"] == "Notes+";
  EXPECT_TRUE(joined) << procs.data.dump();

  auto launched = apps.LaunchApp("com.example.weather");
  ASSERT_EQ(launched.status, 0) << launched.error;
  // Null data: the launched pid was missing from the process list read right after the launch
  // (the program logs "launched app not in the process list" with the pid).
  ASSERT_TRUE(launched.data.is_object()) << launched.data.dump();
  EXPECT_EQ(launched.data["Name"], "Weather Now");
  EXPECT_TRUE(launched.data["IsApplication"].get<bool>());
  auto pid = launched.data["Pid"].get<uint64_t>();
  bool listed = false;
  auto after = apps.ListProcessDetail(true);
  for (const auto& p : after.data) listed |= p["Pid"] == pid && p["CFBundleIdentifier"] == "com.example.weather";
  EXPECT_TRUE(listed) << "pid " << pid << " not in " << after.data.dump() << " " << after.error;

  auto more = devices.DeviceInfoMore();
  ASSERT_EQ(more.status, 0) << more.error;
  EXPECT_GT(more.data["HardwareInformation"]["numberOfCpus"].get<int64_t>(), 0) << more.data.dump();

  workbench::resetSelectionForTest();
  ::unsetenv(usbmux::kSocketAddressEnv);
  ::unsetenv(kPairRecordDirEnv);
}

}  // namespace
}  // namespace tovrax
