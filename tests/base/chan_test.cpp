/*
 * Exercises the bounded channel within one thread and between two, then the WaitGroup and Once
 * helpers. Channel calls that need waking run in a second thread while the test thread cancels,
 * closes or sends. What that thread stores in captured locals is read only after it was joined.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sync.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;

TEST(Chan, ReceiveDrainsThenReportsClosed) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.trySend(2));
  ch.close();
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_TRUE(ch.send(3).error().is(errChanClosed));
  EXPECT_EQ(ch.recv().value(), 1);
  EXPECT_EQ(ch.recv().value(), 2);
  EXPECT_TRUE(ch.recv().error().is(errChanClosed));
}

TEST(Chan, TrySendRefusesWhenFull) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.trySend(2));
  EXPECT_EQ(ch.tryRecv(), 1);
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
}

TEST(Chan, BlockedCallsWakeOnCancelAndClose) {
  Chan<int> ch(1);
  Context ctx = Context::background().withCancel();
  Result<int> got = 0;
  std::thread r([&] { got = ch.recv(ctx); });
  // The pause gives the receiver time to block on the empty channel, so that cancel() has a
  // waiting call to wake.
  std::this_thread::sleep_for(5ms);
  ctx.cancel();
  r.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errCanceled));

  ASSERT_TRUE(ch.trySend(1));
  Status sent;
  // Capacity 1 is used up, so send(2) has to wait until close() ends it with an error.
  std::thread s([&] { sent = ch.send(2); });
  std::this_thread::sleep_for(5ms);
  ch.close();
  s.join();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(errChanClosed));
}

TEST(Chan, MovesEveryValueBetweenThreads) {
  Chan<std::unique_ptr<int>> ch(2);
  WaitGroup wg;
  wg.add(1);
  long sum = 0;
  std::thread consumer([&] {
    while (auto v = ch.recv()) sum += **v;
    wg.done();
  });
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(ch.send(std::make_unique<int>(i)));
  // close() lets the consumer drain what is queued and then ends its loop; without it wg.wait()
  // would hang.
  ch.close();
  wg.wait();
  consumer.join();
  EXPECT_EQ(sum, 500500);
}

TEST(WaitGroup, WaitWithContextGivesUp) {
  WaitGroup wg;
  wg.add(1);
  Context ctx = Context::background().withTimeout(10ms);
  Status st = wg.wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errDeadlineExceeded));
  wg.done();
  EXPECT_TRUE(wg.wait(Context::background()));
}

TEST(Once, RunsOnceAndRetriesAfterThrow) {
  Once once;
  int runs = 0;
  EXPECT_THROW(once.call([&] {
    ++runs;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // The throwing call does not count as done, so exactly one of the four racing threads runs the
  // function and runs goes from 1 to 2.
  EXPECT_FALSE(once.done());
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { once.call([&] { ++runs; }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(once.done());
}

}  // namespace
}  // namespace tovrax
