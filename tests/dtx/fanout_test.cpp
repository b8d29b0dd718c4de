// The clients' tests cover delivery, drop-oldest and close-on-cancel through each client; this
// covers what no client reaches: a subscription whose owner is gone before its context ends.
#include "dtx/fanout.h"

#include <gtest/gtest.h>

namespace tovrax::dtx {
namespace {

struct Owner {
  std::mutex lock;
  SubscriberList<int> subs;
};

TEST(FanOutTest, QueueOutlivingItsOwnerClosesWhenContextEnds) {
  auto owner = std::make_shared<Owner>();
  auto ctx = Context::background().withCancel();
  auto s = subscribe(ctx, 2, owner, &Owner::lock, &Owner::subs);
  ASSERT_EQ(owner->subs.size(), 1u);
  {
    std::lock_guard l(owner->lock);
    publishNewest(owner->subs, 1);
  }
  owner.reset();  // the list held a reference too; the hook holds none
  EXPECT_FALSE(s.queue->closed());
  ctx.cancel();
  EXPECT_TRUE(s.queue->closed());
  EXPECT_EQ(s.queue->tryRecv(), 1);  // what was put in before is still read
}

}  // namespace
}  // namespace tovrax::dtx
