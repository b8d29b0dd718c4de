// The crash-report mover: the confirmation bytes and the read deadline.
#include <gtest/gtest.h>

#include "base/context.h"
#include "device/manager.h"
#include "fakes/device/device_rig.h"
#include "fakes/services/sim_services.h"
#include "services/crash_mover.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;

TEST(CrashMover, Replies) {
  struct Case {
    const char* name;
    std::string sent;
    bool hangUp;
    bool ok;
    const char* errorText;
  };
  std::vector<Case> cases = {
      {"ping", "ping", true, true, nullptr},
      {"pong", "pong", true, false, "\"pong\""},
      {"short", "pi", true, false, "unexpected EOF"},
      {"nothing", "", true, false, "EOF"},
      {"silence", "", false, false, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cl, pe] = socketPair().value();
    ASSERT_TRUE(pe->write(asBytes(c.sent)));
    if (c.hangUp) (void)pe->close();
    auto st = awaitCrashReportMove(Context::background(), *cl, {.wait = 50ms});
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_NE(st.error().text().find(c.errorText), std::string::npos) << st.error().text();
    }
  }
}

TEST(CrashMover, TheContextDeadlineBoundsTheWait) {
  auto [cl, pe] = socketPair().value();
  // A wait of an hour would hang the test; the caller's 30 ms deadline wins.
  auto start = std::chrono::steady_clock::now();
  auto st = awaitCrashReportMove(Context::background().withTimeout(30ms), *cl, {.wait = std::chrono::hours(1)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errTimeout)) << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(CrashMover, SimulatedDeviceConfirms) {
  auto rig = fakes::DeviceRig::start().value();
  fakes::addDeviceServices(*rig->device);
  EXPECT_TRUE(triggerCrashReportMove(Context::background().withTimeout(10s), rig->handle));
  auto none = triggerCrashReportMove(Context::background(), DeviceHandle{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errNoServiceDialer));
}

}  // namespace
}  // namespace tovrax
