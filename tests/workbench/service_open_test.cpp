// The service-opening ladder (direct, cached tunnel, fresh tunnel) and the tunnel cache.
#include <gtest/gtest.h>

#include <atomic>

#include "workbench/service_open.h"

namespace tovrax::workbench {
namespace {

// Derives from both interfaces so that a tunnel handed out as a DeviceTunnel can also be closed,
// and the close counted.
class FakeTunnel : public DeviceTunnel, public ClosableTunnel {
 public:
  explicit FakeTunnel(int n) : number(n) {}
  Result<ServiceConnPtr> dialService(const Context&, std::string_view) override { return fail("not used"); }
  std::optional<std::map<std::string, uint16_t>> services() const override { return std::nullopt; }
  Status Close() override {
    ++closes;
    return ok();
  }
  int number;
  // A count rather than a flag, so a tunnel closed twice shows up as 2.
  std::atomic<int> closes{0};
};

// What the opener installed in SetUp did. Holding the tunnels here keeps them alive after the
// cache has let go of them, so their close counts can still be read.
struct Ladder {
  int tunnelsOpened = 0;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels;
  bool tunnelFails = false;
};

class OpenLadder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tunnel cache outlives a test. A tunnel left under "U" would be found by the ladder and
    // change the number of tunnels opened.
    tunnelCacheDrop("U");
    // The opener captures this fixture, so TearDown has to take it out again before the fixture is
    // destroyed. A failing opener returns before the count goes up, so tunnelsOpened counts
    // successes.
    setTunnelOpener([this](const Context&, const DeviceHandle&) -> Result<std::shared_ptr<DeviceTunnel>> {
      if (ladder_.tunnelFails) return fail("tunnel handshake failed");
      auto t = std::make_shared<FakeTunnel>(++ladder_.tunnelsOpened);
      ladder_.tunnels.push_back(t);
      return std::shared_ptr<DeviceTunnel>(t);
    });
    handle_.UDID = "U";
  }
  void TearDown() override {
    tunnelCacheDrop("U");
    setTunnelOpener(nullptr);
  }
  Ladder ladder_;
  DeviceHandle handle_;
};

// Row three traced: call 1 goes direct and is refused, call 2 goes through tunnel 1 and is
// refused, tunnel 1 is closed, and call 3 succeeds through tunnel 2, which stays open and cached.
// That gives closes {1, 0}. In the last row call 3 is refused as well, so tunnel 2 is closed too
// and nothing stays cached.
TEST_F(OpenLadder, CountsOfOpenersAndTunnels) {
  struct Case {
    const char* what;
    int succeedOn;  // opener call that succeeds; 0 = none
    int wantCalls, wantTunnels;
    bool wantOk, wantCached;
    std::vector<int> wantCloses;  // per opened tunnel
  } cases[] = {
      {"direct", 1, 1, 0, true, false, {}},
      {"through the first tunnel", 2, 2, 1, true, true, {0}},
      {"through a fresh tunnel", 3, 3, 2, true, true, {1, 0}},
      {"nothing works", 0, 3, 2, false, false, {1, 1}},
  };
  for (const auto& c : cases) {
    // The framework has run SetUp once for the whole test. Running it again for each row is
    // harmless, as it drops the cache entry and installs the opener anew.
    SetUp();
    int calls = 0;
    ServiceOpener<int> opener = [&](const Context&, const DeviceHandle&) -> Result<int> {
      ++calls;
      if (calls == c.succeedOn) return calls;
      return fail("service refused");
    };
    // A copy for each row, so that each starts from a handle without a tunnel.
    DeviceHandle h = handle_;
    auto r = openServiceWithTunnelRetry(Context(), h, "test", opener);
    EXPECT_EQ(bool(r), c.wantOk) << c.what;
    EXPECT_EQ(calls, c.wantCalls) << c.what;
    EXPECT_EQ(ladder_.tunnelsOpened, c.wantTunnels) << c.what;
    EXPECT_EQ(bool(tunnelCacheGet("U")), c.wantCached) << c.what;
    ASSERT_EQ(ladder_.tunnels.size(), c.wantCloses.size()) << c.what;
    for (size_t i = 0; i < c.wantCloses.size(); ++i) EXPECT_EQ(ladder_.tunnels[i]->closes, c.wantCloses[i]) << c.what;
    if (!c.wantOk) {
      EXPECT_EQ(r.error().text(), "service refused") << c.what;  // the last opener error, unchanged
    }
    // Has to follow the checks: dropping "U" closes the tunnel still cached and would raise its
    // count from the expected 0 to 1.
    TearDown();
    ladder_ = Ladder{};
  }
}

// Without a tunnel there is nothing to retry through, so the opener runs once. The error then has
// to say which service and device were meant, unlike the refusal above, which is passed on as it
// was.
TEST_F(OpenLadder, TunnelFailureNamesServiceAndDevice) {
  ladder_.tunnelFails = true;
  int calls = 0;
  ServiceOpener<int> opener = [&](const Context&, const DeviceHandle&) -> Result<int> {
    ++calls;
    return fail("service refused");
  };
  auto r = openServiceWithTunnelRetry(Context(), handle_, "syslog", opener);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(r.error().text().find("syslog"), std::string::npos);
  EXPECT_NE(r.error().text().find("U"), std::string::npos);
}

// The cache is empty here, so the handle itself is the one source of the first tunnel. The opener
// refuses twice and accepts the third call, which makes the ladder go on to a fresh tunnel.
TEST_F(OpenLadder, HandleWithTunnelRetriesThroughTheSameOneFirst) {
  auto own = std::make_shared<FakeTunnel>(100);
  handle_.Tunnel = own;
  std::vector<DeviceTunnel*> seen;
  ServiceOpener<int> opener = [&](const Context&, const DeviceHandle& h) -> Result<int> {
    seen.push_back(h.Tunnel.get());
    if (seen.size() == 3) return 3;
    return fail("refused");
  };
  auto r = openServiceWithTunnelRetry(Context(), handle_, "test", opener);
  ASSERT_TRUE(r);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], own.get());
  EXPECT_EQ(seen[1], own.get());  // ensureDeviceTunnel found the handle's own tunnel
  EXPECT_EQ(ladder_.tunnelsOpened, 1);
  EXPECT_EQ(seen[2], ladder_.tunnels[0].get());
}

TEST(TunnelCache, ReplacingClosesTheOldOneAndIgnoresEmptyPuts) {
  tunnelCacheDrop("R");
  auto a = std::make_shared<FakeTunnel>(1), b = std::make_shared<FakeTunnel>(2);
  tunnelCachePut("R", a);
  tunnelCachePut("R", a);  // the same tunnel again: nothing to close
  EXPECT_EQ(a->closes, 0);
  tunnelCachePut("R", b);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(tunnelCacheGet("R").get(), b.get());
  // An empty device id or a null tunnel must leave the cache as it was: b stays under "R" and is
  // not closed.
  tunnelCachePut("", std::make_shared<FakeTunnel>(3));
  tunnelCachePut("R", nullptr);
  EXPECT_EQ(tunnelCacheGet("R").get(), b.get());
  EXPECT_FALSE(tunnelCacheGet(""));
  tunnelCacheDrop("R");
  EXPECT_EQ(b->closes, 1);
  EXPECT_FALSE(tunnelCacheGet("R"));
}

TEST(DefaultTimeout, KeepsAnExistingDeadline) {
  Context five = Context().withTimeout(std::chrono::seconds(5));
  Context kept = withDefaultTimeout(five);
  EXPECT_EQ(kept.deadline(), five.deadline());
  Context fresh = withDefaultTimeout(Context());
  ASSERT_TRUE(fresh.deadline());
  auto left = *fresh.deadline() - std::chrono::steady_clock::now();
  // The upper bound holds because the clock is read after the deadline was set. The lower one
  // leaves five seconds for a slow machine.
  EXPECT_GT(left, std::chrono::seconds(25));
  EXPECT_LE(left, std::chrono::seconds(30));
  five.cancel();
  fresh.cancel();
}

}  // namespace
}  // namespace tovrax::workbench
