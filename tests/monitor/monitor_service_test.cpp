#include "monitor/monitor_service.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <thread>

#include "app/catalogue.h"
#include "base/log.h"
#include "monitor/python_json.h"
#include "workspace/fake_workspace.h"

namespace tovrax::monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspace::testing::FakeWorkspace;
using workspace::testing::ownerOf;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;
  std::function<void(std::string_view, const Json&)> sink() {
    return [this](std::string_view e, const Json& v) {
      std::lock_guard lock(mu);
      list.emplace_back(std::string(e), v);
    };
  }
  std::vector<Json> named(std::string_view e) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (auto& [n, v] : list)
      if (n == e) out.push_back(v);
    return out;
  }
};

// A gate a fake listener waits on, ignoring every stop.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

class MonitorServiceTest : public ::testing::Test {
 protected:
  FakeWorkspace ws;
  Events events;
  std::atomic<int> calls[5] = {};
  std::vector<int64_t> lastPids;
  std::mutex mu;

  MonitorDeps deps() {
    MonitorDeps d;
    for (int k = 0; k < 5; ++k)
      d.runners[size_t(k)] = [this, k](MonitorService&, uint64_t, const std::vector<int64_t>& pids) {
        {
          std::lock_guard lock(mu);
          lastPids = pids;
        }
        ++calls[k];
        return std::optional<ResultEnvelope>();
      };
    d.emit = events.sink();
    d.unixSeconds = [] { return int64_t(1700000000); };
    d.listenerWait = 2s;
    return d;
  }
  std::string sessionOf(const ResultEnvelope& r) { return r.data.get<std::string>(); }
};

TEST_F(MonitorServiceTest, StartRunsOneWorkerPerRecordedServiceName) {
  MonitorService svc(deps());
  auto r = svc.StartListeners({"system", "gpu", "screenshot", "bogus"}, {-1});
  ASSERT_EQ(r.status, 0) << r.error;
  svc.listenerGroup().wait();
  EXPECT_EQ(calls[kSystemKind], 1);
  EXPECT_EQ(calls[kGpuKind], 1);
  EXPECT_EQ(calls[kNetworkKind] + calls[kEnergyKind] + calls[kCoreKind], 0);
  EXPECT_EQ(lastPids, std::vector<int64_t>{-1});
  fs::path dir = sessionOf(r);
  EXPECT_EQ(dir.parent_path(), fs::path(ws.temp()));
  EXPECT_TRUE(workspace::parseSessionTime(dir.filename().string()));
  EXPECT_TRUE(workspace::readSessionOwner(dir));

  ASSERT_EQ(svc.StartListeners({"screenshot"}, {}).status, 0);
  svc.listenerGroup().wait();
  EXPECT_EQ(calls[kSystemKind] + calls[kGpuKind], 2);
  // A start ends stray listeners but does not mark their kinds closed for the page.
  for (int k = 0; k < kListenerKindCount; ++k) EXPECT_FALSE(svc.GetFlagClose(k)) << k;
}

TEST_F(MonitorServiceTest, FailedListenerIsReportedUnlessItWasBeingStopped) {
  MonitorDeps d = deps();
  d.runners[kGpuKind] = [](MonitorService&, uint64_t, const std::vector<int64_t>&) {
    return std::optional(app::TranslateError(Error("gpu channel refused")));
  };
  d.runners[kSystemKind] = [](MonitorService& svc, uint64_t gen, const std::vector<int64_t>&) {
    svc.ListenerFlagClose(kSystemKind);
    return std::optional(app::TranslateError(Error("stopped mid-start")));
  };
  d.runners[kNetworkKind] = nullptr;  // not built: reported as unavailable
  MonitorService svc(d);
  log::ScopedCapture capture;
  ASSERT_EQ(svc.StartListeners({"system", "gpu", "network"}, {}).status, 0);
  svc.listenerGroup().wait();
  auto failed = events.named(kListenerFailedEvent);
  ASSERT_EQ(failed.size(), 2u);
  std::set<std::string> services;
  for (auto& f : failed) services.insert(f["Service"].get<std::string>());
  EXPECT_EQ(services, (std::set<std::string>{"gpu", "network"}));
  for (auto& f : failed) EXPECT_TRUE(f["Message"].is_string());
  EXPECT_FALSE(capture.sink().contains("stopped mid-start"));
}

TEST_F(MonitorServiceTest, SizeLimitStopsEveryListenerAndTellsThePageOnce) {
  MonitorDeps d = deps();
  d.sizeLimit = [] { return int64_t(40); };
  MonitorService svc(d);
  ASSERT_EQ(svc.StartListeners({}, {}).status, 0);
  std::array<uint64_t, 6> before{};
  for (int k = 0; k < 6; ++k) before[size_t(k)] = svc.listenerGeneration(k);
  for (int i = 0; i < 10; ++i) svc.appendMonitorRecord("gpu", Json{{"fps", 60}, {"i", i}});
  EXPECT_EQ(events.named(kSizeLimitEvent).size(), 1u);
  EXPECT_TRUE(events.named(kSizeLimitEvent)[0].is_null());
  for (int k = 0; k < 6; ++k) EXPECT_EQ(svc.listenerGeneration(k), before[size_t(k)] + 1) << k;
  // The recording keeps what came up to the stop and after it.
  auto r = svc.CloseListeners({"gpu"}, "", {});
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_NE(slurp(r.data.get<std::string>()).find("\"i\":9"), std::string::npos);
}

TEST_F(MonitorServiceTest, StopDuringAStartsWaitStopsTheListenerAboutToStart) {
  MonitorDeps d = deps();
  d.listenerWait = 300ms;
  Gate stuck;
  std::atomic<int> started{0};
  std::atomic<bool> secondSawStop{false};
  d.runners[kSystemKind] = [&](MonitorService& svc, uint64_t gen, const std::vector<int64_t>&) {
    if (started++ == 0) {
      // A sampling loop that ignores every stop, holding its count in the group.
      svc.listenerGroup().add();
      std::thread([&svc, &stuck] {
        stuck.wait();
        svc.listenerGroup().done();
      }).detach();
    } else {
      secondSawStop = svc.isListenerStopped(kSystemKind, gen);
    }
    return std::optional<ResultEnvelope>();
  };
  MonitorService svc(d);
  ASSERT_EQ(svc.StartListeners({"system"}, {}).status, 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    svc.ListenerFlagClose(kSystemKind);  // only the flag lock: gets through while the start waits
  });
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(svc.StartListeners({"system"}, {}).status, 0);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // the wait is bounded
  // The end of the session is not held by the stuck listener either.
  auto closed = svc.CloseListeners({"system"}, "", {});
  EXPECT_EQ(closed.status, 0) << closed.error;
  stuck.release();
  svc.listenerGroup().wait();
  EXPECT_EQ(started, 2);
  EXPECT_TRUE(secondSawStop);
}

TEST_F(MonitorServiceTest, CloseWritesTheRecordWithItsHeaderIntoTheSessionFolder) {
  MonitorDeps d = deps();
  d.finalProcessList = [](const Context&) {
    return std::optional(std::vector<Json>{Json{{"pid", 7}, {"name", "app"}, {"CFBundleIdentifier", "a.b"}}});
  };
  MonitorService svc(d);
  auto started = svc.StartListeners({"system"}, {});
  std::string dir = sessionOf(started);
  svc.appendMonitorRecord("system", Json{{"timestamp", 1}, {"load", std::nan("")}});
  svc.withRecording([](Recording& r) { r.deviceCpuCount = 6; });
  auto r = svc.CloseListeners({"system"}, dir, {"cpu", "memory"});
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data, (fs::path(dir) / "monitor-1700000000.json").string());
  EXPECT_EQ(slurp(r.data.get<std::string>()),
            "{\"processList\":[{\"pid\":7,\"name\":\"app\",\"CFBundleIdentifier\":\"a.b\"}]\n"
            ",\"cpuCount\":6\n,\"shownItems\":[\"cpu\",\"memory\"]\n,\"system\":[{\"timestamp\":1,\"load\":null}]}");
  EXPECT_FALSE(fs::exists(workspace::spoolFolder()));  // the spool is gone with its folder
  if (testing::havePython()) {
    EXPECT_EQ(testing::pythonJsonCheck(r.data.get<std::string>(), "d['cpuCount'] == '6' and d['system'][0]['load'] is None"), 0);
  }
}

TEST_F(MonitorServiceTest, CloseWritesOnlyIntoSessionFoldersOfTheWorkspace) {
  MonitorDeps d = deps();
  d.finalListWait = 100ms;
  auto device = std::make_shared<Gate>();
  d.finalProcessList = [device](const Context&) {
    device->wait();  // a device that no longer answers
    return std::optional<std::vector<Json>>();
  };
  MonitorService svc(d);
  fakes::TempDir elsewhere;
  std::string foreign = elsewhere.path() + "/2024-01-01_00-00-00-p4242";
  std::string nested = ws.temp() + "/2024-01-01_00-00-00-p4242/2024-01-01_00-00-01-p4242";
  for (const std::string& given : {std::string(), foreign, nested, ws.temp() + "/../2024-01-01_00-00-00-p4242"}) {
    svc.withRecording([](Recording& r) { r.lastProcessRows = std::vector<Json>{Json{{"pid", 3}}}; });
    auto r = svc.CloseListeners({}, given, {});
    ASSERT_EQ(r.status, 0) << given << ": " << r.error;
    fs::path record = r.data.get<std::string>();
    EXPECT_EQ(record.parent_path().parent_path(), fs::path(ws.temp())) << given;
    EXPECT_TRUE(workspace::parseSessionTime(record.parent_path().filename().string()));
    EXPECT_EQ(slurp(record), "{\"processList\":[{\"pid\":3}]\n}") << "the system listener's last rows";
  }
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_FALSE(fs::exists(ws.root() / "data" / "2024-01-01_00-00-00-p4242"));
  device->release();
}

TEST_F(MonitorServiceTest, NextSessionDropsThePreviousFolderUnlessDroppedOrForeign) {
  MonitorService svc(deps());
  auto first = svc.CloseListeners({}, sessionOf(svc.StartListeners({}, {})), {});
  fs::path firstDir = fs::path(first.data.get<std::string>()).parent_path();
  ASSERT_TRUE(fs::exists(firstDir));
  auto second = svc.CloseListeners({}, sessionOf(svc.StartListeners({}, {})), {});
  EXPECT_FALSE(fs::exists(firstDir));
  fs::path secondDir = fs::path(second.data.get<std::string>()).parent_path();
  workspace::setDroppedViewDir(secondDir.string());
  auto third = svc.CloseListeners({}, sessionOf(svc.StartListeners({}, {})), {});
  workspace::setDroppedViewDir("");
  EXPECT_TRUE(fs::exists(secondDir));
  // A folder another running instance owns stays.
  fs::path thirdDir = fs::path(third.data.get<std::string>()).parent_path();
  ws.processes.run(100, 5000);
  (void)writeFileAtomic(thirdDir / workspace::kOwnerFileName, json::dumps(json::encode(ownerOf(100, 5000))), 0600);
  svc.StartListeners({}, {});
  EXPECT_TRUE(fs::exists(thirdDir));
}

TEST_F(MonitorServiceTest, SizeAndExportBeforeAnyRecording) {
  MonitorService svc(deps());
  auto size = svc.MonitorRecordSize();
  EXPECT_EQ(size.data, (Json{{"Bytes", 0}, {"Screenshots", 0}}));
  auto exported = svc.ExportMonitorFile(ws.root().string());
  EXPECT_EQ(exported.status, 1);
  EXPECT_EQ(exported.error, "export_file");
}

TEST_F(MonitorServiceTest, RecordAloneExportsAsAFileWithScreenshotsAsAFolder) {
  MonitorService svc(deps());
  auto r = svc.CloseListeners({}, sessionOf(svc.StartListeners({}, {})), {});
  fs::path record = r.data.get<std::string>();
  fs::path target = ws.root() / "out";
  fs::create_directories(target);
  ASSERT_EQ(svc.ExportMonitorFile(target.string()).status, 0);
  EXPECT_TRUE(fs::exists(target / record.filename()));
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);

  // A session with two screenshots, one named in capitals.
  auto started = svc.StartListeners({}, {});
  fs::path dir = sessionOf(started);
  std::ofstream(dir / "a.png") << "12345";
  std::ofstream(dir / "B.PNG") << "123";
  svc.withRecording([&](Recording& rec) {
    rec.screenshots = {Json{{"ImagePath", "a.png"}}, Json{{"ImagePath", "B.PNG"}}, Json{{"ImagePath", "gone.png"}}};
  });
  r = svc.CloseListeners({}, dir.string(), {});
  ASSERT_EQ(r.status, 0) << r.error;
  record = r.data.get<std::string>();
  EXPECT_EQ(slurp(dir / kScreenshotIndexName), "[{\"ImagePath\":\"a.png\"},{\"ImagePath\":\"B.PNG\"}]\n");
  auto size = svc.MonitorRecordSize();
  EXPECT_EQ(size.data["Screenshots"], 2);
  int64_t expected = 8 + int64_t(fs::file_size(record)) + int64_t(fs::file_size(dir / kScreenshotIndexName));
  EXPECT_EQ(size.data["Bytes"], expected);  // the owner file is not part of the recording
  fs::path target2 = ws.root() / "out2";
  fs::create_directories(target2);
  ASSERT_EQ(svc.ExportMonitorFile(target2.string()).status, 0);
  fs::path copy = target2 / dir.filename();
  for (auto name : {record.filename().string(), std::string("a.png"), std::string("B.PNG"), std::string(kScreenshotIndexName)})
    EXPECT_TRUE(fs::exists(copy / name)) << name;
  EXPECT_FALSE(fs::exists(copy / workspace::kOwnerFileName));
  EXPECT_EQ(svc.ExportMonitorFile("relative/folder").status, 1);
}

TEST_F(MonitorServiceTest, FlagsAcceptAnyKindAndCancelTheCoreListenerOnce) {
  MonitorService svc(deps());
  EXPECT_FALSE(svc.GetFlagClose(7));
  svc.SetFlagClose(7, true);
  EXPECT_FALSE(svc.GetFlagClose(7));
  EXPECT_EQ(svc.ListenerFlagClose(-1).status, 0);
  int cancels = 0;
  svc.setCoreCancel([&] { ++cancels; });
  uint64_t core = svc.listenerGeneration(kCoreKind), gpu = svc.listenerGeneration(kGpuKind);
  svc.ListenerFlagClose(kCoreKind);
  svc.ListenerFlagClose(kCoreKind);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(svc.listenerGeneration(kCoreKind), core + 2);
  EXPECT_EQ(svc.listenerGeneration(kGpuKind), gpu);
  EXPECT_TRUE(svc.GetFlagClose(kCoreKind));
  svc.SetFlagClose(kCoreKind, false);
  EXPECT_FALSE(svc.GetFlagClose(kCoreKind));
}

// Files this process writes may not grow past `bytes` while it lives (a full disk, for root too).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

// A record file that cannot be written loses nothing: the spool stays, the page is told in its own
// words, a start does not discard it unasked, and once the folder can be written again the next
// close writes every sample.
TEST_F(MonitorServiceTest, ARecordThatCannotBeWrittenKeepsEverySampleForTheNextClose) {
  ASSERT_TRUE(app::SetUiLanguage("en-US"));
  struct Case {
    const char* name;
    // Breaks writing into the session folder; the answer mends it again.
    std::function<std::function<void()>(const fs::path& dir)> breakFolder;
  };
  const Case cases[] = {
      {"session folder replaced by a file",
       [](const fs::path& dir) -> std::function<void()> {
         fs::remove_all(dir);
         std::ofstream(dir) << "not a folder";
         return [dir] { fs::remove(dir); };
       }},
      {"record file write cut short",
       [](const fs::path&) -> std::function<void()> {
         auto limit = std::make_shared<FileSizeLimit>(2000);
         return [limit]() mutable { limit.reset(); };
       }},
  };
  constexpr int kSamples = 200;  // well over the size limit's 2000 bytes once merged
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorDeps d = deps();
    d.finalProcessList = [](const Context&) { return std::optional(std::vector<Json>{Json{{"pid", 7}}}); };
    MonitorService svc(d);
    std::string dir = sessionOf(svc.StartListeners({"system", "gpu"}, {}));
    for (int i = 0; i < kSamples; ++i) {
      svc.appendMonitorRecord("system", Json{{"i", i}, {"load", 0.5}});
      svc.appendMonitorRecord("gpu", Json{{"i", i}, {"fps", 60}});
    }
    fs::path spoolDir = svc.withRecording([](Recording& r) { return r.spool->dir(); });

    std::function<void()> mend = c.breakFolder(dir);
    auto failed = svc.CloseListeners({"system", "gpu"}, dir, {"cpu"});
    mend();
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.data, app::Localize("monitor_record_unsaved"));
    EXPECT_TRUE(fs::exists(spoolDir / "system.part"));

    // A start would discard the recording: it is refused and says so; nothing is lost.
    auto refused = svc.StartListeners({"system"}, {});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.data, app::Localize("monitor_record_pending"));
    EXPECT_TRUE(fs::exists(spoolDir / "gpu.part"));

    auto saved = svc.CloseListeners({"system", "gpu"}, dir, {"cpu"});
    ASSERT_EQ(saved.status, 0) << saved.error;
    std::string record = saved.data.get<std::string>();
    EXPECT_EQ(fs::path(record).parent_path(), fs::path(dir));
    EXPECT_FALSE(fs::exists(spoolDir));  // written: now the spool goes
    ASSERT_TRUE(testing::havePython());
    EXPECT_EQ(testing::pythonJsonCheck(record, "len(d['system']) == " + std::to_string(kSamples) +
                                                   " and len(d['gpu']) == " + std::to_string(kSamples) +
                                                   " and [int(s['i']) for s in d['gpu']] == list(range(" +
                                                   std::to_string(kSamples) + ")) and d['shownItems'] == ['cpu']" +
                                                   " and d['processList'] == [{'pid': '7'}]"),
              0);
    // Saved: the next start goes ahead at once.
    EXPECT_EQ(svc.StartListeners({"system"}, {}).status, 0);
  }
}

// A screenshot list that cannot be written after the record file was: the answer says the record
// is saved (with what is missing), nothing is kept for another try, and a close that follows in
// the same second writes a file of its own beside the saved one.
TEST_F(MonitorServiceTest, AFailedScreenshotListLeavesTheSavedRecordAsItIs) {
  MonitorService svc(deps());  // every close falls in the same second
  std::string dir = sessionOf(svc.StartListeners({"gpu"}, {}));
  for (int i = 0; i < 5; ++i) svc.appendMonitorRecord("gpu", Json{{"fps", i}});
  std::ofstream(fs::path(dir) / "1700000000000.png") << "png";
  svc.withRecording([](Recording& r) { r.screenshots.push_back(Json{{"ImagePath", "1700000000000.png"}, {"TimeStamp", 1700000000}}); });
  // A folder where the list goes: the list's rename fails.
  fs::create_directory(fs::path(dir) / kScreenshotIndexName);
  fs::create_directory(fs::path(dir) / kScreenshotIndexName / "keep");

  auto saved = svc.CloseListeners({"gpu"}, dir, {"gpu"});
  ASSERT_EQ(saved.status, 0) << saved.error;
  std::string record = saved.data.get<std::string>();
  EXPECT_EQ(fs::path(record).parent_path(), fs::path(dir));
  EXPECT_NE(saved.error.find("screenshot index not written"), std::string::npos) << saved.error;
  const std::string content = slurp(record);
  EXPECT_EQ(content, "{\"shownItems\":[\"gpu\"]\n,\"gpu\":[{\"fps\":0},{\"fps\":1},{\"fps\":2},{\"fps\":3},{\"fps\":4}]}");
  EXPECT_FALSE(svc.withRecording([](Recording& r) { return r.unsaved.has_value(); }));

  auto next = svc.CloseListeners({"gpu"}, dir, {"gpu"});
  ASSERT_EQ(next.status, 0) << next.error;
  EXPECT_NE(next.data.get<std::string>(), record);
  EXPECT_EQ(fs::path(next.data.get<std::string>()).parent_path(), fs::path(dir));
  EXPECT_EQ(slurp(record), content);
}

TEST_F(MonitorServiceTest, TheStartAfterARefusedOneDiscardsTheUnsavedRecording) {
  MonitorService svc(deps());
  std::string dir = sessionOf(svc.StartListeners({}, {}));
  svc.appendMonitorRecord("gpu", Json{{"fps", 1}});
  fs::path spoolDir = svc.withRecording([](Recording& r) { return r.spool->dir(); });
  fs::remove_all(dir);
  std::ofstream(dir) << "not a folder";
  ASSERT_EQ(svc.CloseListeners({}, dir, {}).status, 1);
  EXPECT_EQ(svc.StartListeners({}, {}).status, 1);
  EXPECT_TRUE(fs::exists(spoolDir));
  auto started = svc.StartListeners({}, {});
  ASSERT_EQ(started.status, 0) << started.error;
  EXPECT_FALSE(fs::exists(spoolDir));
  // The new session records and saves as usual.
  svc.appendMonitorRecord("gpu", Json{{"fps", 2}});
  auto r = svc.CloseListeners({}, sessionOf(started), {});
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(slurp(r.data.get<std::string>()), "{\"gpu\":[{\"fps\":2}]}");
}

TEST_F(MonitorServiceTest, ShutdownStopsRecordingAndRemovesTheSpool) {
  MonitorService svc(deps());
  svc.StartListeners({}, {});
  svc.appendMonitorRecord("gpu", Json{{"fps", 1}});
  fs::path spoolDir = svc.withRecording([](Recording& r) { return r.spool->dir(); });
  ASSERT_TRUE(fs::exists(spoolDir));
  svc.stopAllMonitors();
  EXPECT_FALSE(fs::exists(spoolDir));
  svc.appendMonitorRecord("gpu", Json{{"fps", 2}});
  EXPECT_FALSE(svc.withRecording([](Recording& r) { return bool(r.spool); }));
}

}  // namespace
}  // namespace tovrax::monitor
