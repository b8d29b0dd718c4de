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

extern char** environ;

namespace tovrax {
namespace {

using namespace std::chrono_literals;

// The simulator process; killed at the end.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), TOVRAX_DEVICESIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = std::make_unique<FdStream>(out[0], "devicesim stdout");
  }
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string line() {
    std::string s;
    (void)out_->setReadDeadline(std::chrono::steady_clock::now() + 20s);
    uint8_t c;
    while (true) {
      auto n = out_->read(std::span<uint8_t>(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      s += static_cast<char>(c);
    }
    return s;
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<FdStream> out_;
};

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
