/*
 * Checks how cancellation and deadlines travel from a context to its children, how long cancel
 * hooks stay registered, and how clocks run sleeps and timers. With FakeClock time moves only
 * through advance(), so those cases need no real waiting; a few others use the system clock with
 * short times. A thread that sleeps on the fake clock must be registered before time is advanced,
 * which waitForPending() makes certain.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::background();
  // Has no effect on the background context; otherwise one stray call would end the contexts made
  // from it.
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelReachesChildrenButNotParent) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withCancel();
  child.cancel();
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().error().is(errCanceled));
  EXPECT_EQ(grandchild.err().error().text(), "context canceled");

  parent.cancel();
  Context late = parent.withTimeout(1h);
  EXPECT_TRUE(late.done()) << "a child of a cancelled context starts cancelled";
}

TEST(Context, DeadlineFiresOnFakeClockAndPassesToChildren) {
  FakeClock clock;
  Context ctx = Context::background().withTimeout(5s, clock);
  Context child = ctx.withCancel();
  Context longer = ctx.withTimeout(1h, clock);
  EXPECT_EQ(longer.deadline(), ctx.deadline()) << "a child never outlives its parent's deadline";
  clock.advance(4s);
  EXPECT_FALSE(ctx.done());
  // 4 s + 1 s reaches the 5 s deadline exactly, and reaching it is enough. The children then
  // report the deadline error too, not a cancellation.
  clock.advance(1s);
  ASSERT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().error().is(errDeadlineExceeded));
  EXPECT_EQ(ctx.err().error().text(), "context deadline exceeded");
  EXPECT_TRUE(child.err().error().is(errDeadlineExceeded));
  EXPECT_TRUE(longer.err().error().is(errDeadlineExceeded));
}

TEST(Context, ZeroTimeoutIsDoneAtOnce) {
  FakeClock clock;
  EXPECT_TRUE(Context::background().withTimeout(0s, clock).done());
  EXPECT_TRUE(Context::background().withTimeout(-1s).err().error().is(errDeadlineExceeded));
}

TEST(Context, SystemClockDeadlineWakesWaiter) {
  Context ctx = Context::background().withTimeout(20ms);
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_TRUE(ctx.err().error().is(errDeadlineExceeded));
}

TEST(Context, HooksRunOnceAndUnregister) {
  Context ctx = Context::background().withCancel();
  int ran = 0, dropped = 0;
  CancelHook keep = ctx.onCancel([&] { ++ran; });
  {
    // The handle dies at the closing brace, which unregisters the hook before cancel() runs, so
    // dropped stays 0.
    CancelHook gone = ctx.onCancel([&] { ++dropped; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);

  int immediate = 0;
  CancelHook late = ctx.onCancel([&] { ++immediate; });
  EXPECT_EQ(immediate, 1) << "a hook on a finished context runs at once";
}

TEST(Context, DroppingHookWaitsForRunningHook) {
  Context ctx = Context::background().withCancel();
  std::atomic<bool> entered{false}, finished{false};
  auto hook = std::make_unique<CancelHook>(ctx.onCancel([&] {
    entered = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  }));
  std::thread t([&] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  // reset() has to block until the hook returns. If it came back early, a caller could free
  // captured state that the hook still uses.
  hook.reset();
  EXPECT_TRUE(finished) << "the handle outlived the hook's use of our state";
  t.join();
}

TEST(Clock, FakeSleepWakesOnAdvanceAndOnCancel) {
  FakeClock clock;
  Context ctx = Context::background().withCancel();
  Status slept;
  std::thread t([&] { slept = clock.sleep(ctx, 10s); });
  // If time moved before the sleeper was registered, the sleep would start late and wait for
  // another 10 s that never come.
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(10s);
  t.join();
  EXPECT_TRUE(slept.has_value());

  std::thread t2([&] { slept = clock.sleep(ctx, 10s); });
  ASSERT_TRUE(clock.waitForPending(1));
  ctx.cancel();
  t2.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().is(errCanceled));
}

TEST(Clock, TimersFireInOrderAndCancelledOnesDoNot) {
  FakeClock clock;
  std::vector<int> order;
  Timer a = clock.at(clock.now() + 3s, [&] { order.push_back(3); });
  Timer b = clock.at(clock.now() + 1s, [&] { order.push_back(1); });
  Timer c = clock.at(clock.now() + 2s, [&] { order.push_back(2); });
  c.cancel();
  TimePoint start = clock.now();
  clock.advance(5s);
  // The timers were added for 3, 1 and 2 seconds; due time decides the order, and the cancelled
  // one is skipped. A single advance fires both others.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.now() - start, 5s);
}

TEST(Clock, SystemTimerRuns) {
  std::atomic<bool> fired{false};
  Timer t = systemClock().at(systemClock().now() + 1ms, [&] { fired = true; });
  // Polls for roughly 2 s, so a slow machine passes and a lost timer fails instead of hanging.
  for (int i = 0; i < 2000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace tovrax

namespace tovrax {
namespace {

TEST(CancelOnExit, CancelsWhenTheScopeEnds) {
  Context parent = Context::background().withCancel();
  Context ctx = parent.withTimeout(std::chrono::hours(1));
  {
    // The guard cancels ctx in its destructor, long before the one-hour timeout, so err() is a
    // cancellation and not a deadline.
    CancelOnExit guard{ctx};
    EXPECT_FALSE(ctx.done());
  }
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().error().is(errCanceled));
  EXPECT_FALSE(parent.done());  // only the guarded context and its children
}

}  // namespace
}  // namespace tovrax
