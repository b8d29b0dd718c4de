/*
 * Checks that an exception leaving a worker or a guarded call ends as one error record with the
 * worker's name, the message and a stack. A capture stands in for the log sink in each test and
 * must exist before the work starts. Joined and guarded work can be checked at once, but the
 * detached worker needs a signal and then a poll.
 */
#include "base/spawn.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"

// Outside the anonymous namespace so that its name is in the exported symbols.
[[gnu::noinline]] void throwFromDeepInside() { throw std::runtime_error("lost the pair record"); }

namespace tovrax {
namespace {

using namespace std::chrono_literals;

TEST(Spawn, WorkerExceptionIsLoggedWithNameMessageAndStack) {
  log::ScopedCapture cap;
  {
    // The inner scope destroys the Worker before the records are read; the test relies on that
    // waiting for the thread.
    Worker w = spawnJoinable("pair-watcher", [] { throwFromDeepInside(); });
  }
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::error);
  std::map<std::string, std::string> attrs;
  for (auto& a : recs[0].attrs) attrs[a.key] = a.value;
  ASSERT_EQ(recs[0].attrs.size(), 3u);
  EXPECT_EQ(recs[0].attrs[0].key, "name");
  EXPECT_EQ(recs[0].attrs[1].key, "panic");
  EXPECT_EQ(recs[0].attrs[2].key, "stack");
  EXPECT_EQ(attrs["name"], "pair-watcher");
  EXPECT_EQ(attrs["panic"], "lost the pair record");
  // Searching for the function's name proves the stack was taken where the throw happened, since
  // by the time of the catch those frames are gone.
  EXPECT_NE(attrs["stack"].find("throwFromDeepInside"), std::string::npos)
      << "the stack is the throw site's, not the launcher's:\n"
      << attrs["stack"];
}

TEST(Spawn, DetachedWorkerRunsAndNonStandardThrowIsCaught) {
  log::ScopedCapture cap;
  Context done = Context::background().withCancel();
  spawn("thrower", [done] {
    // Cancels during unwinding, so the test learns that the throw is under way even though the
    // thread is detached.
    struct Guard {
      Context c;
      ~Guard() { c.cancel(); }
    } g{done};
    throw 42;
  });
  ASSERT_TRUE(done.waitFor(10s));
  // The log record is written after unwinding reached the launcher.
  for (int i = 0; i < 1000 && cap.sink().records().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cap.sink().contains("exception of type int"));
  EXPECT_TRUE(cap.sink().contains("thrower"));
}

// The first exception is caught right here and must leave no trace in the record of the second,
// whose own throw never passes through throwFromDeepInside.
TEST(Spawn, StackOfAnEarlierCaughtExceptionIsNotReused) {
  try {
    throwFromDeepInside();
  } catch (...) {
  }
  log::ScopedCapture cap;
  runGuarded("rethrower", [] { std::rethrow_exception(std::make_exception_ptr(std::runtime_error("again"))); });
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  // Index 2 is the stack, by the attribute order name, panic, stack.
  EXPECT_EQ(recs[0].attrs[2].value.find("throwFromDeepInside"), std::string::npos) << recs[0].attrs[2].value;
}

TEST(Spawn, RunGuardedReportsOutcome) {
  log::ScopedCapture cap;
  EXPECT_TRUE(runGuarded("fine", [] {}));
  EXPECT_FALSE(runGuarded("bad", [] { throw std::logic_error("broken invariant"); }));
  EXPECT_TRUE(cap.sink().contains("broken invariant"));
}

}  // namespace
}  // namespace tovrax
