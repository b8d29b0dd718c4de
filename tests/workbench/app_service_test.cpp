// DeviceAppService against a simulated, selected device: app lists, sizes, launch with the ending
// of running instances, kill and the process list joined with the apps.
#include "workbench/app_service.h"

#include <gtest/gtest.h>

#include "dtx/dtx_protocol.h"
#include "services/installation_proxy_protocol.h"
#include "workbench/selected_device.h"

namespace tovrax::workbench {
namespace {

using namespace std::chrono_literals;
namespace p = dtx::protocol;

// Every test gets a fresh fixture with a device attached before its body runs. Members are built
// in declaration order, so clock has to stay above svc, whose initialiser uses it.
class DeviceApps : public SelectedDevice {
 protected:
  void SetUp() override { attach(); }
  FakeClock clock;
  DeviceAppService svc{clock};
};

// The counts show how a kind is matched: "all" gives 5, which is 2 system plus 3 user apps.
// "System" and the empty kind give 3 like "user", so the match is case-sensitive and an unknown
// kind falls back to user apps.
TEST_F(DeviceApps, ListAppKindsSelectTheTypeFilterExactly) {
  struct Case {
    const char* kind;
    size_t count;
  } cases[] = {{"all", 5}, {"system", 2}, {"user", 3}, {"System", 3}, {"", 3}};
  for (const auto& c : cases) {
    auto r = svc.ListApp(c.kind);
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.data.size(), c.count) << c.kind;
  }
  // The page reads the record's own names; the raw dictionary comes along.
  auto r = svc.ListApp("user");
  EXPECT_EQ(r.data[0]["BundleID"], "com.example.notes");
  EXPECT_EQ(r.data[0]["BundleDisplayName"], "Notes+");
  EXPECT_EQ(r.data[0]["BundleExecutable"], "Notes Plus");
  EXPECT_EQ(r.data[0]["Raw"]["CFBundleIdentifier"], "com.example.notes");
  // Device keys may appear under Raw only; at the top level the record keeps to its own names.
  EXPECT_FALSE(r.data[0].contains("CFBundleIdentifier"));
}

TEST(UserAppSizeCache, HoldsOneDeviceForSixtySeconds) {
  FakeClock clock;
  UserAppSizeCache cache(clock);
  EXPECT_FALSE(cache.get("A"));
  cache.put("A", {{"x", 1}});
  // An age of exactly 60 s still counts as fresh; the entry is gone one second later, at 61 s.
  clock.advance(60s);
  EXPECT_TRUE(cache.get("A"));
  EXPECT_FALSE(cache.get("B"));
  clock.advance(1s);
  EXPECT_FALSE(cache.get("A"));
  cache.put("B", {{"y", 2}});
  EXPECT_FALSE(cache.get("A"));  // one device at a time
}

TEST_F(DeviceApps, UserAppSizesAreTrimmedCachedAndAskedAgainWhenOld) {
  {
    // The simulated device's state is edited under its own mutex, and the inner scope ends before
    // the service call so that the lock is not held while the device answers.
    std::lock_guard lock(state->mu);
    state->apps.push_back({" com.example.spaced ", "Spaced", "", "1", "1", "User", 77, false, false, {}});
    state->apps.push_back({"", "Nameless", "", "1", "1", "User", 5, false, false, {}});
  }
  auto first = svc.GetUserAppSizes();
  ASSERT_EQ(first.status, 0) << first.error;
  EXPECT_EQ(first.data["com.example.notes"], 48'000'000);
  EXPECT_EQ(first.data["com.example.spaced"], 77);
  EXPECT_FALSE(first.data.contains(""));
  // Three user apps are there from the start and two were added; the one without a bundle id is
  // left out, so 3 + 2 - 1 = 4.
  EXPECT_EQ(first.data.size(), 4u);

  {
    std::lock_guard lock(state->mu);
    // The changed size tells a cached answer (48,000,000) from a newly asked one (1).
    state->apps[0].diskUsage = 1;
  }
  clock.advance(60s);
  EXPECT_EQ(svc.GetUserAppSizes().data["com.example.notes"], 48'000'000);  // from the cache
  clock.advance(1s);
  EXPECT_EQ(svc.GetUserAppSizes().data["com.example.notes"], 1);
}

TEST_F(DeviceApps, LaunchOfAnAppThatDoesNotRunKillsNothing) {
  auto r = svc.LaunchApp("com.example.weather");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data["Pid"], fakes::kSimFirstPid);
  EXPECT_EQ(r.data["Name"], "Weather Now");
  EXPECT_EQ(callsOf(p::kSelKillPid), 0u);
}

TEST_F(DeviceApps, AFailedKillOfOneInstanceStillKillsTheOtherAndLaunches) {
  // Both instances are started directly in the simulated process table, so neither passes through
  // the service or adds to its call counts.
  uint64_t a = procs->launch("com.example.weather").value();
  uint64_t b = procs->launch("com.example.weather").value();
  // A lambda cannot capture a fixture member by name, so a local copy is made for the handler to
  // hold.
  auto sim = procs;
  dtx->onCall(std::string(p::kServiceProcessControl), std::string(p::kSelKillPid), [a, sim](fakes::DtxPeerCall& c) {
    // An argument that is not an unsigned number becomes 0, which matches neither instance.
    uint64_t pid = c.args[0].asUint().value_or(0);
    if (pid == a) {
      (void)c.replyError("Operation not permitted");
      return;
    }
    sim->kill(pid);
    (void)c.replyEmpty();
  });
  auto r = svc.LaunchApp("com.example.weather");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(callsOf(p::kSelKillPid), 2u);
  // A pid above both earlier ones proves that a new process was started, not that the instance
  // which refused to die was handed back.
  EXPECT_GT(r.data["Pid"].get<uint64_t>(), b);
}

TEST_F(DeviceApps, KillAndTheProcessListJoinedWithApps) {
  auto all = svc.ListProcessDetail(false);
  ASSERT_EQ(all.status, 0) << all.error;
  auto apps = svc.ListProcessDetail(true);
  ASSERT_EQ(apps.status, 0) << apps.error;
  // Asking for applications only must shorten the list, since the full one also holds processes
  // that are not apps.
  EXPECT_LT(apps.data.size(), all.data.size());
  Json notes;
  for (const auto& p : apps.data) {
    EXPECT_TRUE(p["IsApplication"].get<bool>());
    if (p["Pid"] == fakes::kSimSeededAppPid) notes = p;
  }
  // A null value means the seeded app was not listed; stopping here keeps the lookups below from
  // running on it.
  ASSERT_FALSE(notes.is_null());
  EXPECT_EQ(notes["CFBundleIdentifier"], "com.example.notes");  // found by its bundle path
  EXPECT_EQ(notes["CFBundleDisplayName"], "Notes+");
  EXPECT_EQ(notes["CFBundleExecutable"], "Notes Plus");

  ASSERT_EQ(svc.KillApp(fakes::kSimSeededAppPid).status, 0);
  // A killed process stays in the simulated table for kExitDelay, so the list is read only after
  // that delay plus a 50 ms margin.
  std::this_thread::sleep_for(fakes::SimProcessTable::kExitDelay + 50ms);
  // Binding the loop to a member of the returned envelope keeps the whole temporary alive until
  // the loop ends.
  for (const auto& p : svc.ListProcessDetail(true).data) EXPECT_NE(p["Pid"], fakes::kSimSeededAppPid);
}

// The proxy is replaced by one that closes each connection at once. The process list must still
// succeed, with its pids but without the names that come from the app list.
TEST_F(DeviceApps, WithoutTheInstallationProxyTheProcessesComePlain) {
  device->addService(std::string(instproxy::kServiceName), [](StreamPtr s) { (void)s->close(); });
  auto r = svc.ListProcessDetail(false);
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_FALSE(r.data.empty());
  EXPECT_TRUE(r.data[0].contains("Pid"));
  EXPECT_FALSE(r.data[0].contains("CFBundleExecutable"));
}

TEST_F(DeviceApps, UninstallRemovesTheAppAndAMissingPackageFailsTheInstall) {
  ASSERT_EQ(svc.UninstallApp("com.example.weather").status, 0);
  for (const auto& a : svc.ListApp("user").data) EXPECT_NE(a["BundleID"], "com.example.weather");
  auto bad = svc.InstallApp((dir / "missing.ipa"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_FALSE(bad.error.empty());
}

TEST_F(DeviceApps, EveryDeviceMethodNeedsASelection) {
  // Undoes the attach() made in SetUp, so the calls below start with no device selected.
  resetSelectionForTest();
  // The arguments are placeholders: even the install of a package path has to answer with the
  // missing selection, so that check comes before any use of the argument.
  std::vector<app::ResultEnvelope> answers = {svc.ListApp("user"),     svc.GetUserAppSizes(),
                                              svc.InstallApp("/x.ipa"), svc.UninstallApp("a"),
                                              svc.LaunchApp("a"),       svc.KillApp(1),
                                              svc.ListProcessDetail(false)};
  for (const auto& r : answers) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.error.find(errNoDeviceSelected.text), std::string::npos) << r.error;
  }
}

// The wait for a killed app to go runs on newer systems only: one extra process list per poll.
class RelaunchWait : public SelectedDevice, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

// The wait shows only in the number of process lists the device was asked for, because the launch
// succeeds either way.
TEST_P(RelaunchWait, WaitsForTheOldInstanceOnlyFromVersion26) {
  attach(GetParam().first);
  DeviceAppService svc;
  svc.waits.pause = 40ms;
  auto r = svc.LaunchApp("com.example.notes");  // runs from the start
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(callsOf(p::kSelKillPid), 1u);
  // One list to find the old instance, one to answer the new: more means the launcher waited.
  size_t lists = callsOf(p::kSelRunningProcesses);
  // How many polls happen depends on timing, so a waiting launch is only required to exceed two
  // lists, while one that does not wait must make exactly two.
  if (GetParam().second) EXPECT_GT(lists, 2u);
  else EXPECT_EQ(lists, 2u);
}

// The version "x" is not a number and has to be treated like an older system, without the wait.
INSTANTIATE_TEST_SUITE_P(Versions, RelaunchWait,
                         ::testing::Values(std::pair{"26.0", true}, std::pair{"18.5", false}, std::pair{"x", false}));

}  // namespace
}  // namespace tovrax::workbench
