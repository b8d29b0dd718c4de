// The notification proxy: the messages it writes, Close once, and the background reader.
#include <gtest/gtest.h>

#include "base/context.h"
#include "device/framing.h"
#include "device/manager.h"
#include "fakes/device/device_rig.h"
#include "fakes/device/scripted_peer.h"
#include "fakes/services/sim_services.h"
#include "services/notification.h"

namespace tovrax {
namespace {

using fakes::ScriptedPeer;
using fakes::Step;
using plist::Value;
using plist::ValuePtr;

bool waitUntil(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(NotificationProxy, PostAndCloseMessages) {
  auto [cl, pe] = socketPair().value();
  ScriptedPeer peer(std::move(pe),
                    {Step::expect(Value::dict({{"Command", "PostNotification"}, {"Name", "com.x.a"}})),
                     Step::expect(Value::dict({{"Command", "PostNotification"}}),
                                  [](const ValuePtr& r) { return !r->has("Name"); }),
                     Step::expect(Value::dict({{"Command", "Shutdown"}}), [](const ValuePtr& r) { return r->size() == 1; }),
                     Step::readToEnd()});
  NotificationProxy proxy(std::move(cl));
  ASSERT_TRUE(proxy.Post("com.x.a"));
  ASSERT_TRUE(proxy.Post(""));
  EXPECT_TRUE(proxy.Close());
  EXPECT_TRUE(proxy.Close());  // a second close writes nothing
  EXPECT_TRUE(peer.finish()) << peer.failure();
  EXPECT_EQ(peer.received().size(), 3u);
}

TEST(NotificationProxy, ReaderConsumesRelaysIgnoresOthersAndStopsOnDeath) {
  auto [cl, pe] = socketPair().value();
  ScriptedPeer peer(std::move(pe), {Step::send(Value::dict({{"Command", "RelayNotification"}, {"Name", "n1"}})),
                                    Step::send(Value::dict({{"Command", "SomethingElse"}})),
                                    Step::send(Value::dict({{"Command", "RelayNotification"}, {"Name", "n2"}})),
                                    Step::send(Value::dict({{"Command", "ProxyDeath"}})),
                                    Step::expect(Value::dict({{"Command", "PostNotification"}, {"Name", "late"}})),
                                    Step::readToEnd()});
  NotificationProxy proxy(std::move(cl));
  proxy.waitReader();
  EXPECT_FALSE(proxy.readerRunning());
  EXPECT_EQ(proxy.relayedCount(), 2);
  EXPECT_TRUE(proxy.Post("late"));  // still writes after the reader ended
  (void)proxy.Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(NotificationProxy, EndOfStreamOrGarbageEndsTheReaderQuietly) {
  for (bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "garbage" : "end of stream");
    auto [cl, pe] = socketPair().value();
    std::vector<Step> steps;
    if (garbage) steps.push_back(Step::sendRaw({0, 0, 0, 2, '{', '{'}));
    steps.push_back(Step::hangUp());
    ScriptedPeer peer(std::move(pe), steps);
    NotificationProxy proxy(std::move(cl));
    proxy.waitReader();
    EXPECT_FALSE(proxy.readerRunning());
    EXPECT_TRUE(peer.finish());
  }
}

TEST(NotificationProxy, SimulatedDeviceRecordsPosts) {
  auto rig = fakes::DeviceRig::start().value();
  auto state = fakes::addDeviceServices(*rig->device);
  auto proxy = newNotificationProxy(Context::background(), rig->handle).value();
  ASSERT_TRUE(proxy->Post(notifyproxy::kSyncWillStart));
  ASSERT_TRUE(proxy->Post(notifyproxy::kSyncDidFinish));
  EXPECT_TRUE(proxy->Close());
  proxy->waitReader();
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(state->mu);
    return state->posted.size() == 2;
  }));
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->posted[0], notifyproxy::kSyncWillStart);
}

}  // namespace
}  // namespace tovrax
