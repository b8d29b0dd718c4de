#include "app/remote_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "remote_test_util.h"

namespace tovrax::app {
namespace {

using testing::RemoteFixture;
using testing::configPayload;

TEST(CompareVersions, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"7", "8", -1},       {"1.10", "1.9", 1},   {"1.2", "1.2.0", 0},
      {"1.a", "1.0", 0},    {"2", "1.9", 1},      {"20261106", "20261106", 0},
      {"20261106", "2026.11.07", 1},             {" 3 .1", "3.1", 0},
      {"99999999999999999999.1", "9223372036854775807.1", 0},
      {"-1", "1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

class RemoteStateTest : public RemoteFixture {};

TEST_F(RemoteStateTest, FetchVerifyAndAdoptWithAPrivateAtomicStateFile) {
  std::string env = chain.envelope(configPayload(now - 10));
  serveConfig(env);
  RemoteState state(deps());
  state.setAppVersion("20261106");
  EXPECT_FALSE(state.UpdateInfo().loaded);
  ASSERT_TRUE(state.RefreshNow());
  auto info = state.UpdateInfo();
  EXPECT_TRUE(info.loaded);
  EXPECT_FALSE(info.stale);
  EXPECT_EQ(info.config.latest, "20261107");
  EXPECT_EQ(state.newestIssuedAt(), now - 10);

  std::string path = files->configStatePath();
  EXPECT_EQ(testing::modeOf(path), 0600u);
  ConfigState saved = files->readConfigState();
  EXPECT_EQ(saved.config, env);
  EXPECT_EQ(saved.fetchedAt, now.load());
  // Nothing but the state file is left in the folder: no temporary names.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename() != "test-ca.pem") ++entries;
  EXPECT_EQ(entries, 1);

  // The request named this installation, run and version.
  auto got = server->received();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().body.find("\"device\":\"0123456789abcdef0123456789abcdef\""), std::string::npos);
  EXPECT_NE(got.back().body.find("\"appVersion\":\"20261106\""), std::string::npos);
}

TEST_F(RemoteStateTest, StateFileKeepsTheInstallationId) {
  ASSERT_TRUE(files->updateConfigState([](ConfigState& s) { s.device = "abc"; }));
  serveConfig(chain.envelope(configPayload(now)));
  RemoteState state(deps());
  ASSERT_TRUE(state.RefreshNow());
  EXPECT_EQ(files->readConfigState().device, "abc");
}

TEST_F(RemoteStateTest, LowerIssueTimeIsRefusedEqualIsAdopted) {
  RemoteState state(deps());
  serveConfig(chain.envelope(configPayload(now, "5")));
  ASSERT_TRUE(state.RefreshNow());
  serveConfig(chain.envelope(configPayload(now - 1, "4")));
  EXPECT_FALSE(state.RefreshNow());
  EXPECT_EQ(state.UpdateInfo().config.latest, "5");
  serveConfig(chain.envelope(configPayload(now, "6")));
  EXPECT_TRUE(state.RefreshNow());
  EXPECT_EQ(state.UpdateInfo().config.latest, "6");
}

TEST_F(RemoteStateTest, RefusedConfigurationsKeepTheHeldOne) {
  RemoteState state(deps());
  serveConfig(chain.envelope(configPayload(now, "5")));
  ASSERT_TRUE(state.RefreshNow());
  for (const std::string& bad : {chain.envelope(configPayload(now + 5, "7"), {.flipPayloadByte = true}),
                                 chain.envelope(R"({"id":"","iat":)" + std::to_string(now + 5) + "}"),
                                 std::string("bm90IGFuIGVudmVsb3Bl")}) {
    serveConfig(bad);
    EXPECT_FALSE(state.RefreshNow());
    EXPECT_EQ(state.UpdateInfo().config.latest, "5");
  }
  serveConfig(chain.envelope(R"({"id":null,"latest":"8","iat":)" + std::to_string(now + 5) + "}"));
  EXPECT_TRUE(state.RefreshNow());
  EXPECT_EQ(state.UpdateInfo().config.latest, "8");
}

TEST_F(RemoteStateTest, StalenessFollowsTheIssueTime) {
  RemoteState state(deps());
  int64_t iat = now;
  serveConfig(chain.envelope(configPayload(iat)));
  ASSERT_TRUE(state.RefreshNow());
  now = iat + kStaleAfterSeconds;
  EXPECT_FALSE(state.UpdateInfo().stale);
  now = iat + kStaleAfterSeconds + 1;
  EXPECT_TRUE(state.UpdateInfo().stale);
  // A clock set back never makes the held payload younger than its issue time.
  now = iat - 100000;
  EXPECT_FALSE(state.UpdateInfo().stale);
}

TEST_F(RemoteStateTest, CachedStateIsAdoptedAtStartOnlyWhenItVerifies) {
  std::string env = chain.envelope(configPayload(now - 50, "9"));
  ASSERT_TRUE(files->updateConfigState([&](ConfigState& s) {
    s.config = env;
    s.fetchedAt = 77;
  }));
  {
    RemoteState state(deps());
    state.loadCachedState();
    EXPECT_TRUE(state.UpdateInfo().loaded);
    EXPECT_EQ(state.UpdateInfo().config.latest, "9");
    EXPECT_EQ(state.newestIssuedAt(), now - 50);
  }
  for (const std::string& content : {std::string(""), std::string("{\"config\":\"garbage\"}")}) {
    testing::writeText(files->configStatePath(), content);
    RemoteState state(deps());
    state.loadCachedState();
    EXPECT_FALSE(state.UpdateInfo().loaded) << content;
  }
}

// A service that holds each configuration request until released.
class SlowRemoteStateTest : public RemoteFixture {
 protected:
  fakes::HttpAnswer handle(const fakes::HttpRequestIn& r) override {
    if (r.path == std::string(kConfigPath)) {
      std::unique_lock lk(gateMu);
      ++arrived;
      gateCv.notify_all();
      gateCv.wait(lk, [&] { return released > 0; });
      --released;
    }
    return RemoteFixture::handle(r);
  }
  void waitArrived(int n) {
    std::unique_lock lk(gateMu);
    gateCv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived >= n; });
  }
  void release(int n) {
    std::lock_guard lk(gateMu);
    released += n;
    gateCv.notify_all();
  }
  void TearDown() override {
    release(100);
    RemoteFixture::TearDown();
  }
  std::mutex gateMu;
  std::condition_variable gateCv;
  int arrived = 0, released = 0;
};

TEST_F(SlowRemoteStateTest, TwoConcurrentRefreshesMakeOneRequest) {
  serveConfig(chain.envelope(configPayload(now)));
  RemoteState state(deps());
  auto a = std::async(std::launch::async, [&] { return state.RefreshNow(); });
  waitArrived(1);
  auto b = std::async(std::launch::async, [&] { return state.RefreshNow(); });
  // b is waiting on the same call; give it a moment to join before the reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release(1);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(server->requests(), 1);
}

TEST_F(SlowRemoteStateTest, ForcedRequestDuringBackgroundRefreshRunsItsOwn) {
  serveConfig(chain.envelope(configPayload(now)));
  RemoteState state(deps());
  auto background = std::async(std::launch::async, [&] { return state.requestRefresh(false); });
  waitArrived(1);
  auto forced = std::async(std::launch::async, [&] { return state.RefreshNow(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release(1);
  waitArrived(2);
  release(1);
  EXPECT_TRUE(background.get());
  EXPECT_TRUE(forced.get());
  EXPECT_EQ(server->requests(), 2);
}

TEST_F(SlowRemoteStateTest, PlainRequestDuringAForcedOneSharesIt) {
  serveConfig(chain.envelope(configPayload(now)));
  RemoteState state(deps());
  auto forced = std::async(std::launch::async, [&] { return state.RefreshNow(); });
  waitArrived(1);
  auto plain = std::async(std::launch::async, [&] { return state.requestRefresh(false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release(1);
  EXPECT_TRUE(forced.get());
  EXPECT_TRUE(plain.get());
  EXPECT_EQ(server->requests(), 1);
}

TEST_F(SlowRemoteStateTest, WaiterGivesUpButTheRefreshStillStores) {
  serveConfig(chain.envelope(configPayload(now)));
  auto d = deps();
  d.waitLimit = std::chrono::milliseconds(100);
  RemoteState state(d);
  auto runner = std::async(std::launch::async, [&] { return state.RefreshNow(); });
  waitArrived(1);
  EXPECT_FALSE(state.RefreshNow());  // waits 100 ms, then gives up
  release(1);
  EXPECT_TRUE(runner.get());
  EXPECT_TRUE(state.UpdateInfo().loaded);
}

TEST_F(RemoteStateTest, FirstRefreshSignalClosesWhateverTheResult) {
  RemoteState state(deps());  // the service has no configuration: the refresh fails
  EXPECT_FALSE(state.waitFirstRefresh(std::chrono::milliseconds(1)));
  state.StartBackgroundRefresh("20261106");
  EXPECT_TRUE(state.waitFirstRefresh(std::chrono::seconds(20)));
  state.joinBackground();
  EXPECT_FALSE(state.UpdateInfo().loaded);
}

}  // namespace
}  // namespace tovrax::app
