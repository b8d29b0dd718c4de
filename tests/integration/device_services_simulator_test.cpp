// The device simulator run as its own process answers the device services the program asks for:
// app list, icons, diagnostics, syslog, profiles, AMFI and the crash-report mover.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "device/manager.h"
#include "device/pair_record.h"
#include "device/usbmux_protocol.h"
#include "fakes/device/temp_dir.h"
#include "services/amfi.h"
#include "services/crash_mover.h"
#include "services/diagnostics.h"
#include "services/installation_proxy.h"
#include "services/profiles.h"
#include "services/springboard.h"
#include "services/syslog.h"
#include "integration/sim_process.h"

extern char** environ;

namespace tovrax {
namespace {

using namespace std::chrono_literals;


TEST(DeviceServicesSimulation, SimulatorProcessAnswersTheServiceClients) {
  fakes::TempDir dir;
  SimProcess sim({"--socket", dir / "usbmuxd", "--pair-records", dir / "records"});
  ASSERT_EQ(sim.line(), "ready unix://" + (dir / "usbmuxd"));
  auto store = openPairRecordStore(dir / "records").value();
  DeviceManager mgr(dir / "usbmuxd", store);
  auto handle = mgr.GetWithConnection(Context(), "", "").value();
  Context ctx = Context::background().withTimeout(20s);

  auto apps = newInstallProxyClient(ctx, handle).value();
  auto list = apps->Browse(ctx, "User", false);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_FALSE(list->empty());
  std::string first = (*list)[0].bundleIdentifier;
  (void)apps->Close();
  auto icons = newSpringboardClient(ctx, handle).value();
  EXPECT_FALSE(icons->GetIconPNGData(first).value().empty());
  (void)icons->Close();

  auto diag = newDiagnosticsRelayClient(ctx, handle).value();
  EXPECT_TRUE(diag->IORegEntryQuery(diagnostics::kClassBattery).value()->has("IORegistry"));
  EXPECT_FALSE(diag->MobileGestalt({"ProductType"}).value()->getString("ProductType").empty());
  (void)diag->Close();

  auto log = newSyslogRelayReader(ctx, handle).value();
  EXPECT_FALSE(log->Next().value().empty());
  (void)log->Close();

  auto profiles = newProfileServiceClient(ctx, handle).value();
  EXPECT_FALSE(profiles->List().value().empty());
  (void)profiles->Close();

  auto amfi = newAmfiClient(ctx, handle).value();
  EXPECT_TRUE(amfi->RevealDevMode());
  (void)amfi->Close();

  EXPECT_TRUE(triggerCrashReportMove(ctx, handle));
}

}  // namespace
}  // namespace tovrax
