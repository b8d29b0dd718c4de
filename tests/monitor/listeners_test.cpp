/*
 * Exercises MonitorService in two settings. The screenshot tests run runScreenshotLoop on the
 * test's own thread, with capture, clocks and waiting replaced by lambdas over one time value, so
 * start times are exact and no real time is spent. The session tests start listeners against a
 * simulated device, poll the collected events until a deadline, then close the listeners and check
 * replies, events and the record file. In both, the service reports through a sink into Events,
 * which therefore has to be declared before the service and outlive it.
 */
#include "monitor/listeners.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/settings.h"
#include "dtx/dtx_protocol.h"
#include "monitor/monitor_protocol.h"
#include "monitor/python_json.h"
#include "tables/device.h"
#include "workbench/selected_device.h"
#include "workspace/fake_workspace.h"
#include "workspace/session.h"

namespace tovrax::monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspace::testing::FakeWorkspace;

// Collects what a service emits. Listeners may emit from their own threads while the test looks
// on, so the sink and named() take the same lock.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;
  std::function<void(std::string_view, const Json&)> sink() {
    // Captures this, so the object must stay alive for as long as a service holds the sink.
    return [this](std::string_view e, const Json& v) {
      std::lock_guard lock(mu);
      list.emplace_back(std::string(e), v);
    };
  }
  // Returns copies in order of arrival, so the caller can inspect them without the lock while more
  // events come in.
  std::vector<Json> named(std::string_view e) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (auto& [n, v] : list)
      if (n == e) out.push_back(v);
    return out;
  }
};

// ---------- the screenshot loop with its own clock

class ScreenshotLoopTest : public ::testing::Test {
 protected:
  FakeWorkspace ws;
  Events events;
  // Declared after events, so it is destroyed first and its sink never points at a dead object.
  std::unique_ptr<MonitorService> svc;
  std::string folder;
  // The loop's clock. Only a capture or a wait moves it forward.
  Duration now{};
  std::vector<Duration> starts;
  std::vector<Duration> waits;

  void SetUp() override {
    MonitorDeps d;
    d.emit = events.sink();
    svc = std::make_unique<MonitorService>(std::move(d));
    auto dir = workspace::createSessionDir();
    ASSERT_TRUE(dir);
    folder = *dir;
  }
  // Captures that take `took` each; after `shots` captures the kind is closed.
  ScreenshotLoopIo io(Duration took, size_t shots) {
    ScreenshotLoopIo io;
    // The start is noted before the clock moves by the capture's length. Captures are counted by
    // the size of starts, so starts must be empty when a run begins.
    io.capture = [this, took, shots]() -> Result<Bytes> {
      starts.push_back(now);
      now += took;
      // The close happens inside the last capture, before it returns its bytes, so the loop
      // receives a finished picture after it was told to stop.
      if (starts.size() == shots) svc->ListenerFlagClose(kScreenshotKind);
      return Bytes{0x89, 'P', 'N', 'G'};
    };
    io.now = [this] { return TimePoint(now); };
    io.wait = [this](Duration d) {
      waits.push_back(d);
      now += d;
      return true;
    };
    // Built on the same time value as io.now, which makes the file names, taken from host time,
    // predictable.
    io.hostNow = [this] { return HostTime(std::chrono::seconds(1700000000)) + now; };
    return io;
  }
};

TEST_F(ScreenshotLoopTest, ShotsStartOncePerIntervalAndSlowCapturesFollowAtOnce) {
  struct Case {
    int64_t intervalMs;
    Duration took;
    // With 10 ms captures the loop waits 190 ms each time, so starts fall on multiples of 200. A
    // 700 ms capture overruns its 500 ms interval, so the next one starts as soon as it returns.
    std::vector<Duration> starts;
  } cases[] = {
      {50, 10ms, {0ms, 200ms, 400ms}},      // raised to 200 ms
      {500, 700ms, {0ms, 700ms, 1400ms}},   // no pause between slow captures
  };
  for (const auto& c : cases) {
    starts.clear();
    waits.clear();
    now = {};
    // The run before this one ended by closing the kind, so the generation is read anew for each
    // run.
    uint64_t gen = svc->listenerGeneration(kScreenshotKind);
    runScreenshotLoop(*svc, folder, screenshotInterval(c.intervalMs), gen, io(c.took, 3));
    EXPECT_EQ(starts, c.starts) << c.intervalMs;
  }
  EXPECT_TRUE(waits.empty());  // the second case never waits
  // Two shots listed and sent per run; the third completed after the stop and is neither.
  EXPECT_EQ(events.named(protocol::kScreenshotEvent).size(), 4u);
  // The recording gathers the shots of both runs: entries 0 and 1 come from the first case, 2 and
  // 3 from the second.
  auto listed = svc->withRecording([](Recording& r) { return r.screenshots; });
  ASSERT_EQ(listed.size(), 4u);
  // The second capture starts at 200 ms and takes 10 ms, hence the 210 at the end of the name.
  EXPECT_EQ(listed[1]["ImagePath"], "1700000000210.png");  // named when the capture returned
  EXPECT_EQ(listed[1]["TimeStamp"], 1700000000);
  // The event carries the full path for the page, while the recording's list holds the bare file
  // name.
  EXPECT_EQ(events.named(protocol::kScreenshotEvent)[0]["ImagePath"], (fs::path(folder) / "1700000000010.png").string());
}

TEST_F(ScreenshotLoopTest, AFailedCaptureEndsTheLoopAndTellsThePage) {
  ScreenshotLoopIo failing = io(10ms, 100);
  failing.capture = []() -> Result<Bytes> { return fail("screenshot service went away"); };
  runScreenshotLoop(*svc, folder, 500ms, svc->listenerGeneration(kScreenshotKind), failing);
  auto failed = events.named("Monitor_listener_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["Service"], "screenshot");
  EXPECT_EQ(failed[0]["Message"], "screenshot service went away");
  // A loop that was being stopped reports nothing.
  uint64_t gen = svc->listenerGeneration(kScreenshotKind);
  // The kind is closed before the failure is returned, so the loop has to look for a stop before
  // it reports an error.
  failing.capture = [&]() -> Result<Bytes> {
    svc->ListenerFlagClose(kScreenshotKind);
    return fail("cut off");
  };
  runScreenshotLoop(*svc, folder, 500ms, gen, failing);
  // Still the one event of the first run.
  EXPECT_EQ(events.named("Monitor_listener_failed").size(), 1u);
}

TEST_F(ScreenshotLoopTest, FilesOfOneMillisecondGetTheirOwnNamesAndPlainModes) {
  HostTime t(std::chrono::milliseconds(1700000000123));
  auto a = saveScreenshotPNG(folder, t, Bytes{1, 2, 3});
  // The same time would give the same name; the second picture gets a suffix instead of
  // overwriting the first.
  auto b = saveScreenshotPNG(folder, t, Bytes{4});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "1700000000123.png");
  EXPECT_EQ(*b, "1700000000123-1.png");
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(folder) / *a).c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 3);
  // A missing folder is a failure and is not created on the way.
  EXPECT_FALSE(saveScreenshotPNG((fs::path(folder) / "missing").string(), t, Bytes{1}));
}

TEST_F(ScreenshotLoopTest, OnlySessionFoldersOfTheWorkspaceAreWrittenInto) {
  fs::path outside = ws.root() / "elsewhere";
  fs::create_directories(outside);
  // An existing folder outside the sessions, a subfolder of a session, an empty path, and a path
  // that begins in a session but climbs out through its dot-dot parts.
  for (const std::string& dir : {outside.string(), (fs::path(folder) / "sub").string(), std::string(""),
                                 (fs::path(folder) / ".." / ".." / "x").string()}) {
    auto r = svc->ScreenshotListener(dir, 500);
    EXPECT_EQ(r.status, 1) << dir;
    EXPECT_EQ(r.error, "monitor_folder_invalid");
    EXPECT_NE(r.data.get<std::string>(), "monitor_folder_invalid");  // shown translated
    // Single shots obey the same folder rule as the loop.
    EXPECT_EQ(svc->TaskScreenshot(dir).error, "monitor_folder_invalid") << dir;
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

// ---------- a whole session over the simulated device

class MonitorSessionTest : public workbench::SelectedDevice {};

TEST_F(MonitorSessionTest, RecordsEveryKindAndScreenshotsIntoOneRecordFile) {
  ASSERT_TRUE(tables::detail::buildMonitorTables());
  attach();
  Events events;
  MonitorDeps d;
  d.emit = events.sink();
  d.runners = deviceListenerRunners();
  MonitorService svc(std::move(d));
  const int64_t safari = int64_t(fakes::kSimFirstPid - 5);  // an installed app
  std::vector<std::string> services = {"system", "gpu", "network", "energy", "core"};
  auto start = svc.StartListeners(services, {safari});
  ASSERT_EQ(start.status, 0) << start.error;
  std::string folder = start.data.get<std::string>();
  // The 50 ms asked for are raised to the 200 ms floor, as in the loop test above.
  auto shots = svc.ScreenshotListener(folder, 50);
  ASSERT_EQ(shots.status, 0) << shots.error;
  auto one = svc.TaskScreenshot(folder);
  ASSERT_EQ(one.status, 0) << one.error;
  EXPECT_EQ(fs::path(one.data["ImagePath"].get<std::string>()).parent_path(), fs::path(folder));

  // Every kind has sent a few samples (the frame statistics drop their first window).
  auto until = std::chrono::steady_clock::now() + 20s;
  // Satisfied once each of the five kinds and the screenshots have sent at least two events.
  auto enough = [&] {
    for (auto e : {protocol::kSystemEvent, protocol::kGpuEvent, protocol::kNetworkEvent, protocol::kEnergyEvent,
                   protocol::kCoreEvent})
      if (events.named(e).size() < 2) return false;
    return events.named(protocol::kScreenshotEvent).size() >= 2;
  };
  while (!enough() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  // Asked again after the loop, because the loop also ends when the 20 seconds run out.
  ASSERT_TRUE(enough());
  EXPECT_TRUE(events.named("Monitor_listener_failed").empty());

  Json sys = events.named(protocol::kSystemEvent).back();
  EXPECT_EQ(sys["sysMemInfo"]["physMemSize"], 4294967296);
  EXPECT_GT(sys["sysCPUInfo"]["totalLoad"].get<double>(), 0);
  EXPECT_EQ(sys["sysCPUInfo"]["perCPU"].size(), 6u);
  // The process row of the asked app must carry a bundle identifier, which shows that the app's
  // identity was joined to the sampled row.
  bool named = false;
  for (const auto& row : sys["processes"])
    if (row["pid"] == safari) named = row.value("CFBundleIdentifier", "") != "";
  EXPECT_TRUE(named) << sys["processes"].dump();
  Json core = events.named(protocol::kCoreEvent).back();
  // 60 a second, less the time of the simulator's 90 ms and 130 ms frames
  EXPECT_NEAR(core["fps"].get<double>(), 52, 6) << core.dump();
  EXPECT_TRUE(events.named(protocol::kEnergyEvent).back().contains(std::to_string(safari)));

  // Services are named by listener, whereas the last list holds the items shown on the page; it
  // ends up in the record as shownItems. The reply's data is the path of the record file.
  auto closed = svc.CloseListeners(services, folder, {"cpu", "memory", "gpu", "fps", "network", "energy", "caton"});
  ASSERT_EQ(closed.status, 0) << closed.error;
  std::string record = closed.data.get<std::string>();
  // No wait is needed first: CloseListeners returns only when its listeners are gone.
  EXPECT_EQ(svc.listenerGroup().count(), 0);
  // No event of a stopped listener follows the close.
  size_t sent = events.list.size();
  // Gives a listener that was still running time to show itself through another event.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(events.list.size(), sent);

  if (!testing::havePython()) GTEST_SKIP() << "python3 is not installed";
  // Numbers compare as strings here, hence '6'. The process rows in the record may hold only the
  // five listed fields, while names are found in processList.
  EXPECT_EQ(testing::pythonJsonCheck(record,
                                     "all(len(d[k]) >= 2 for k in ['system','gpu','network','energy','core']) and "
                                     "d['cpuCount'] == '6' and len(d['processList']) > 0 and "
                                     "'caton' in d['shownItems'] and "
                                     "all(set(p) <= {'pid','cpuUsage','physFootprint','memResidentSize','threadCount'} "
                                     "for r in d['system'] for p in r['processes'])"),
            0);
  fs::path index = fs::path(folder) / kScreenshotIndexName;
  ASSERT_TRUE(fs::exists(index));
  // Three entries at least: two or more from the loop and the one from TaskScreenshot. Each must
  // be a bare name that exists inside the session folder.
  EXPECT_EQ(testing::pythonJsonCheck(index.string(),
                                     "len(d) >= 3 and all('/' not in e['ImagePath'] and "
                                     "__import__('os').path.exists(__import__('os').path.join('" +
                                         folder + "', e['ImagePath'])) for e in d)"),
            0);
}

TEST_F(MonitorSessionTest, TheProcessMonitorsListenerRecordsNothingAndTheAttributesAreListed) {
  ASSERT_TRUE(tables::detail::buildMonitorTables());
  attach();
  Events events;
  MonitorDeps d;
  d.emit = events.sink();
  // No runners are set: the system listener is started through its own method here, not through
  // StartListeners.
  MonitorService svc(std::move(d));
  auto attrs = svc.GetSysmonProcessAttributes();
  ASSERT_EQ(attrs.status, 0) << attrs.error;
  EXPECT_EQ(attrs.data["processAttributes"].size(), std::size(fakes::kSimProcessAttributes));
  EXPECT_EQ(attrs.data["systemAttributes"][0], "vmFreeCount");
  // The GPU needs a process or -1.
  EXPECT_EQ(svc.StartGPUMonitorListener({}).status, 1);

  ASSERT_EQ(svc.StartSystemMonitorListener(false).status, 0);
  auto until = std::chrono::steady_clock::now() + 15s;
  while (events.named(protocol::kSystemEvent).size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  ASSERT_GE(events.named(protocol::kSystemEvent).size(), 2u);
  svc.ListenerFlagClose(kSystemKind);
  Context ended = Context::background().withTimeout(10s);
  // Waits up to ten seconds for the listener to finish, so the recording below is read after its
  // last change.
  EXPECT_TRUE(svc.listenerGroup().wait(ended));
  // Although samples reached the page, the recording must still have no spool, no CPU count and no
  // process rows.
  auto rec = svc.withRecording([](Recording& r) { return std::tuple(bool(r.spool), r.deviceCpuCount, bool(r.lastProcessRows)); });
  EXPECT_EQ(rec, std::tuple(false, 0, false));
}

TEST_F(MonitorSessionTest, AFailingEnergySampleEndsTheListenerWithItsFailure) {
  attach();
  // The source choice's sample answers; every later one fails.
  auto samples = std::make_shared<std::atomic<int>>(0);
  // The handler shares ownership of the counter, so the counter lives as long as the handler.
  // Count 0 is answered with a value for pid 7, and each later count with an error.
  dtx->onCall(std::string(dtx::protocol::kServiceEnergy), std::string(dtx::protocol::kSelEnergySample),
              [samples](fakes::DtxPeerCall& c) {
                if (samples->fetch_add(1) == 0) (void)c.reply(dtx::DtxValue(plist::ArchiveDict{{"uint64{7}", dtx::DtxValue(1.0)}}));
                else (void)c.replyError("energy sampling unavailable");
              });
  Events events;
  MonitorDeps d;
  d.emit = events.sink();
  d.runners = deviceListenerRunners();
  // A short tick brings the failing second sample on quickly.
  d.tick = 200ms;
  MonitorService svc(std::move(d));
  // Started on its own, the listener hands the failure back as the reply, with no event needed to
  // learn of it.
  auto alone = svc.StartEnergyListener({7});
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.error.find("energy sampling unavailable"), std::string::npos) << alone.error;

  // Within a session the worker reports it to the page.
  samples->store(0);
  auto start = svc.StartListeners({"energy"}, {7});
  // The start succeeds because the failure comes only afterwards, in the worker.
  ASSERT_EQ(start.status, 0);
  auto until = std::chrono::steady_clock::now() + 15s;
  while (events.named("Monitor_listener_failed").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  auto failed = events.named("Monitor_listener_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["Service"], "energy");
  // The sample used for choosing the source is not passed to the page as a measurement.
  EXPECT_TRUE(events.named(protocol::kEnergyEvent).empty());
  // Closing still succeeds although the only listener has already ended by itself.
  EXPECT_EQ(svc.CloseListeners({"energy"}, start.data.get<std::string>(), {}).status, 0);
}

}  // namespace
}  // namespace tovrax::monitor
