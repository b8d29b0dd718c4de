// The device simulator run as its own process mounts, lists and unmounts a developer disk image for
// the image mounter client, one client per operation as the workbench opens them.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "device/manager.h"
#include "device/pair_record.h"
#include "fakes/device/temp_dir.h"
#include "services/image_mounter.h"
#include "integration/sim_process.h"

extern char** environ;

namespace tovrax {
namespace {

using namespace std::chrono_literals;


TEST(ImageMounterSimulation, DeveloperImageMountedListedAndUnmounted) {
  fakes::TempDir dir;
  SimProcess sim({"--socket", dir / "usbmuxd", "--pair-records", dir / "records"});
  ASSERT_EQ(sim.line(), "ready unix://" + (dir / "usbmuxd"));
  auto store = openPairRecordStore(dir / "records").value();
  DeviceManager mgr(dir / "usbmuxd", store);
  auto handle = mgr.GetWithConnection(Context(), "", "").value();
  Context ctx = Context::background().withTimeout(20s);
  auto client = [&] { return newImageMounterClient(ctx, handle).value(); };

  EXPECT_TRUE(client()->IsDevModeEnabled().value());
  EXPECT_TRUE(client()->ListImages("Developer").value().empty());

  std::string image = dir / "DeveloperDiskImage.dmg";
  ASSERT_TRUE(writeFileAtomic(image, std::string(100000, 'd')));
  ASSERT_TRUE(writeFileAtomic(image + ".signature", std::string_view("sim-signature")));
  auto mounted = client()->MountDeveloperImage(image);
  ASSERT_TRUE(mounted) << mounted.error().text();
  auto listed = client()->ListImages("Developer").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (Bytes{'s', 'i', 'm', '-', 's', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e'}));

  auto unmounted = client()->UnmountDeveloperImage();
  ASSERT_TRUE(unmounted) << unmounted.error().text();
  EXPECT_TRUE(client()->ListImages("Developer").value().empty());
}

}  // namespace
}  // namespace tovrax
