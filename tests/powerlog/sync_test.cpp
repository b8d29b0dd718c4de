// The sync against a simulated crash-report area and mover: what is pulled per day, what is left
// on the device, the refusals, the size caps and one run per device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "fakes/afc/fake_afc.h"
#include "powerlog/archive_env.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/service.h"
#include "powerlog/user_apps.h"
#include "workbench/registry.h"

namespace tovrax::powerlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Bytes dbOf(const fakes::PowerLogSpec& spec) { return fakes::makePowerLogDb(spec).value(); }
Bytes gzDbOf(const fakes::PowerLogSpec& spec) { return fakes::gzipBytes(dbOf(spec)); }

class SyncTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    area_ = std::make_shared<fakes::MemoryAfcFs>();
    handle_.UDID = kTestUdid;
    handle_.Properties.ConnectionType = "USB";
    workbench::resetSelectionForTest();
    ASSERT_TRUE(workbench::commitSelection(handle_, workbench::beginSelection()).second);
    auto& d = syncDeps();
    d.currentDevice = [this](const Context&) -> Result<DeviceHandle> { return handle_; };
    d.openCrashReports = [this](const Context&, const DeviceHandle&) -> Result<std::unique_ptr<AfcClient>> {
      std::lock_guard l(mu_);
      opened_++;
      auto peer = std::make_unique<fakes::AfcTestPeer>(area_);
      peer->server().intercept = [this](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
        return intercept_ ? intercept_(r) : std::nullopt;
      };
      auto client = std::make_unique<AfcClient>(peer->takeClientEnd());
      peers_.push_back(std::move(peer));
      return client;
    };
    d.triggerMove = [this](const Context&, const DeviceHandle&) -> Status {
      moves_++;
      if (onMove_) onMove_();
      return ok();
    };
    d.sleep = [this](Duration w) {
      std::lock_guard l(mu_);
      waits_.push_back(w);
    };
  }
  void TearDown() override {
    for (auto& p : peers_) p->stop();
    workbench::resetSelectionForTest();
    ArchiveTest::TearDown();
  }

  // Device paths the sync opened to read.
  std::vector<std::string> openedPaths() {
    std::vector<std::string> out;
    std::lock_guard l(mu_);
    for (auto& p : peers_)
      for (auto& r : p->server().requests())
        if (r.opcode == afc::kOpFileOpen) out.push_back(r.path);
    return out;
  }
  std::vector<std::string> plsqlNames() {
    std::vector<std::string> out;
    for (auto& n : names())
      if (n != kIndexFileName) out.push_back(n);
    return out;
  }

  std::shared_ptr<fakes::MemoryAfcFs> area_;
  DeviceHandle handle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<fakes::AfcTestPeer>> peers_;
  std::function<std::optional<fakes::AfcReply>(const fakes::AfcRequest&)> intercept_;
  std::function<void()> onMove_;
  std::atomic<int> moves_{0};
  int opened_ = 0;
  std::vector<Duration> waits_;
  PowerLogService service_;
};

TEST_F(SyncTest, EachDayIsPulledAndTheUsersOtherDiagnosticsStay) {
  const std::string old = "/powerlog_2024-04-01_01D01D01.PLSQL.gz";
  area_->addFile(old, gzDbOf(dayOf(kMay1 - 30 * 86400)));
  area_->addFile("/MyApp-2024-05-02-090000.ips", "{}\n{}\n");
  area_->addFile("/sysdiagnose_2024.05.01.tar.gz", fakes::gzipBytes(asBytes(std::string_view("other"))));
  bool oldGoneAtTrigger = false;
  onMove_ = [&] {
    oldGoneAtTrigger = !area_->exists(old);
    // Day 1: two untimed files, both pulled, one kept.
    area_->addFile("/powerlog_2024-05-01_AAAAAAAA.PLSQL.gz", gzDbOf(dayOf(kMay1)));
    area_->addFile("/sub/powerlog_2024-05-01_BBBBBBBB.PLSQL.gz", gzDbOf(dayOf(kMay1)));
    // Day 2: only timed files; only the latest is read.
    area_->addFile("/powerlog_2024-05-02_08-00_CCCCCCCC.PLSQL", dbOf(dayOf(kMay1 + 86400)));
    area_->addFile("/powerlog_2024-05-02_22-15_DDDDDDDD.PLSQL", dbOf(dayOf(kMay1 + 86400)));
    // Day 3: the untimed file is no database, the timed one stands in.
    area_->addFile("/powerlog_2024-05-03_EEEEEEEE.PLSQL.gz", fakes::gzipBytes(asBytes(std::string_view("text"))));
    area_->addFile("/powerlog_2024-05-03_23-00_FFFFFFFF.PLSQL", dbOf(dayOf(kMay1 + 2 * 86400)));
    // Day 4: a ".gz" that is not gzip at all.
    area_->addFile("/powerlog_2024-05-04_12121212.PLSQL.gz", dbOf(dayOf(kMay1 + 3 * 86400)));
    // Never followed: a synced folder, a link out of the area, a denied folder.
    area_->addFile("/Retired.synced/powerlog_2024-05-05_13131313.PLSQL", dbOf(dayOf(kMay1 + 4 * 86400)));
    area_->addLink("/powerlog_2024-05-06_14141414.PLSQL", "/private/var/db/powerlog_2024-05-06_14141414.PLSQL");
    area_->addFile("/denied/powerlog_2024-05-07_15151515.PLSQL", dbOf(dayOf(kMay1 + 6 * 86400)));
    area_->deny("/denied");
  };
  auto env = service_.SyncPowerlogs();
  ASSERT_EQ(env.status, 0) << env.error;
  EXPECT_TRUE(oldGoneAtTrigger);
  EXPECT_EQ(moves_, 1);
  ASSERT_FALSE(waits_.empty());
  EXPECT_EQ(waits_[0], 5s);

  EXPECT_EQ(plsqlNames(), (std::vector<std::string>{"powerlog_2024-05-01_BBBBBBBB.PLSQL",
                                                   "powerlog_2024-05-02_22-15_DDDDDDDD.PLSQL",
                                                   "powerlog_2024-05-03_23-00_FFFFFFFF.PLSQL"}));
  auto opened = openedPaths();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "powerlog_2024-05-02_08-00_CCCCCCCC.PLSQL"), 0);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "sub/powerlog_2024-05-01_BBBBBBBB.PLSQL.gz"), 1);
  for (auto& p : opened) {
    EXPECT_EQ(p.find("synced"), std::string::npos) << p;
    EXPECT_EQ(p.find("14141414"), std::string::npos) << p;
  }
  EXPECT_TRUE(area_->exists("/MyApp-2024-05-02-090000.ips"));
  EXPECT_TRUE(area_->exists("/sysdiagnose_2024.05.01.tar.gz"));

  for (auto& n : plsqlNames()) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << n;
  }
  EXPECT_EQ(loadPowerLogIndex(dir_).size(), 3u);
  auto dates = service_.ListPLSQLDates();
  ASSERT_EQ(dates.status, 0) << dates.error;
  EXPECT_EQ(dates.data, nlohmann::ordered_json({"2024-05-01", "2024-05-02", "2024-05-03"}));
  auto info = service_.ListPLSQLDateInfo();
  ASSERT_EQ(info.status, 0);
  EXPECT_EQ(info.data[0], nlohmann::ordered_json({{"archiveDate", "2024-05-01"}, {"dataMin", "2024-05-01"},
                                                  {"dataMax", "2024-05-01"}}));
}

TEST_F(SyncTest, ANetworkDeviceIsRefusedBeforeTheDeviceIsTouched) {
  handle_.Properties.ConnectionType = "Network";
  auto env = service_.SyncPowerlogs();
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.error, kUsbRequiredId);
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(moves_, 0);

  handle_.Properties.ConnectionType = "";  // unknown counts as a cable
  env = service_.SyncPowerlogs();
  EXPECT_EQ(env.error, kNoDataId);
  EXPECT_EQ(moves_, 1);
}

TEST_F(SyncTest, AnotherDeviceSelectedMeanwhileFailsTheSync) {
  handle_.UDID = "00008030-FFFFFFFFFFFFFFFF";
  auto env = syncPowerLogs(kTestUdid);
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(moves_, 0);
}

TEST_F(SyncTest, AMissingOrDeniedAreaListsNothingAndTheCheckReportsNoData) {
  for (uint64_t code : {afc::kStatusObjectNotFound, afc::kStatusPermDenied}) {
    intercept_ = [code](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
      if (r.opcode == afc::kOpReadDir) return fakes::AfcReply::status(code);
      return std::nullopt;
    };
    EXPECT_EQ(syncPowerLogs(kTestUdid).status, 0) << code;
    auto env = service_.SyncPowerlogs();
    EXPECT_EQ(env.error, kNoDataId) << code;
  }
}

TEST_F(SyncTest, AFileGoneBeforeItIsReadIsSkippedAndAHardReadErrorStops) {
  onMove_ = [&] {
    area_->addFile("/powerlog_2024-05-01_AAAAAAAA.PLSQL", dbOf(dayOf(kMay1)));
    area_->addFile("/powerlog_2024-05-02_BBBBBBBB.PLSQL", dbOf(dayOf(kMay1 + 86400)));
  };
  uint64_t code = afc::kStatusObjectNotFound;
  intercept_ = [&](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
    if (r.opcode == afc::kOpFileOpen && r.path == "powerlog_2024-05-01_AAAAAAAA.PLSQL")
      return fakes::AfcReply::status(code);
    return std::nullopt;
  };
  auto env = service_.SyncPowerlogs();
  ASSERT_EQ(env.status, 0) << env.error;
  EXPECT_EQ(plsqlNames(), std::vector<std::string>{"powerlog_2024-05-02_BBBBBBBB.PLSQL"});

  fs::remove_all(dir_);
  code = afc::kStatusIoError;
  env = service_.SyncPowerlogs();
  EXPECT_EQ(env.status, 1);
  EXPECT_NE(env.error.find("powerlog_2024-05-01_AAAAAAAA.PLSQL"), std::string::npos) << env.error;
  EXPECT_TRUE(plsqlNames().empty() || plsqlNames() == std::vector<std::string>{"powerlog_2024-05-02_BBBBBBBB.PLSQL"});
  for (auto& n : names()) EXPECT_FALSE(n.ends_with(".part")) << n;
}

TEST_F(SyncTest, FilesOverASizeCapAreSkippedWithoutLeftovers) {
  Bytes plain = dbOf(dayOf(kMay1 + 86400));
  Bytes packed = gzDbOf(dayOf(kMay1));
  onMove_ = [&] {
    area_->addFile("/powerlog_2024-05-01_AAAAAAAA.PLSQL.gz", packed);
    area_->addFile("/powerlog_2024-05-02_BBBBBBBB.PLSQL", plain);
  };
  struct Case {
    uint64_t pulled, decompressed;
    std::vector<std::string> kept;
  } cases[] = {
      {packed.size() + 1, plain.size() - 1, {}},  // the plain file is too large to pull, the packed one to unpack
      {0, plain.size() - 1, {"powerlog_2024-05-02_BBBBBBBB.PLSQL"}},
      {0, 0, {"powerlog_2024-05-01_AAAAAAAA.PLSQL", "powerlog_2024-05-02_BBBBBBBB.PLSQL"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    syncDeps().maxPulledBytes = c.pulled;
    syncDeps().maxDecompressedBytes = c.decompressed;
    auto env = syncPowerLogs(kTestUdid);
    ASSERT_EQ(env.status, 0) << env.error;
    EXPECT_EQ(plsqlNames(), c.kept);
    for (auto& n : names()) EXPECT_FALSE(n.ends_with(".part")) << n;
  }
}

TEST_F(SyncTest, OnlyPowerLogsAreRemovedFromTheArea) {
  area_->addFile("/powerlog_2024-04-01_01D01D01.PLSQL", dbOf(dayOf(kMay1 - 30 * 86400)));
  area_->addFile("/Exports/stackshot.PLSQL", "x");
  area_->addFile("/logs.gz", "x");
  ASSERT_EQ(syncPowerLogs(kTestUdid).status, 0);
  EXPECT_FALSE(area_->exists("/powerlog_2024-04-01_01D01D01.PLSQL"));
  EXPECT_TRUE(area_->exists("/Exports/stackshot.PLSQL"));
  EXPECT_TRUE(area_->exists("/logs.gz"));
}

TEST_F(SyncTest, TheSyncForgetsTheUserAppNames) {
  storeUserApps(kTestUdid, {{"com.example.notes", "Notes"}});
  (void)service_.SyncPowerlogs();
  EXPECT_FALSE(cachedUserAppsFor(kTestUdid));
}

// The mover's wait blocks until released, so a second caller arrives during the run.
class FlightTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    onMove_ = [&] { area_->addFile("/powerlog_2024-05-01_AAAAAAAA.PLSQL.gz", gzDbOf(dayOf(kMay1))); };
    syncDeps().sleep = [this](Duration) {
      if (sleeping_++ == 0) {
        entered_.set_value();
        release_.get_future().wait();
      }
    };
  }
  void waitForWaiter() {
    for (int i = 0; i < 1000 && powerLogFlightWaiters(kTestUdid) < 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(powerLogFlightWaiters(kTestUdid), 1);
  }
  std::atomic<int> sleeping_{0};
  std::promise<void> entered_, release_;
};

TEST_F(FlightTest, TwoRefreshesOfOneDeviceShareOneRunAndItsEnvelope) {
  auto first = std::async(std::launch::async, [&] { return service_.SyncPowerlogs(); });
  entered_.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return service_.SyncPowerlogs(); });
  waitForWaiter();
  release_.set_value();
  auto a = first.get(), b = second.get();
  EXPECT_EQ(a.status, 0) << a.error;
  EXPECT_EQ(a.dump(), b.dump());
  EXPECT_EQ(moves_, 1);
}

TEST_F(FlightTest, MergeDbWaitsForARunningSyncAndLeavesValidFiles) {
  auto sync = std::async(std::launch::async, [&] { return service_.SyncPowerlogs(); });
  entered_.get_future().wait();
  auto merge = std::async(std::launch::async, [&] { return service_.MergeDB(); });
  waitForWaiter();
  EXPECT_EQ(moves_, 1);  // the merge has not started its own run
  release_.set_value();
  EXPECT_EQ(sync.get().status, 0);
  EXPECT_EQ(merge.get().status, 0);
  EXPECT_EQ(moves_, 2);
  ASSERT_EQ(plsqlNames(), std::vector<std::string>{"powerlog_2024-05-01_AAAAAAAA.PLSQL"});
  EXPECT_TRUE(validatePowerLogFile((dir_ / "powerlog_2024-05-01_AAAAAAAA.PLSQL").string()));
}

TEST_F(SyncTest, NoSelectedDeviceFailsEveryMethod) {
  workbench::resetSelectionForTest();
  for (auto env : {service_.ListPLSQLDates(), service_.ListPLSQLDateInfo(), service_.SyncPowerlogs(), service_.MergeDB()})
    EXPECT_EQ(env.error, workbench::errNoDeviceSelected.text);
}

}  // namespace
}  // namespace tovrax::powerlog
