// A sync from the simulator's device, run as its own process: the mover places the day logs in
// the crash-report area, the archive gets every day, and the area keeps what is no power log.
#include <gtest/gtest.h>

#include <ctime>

#include "app/datadirs.h"
#include "app/settings.h"
#include "device/manager.h"
#include "device/pair_record.h"
#include "fakes/device/temp_dir.h"
#include "fakes/powerlog/powerlog_gen.h"
#include "integration/sim_process.h"
#include "powerlog/archive.h"
#include "powerlog/sync.h"
#include "tables/tables.h"
#include "workbench/file_area.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;

TEST(PowerLogSimulation, ASyncPullsTheSimulatorsDaysAndLeavesItsOtherFiles) {
  ASSERT_TRUE(tables::initAll(""));
  fakes::TempDir dir;
  SimProcess sim({"--socket", dir / "usbmuxd", "--pair-records", dir / "records"});
  ASSERT_EQ(sim.line(), "ready unix://" + (dir / "usbmuxd"));
  auto store = openPairRecordStore(dir / "records").value();
  DeviceManager mgr(dir / "usbmuxd", store);
  auto handle = mgr.GetWithConnection(Context(), "", "").value();
  handle.Properties.ConnectionType = "USB";
  app::settings().set(app::kDataDirKey, dir / "data");

  auto& deps = powerlog::syncDeps();
  deps.currentDevice = [&](const Context&) -> Result<DeviceHandle> { return handle; };
  deps.sleep = [](Duration) {};
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  auto env = powerlog::syncAndCheckPowerLogs(handle.UDID);
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  powerlog::resetSyncDeps();
  ASSERT_EQ(env.status, 0) << env.error;

  auto archive = powerlog::archiveDirFor(handle.UDID).value();
  auto days = powerlog::listArchiveDates(archive);
  ASSERT_TRUE(days) << days.error().text();
  // The simulator's "today" is its own clock's: the run may straddle a midnight.
  auto expected = fakes::samplePowerLogDays(before);
  if (*days != expected) expected = fakes::samplePowerLogDays(after);
  EXPECT_EQ(*days, expected);

  Context ctx = Context::background().withTimeout(20s);
  auto area = workbench::openAfcForDevice(ctx, handle).value();
  EXPECT_TRUE(area->Stat("MyApp-2024-05-02-090000.ips"));
  EXPECT_TRUE(area->Stat(fakes::kForeignGzipPath));
  (void)area->Close();
}

}  // namespace
}  // namespace tovrax
