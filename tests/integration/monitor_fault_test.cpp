// A recording survives the device going away mid-session: a listener records the simulator's
// network-monitor stream, then the simulator process is killed (or detaches its device); closing
// the session still writes, within a few seconds, a record file that an independent JSON reader
// reads, holding every sample that was appended before.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "device/manager.h"
#include "device/pair_record.h"
#include "dtx/devtools.h"
#include "dtx/network_monitor.h"
#include "fakes/device/temp_dir.h"
#include "integration/sim_process.h"
#include "monitor/monitor_service.h"
#include "monitor/python_json.h"
#include "workspace/session.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;
using monitor::MonitorService;

// Records network events until its kind is stopped; a vanished device only starves it.
monitor::ListenerRunner networkRecorder(const DeviceHandle& handle, std::atomic<int>& appended) {
  return [&handle, &appended](MonitorService& svc, uint64_t gen, const std::vector<int64_t>&) -> std::optional<app::ResultEnvelope> {
    Context ctx = Context::background().withTimeout(20s);
    auto conn = dtx::connectDevTools(ctx, handle);
    if (!conn) return app::TranslateError(conn.error());
    std::shared_ptr<dtx::DevToolsConnection> devTools(std::move(*conn));
    auto mon = dtx::openNetworkMonitor(*devTools);
    if (!mon) return app::TranslateError(mon.error());
    std::shared_ptr<dtx::NetworkMonitor> monitor(std::move(*mon));
    if (auto st = monitor->Start(); !st) return app::TranslateError(st.error());
    svc.listenerGroup().add();
    std::thread([&svc, gen, devTools, monitor, &appended] {
      Context live = Context::background().withCancel();
      auto events = monitor->Receive(live);
      while (!svc.isListenerStopped(monitor::kNetworkKind, gen)) {
        Context tick = Context::background().withTimeout(200ms);
        auto ev = events->recv(tick);
        tick.cancel();
        if (!ev) {
          if (ev.error().is(errChanClosed)) break;
          continue;
        }
        svc.appendMonitorRecord("network", json::encode(*ev));
        ++appended;
      }
      live.cancel();
      (void)devTools->Close();
      svc.listenerGroup().done();
    }).detach();
    return std::nullopt;
  };
}

class MonitorFault : public ::testing::TestWithParam<int> {};

TEST_P(MonitorFault, RecordIsWrittenWithEverySampleWhenTheDeviceVanishes) {
  if (!monitor::testing::havePython()) GTEST_SKIP() << "no /usr/bin/python3";
  fakes::TempDir dir;
  SimProcess sim({"--socket", dir / "usbmuxd", "--pair-records", dir / "records"});
  ASSERT_EQ(sim.line(), "ready unix://" + (dir / "usbmuxd"));
  auto store = openPairRecordStore(dir / "records").value();
  DeviceManager mgr(dir / "usbmuxd", store);
  auto handle = mgr.GetWithConnection(Context(), "", "").value();
  workspace::ScopedEnvironment workspaceDir(workspace::Environment{[&] { return dir / "data/temp"; }, nullptr, nullptr});

  std::atomic<int> appended{0};
  monitor::MonitorDeps deps;
  deps.runners[monitor::kNetworkKind] = networkRecorder(handle, appended);
  deps.listenerWait = 3s;
  MonitorService svc(deps);
  auto started = svc.StartListeners({"network"}, {-1});
  ASSERT_EQ(started.status, 0) << started.error;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (appended < 12 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_GE(appended, 12) << "the simulator's network stream";

  sim.signal(GetParam());
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto closed = svc.CloseListeners({"network"}, started.data.get<std::string>(), {"network"});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(closed.status, 0) << closed.error;
  EXPECT_LT(took, 5s);
  std::string record = closed.data.get<std::string>();
  int n = appended;
  EXPECT_EQ(monitor::testing::pythonJsonCheck(record, "d['shownItems'] == ['network'] and len(d['network']) == " +
                                                          std::to_string(n)),
            0)
      << record;
}

INSTANTIATE_TEST_SUITE_P(KilledOrDetached, MonitorFault, ::testing::Values(SIGKILL, SIGUSR1),
                         [](const auto& info) { return std::string(info.param == SIGKILL ? "Killed" : "Detached"); });

}  // namespace
}  // namespace tovrax
