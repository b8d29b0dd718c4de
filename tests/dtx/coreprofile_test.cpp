/*
 * Drives the core profile session client against the simulated device and checks what it sends and
 * how it spreads received messages over its readers. The fixture installs the simulated services
 * before openSession connects, and it keeps the connection and session so that the returned
 * reference stays valid for the whole test. Configuration is checked from the device side, through
 * the calls the peer recorded. The last test needs no device and feeds the dispatcher by hand.
 */
#include "dtx/coreprofile.h"

#include <gtest/gtest.h>

#include "dtx/dtx_fixture.h"
#include "fakes/dtx/sim_services.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
const std::string kCore(p::kServiceCoreProfile);

class CoreProfileTest : public DtxFixture {
 protected:
  void SetUp() override {
    DtxFixture::SetUp();
    fakes::addSimulatedServices(*device);
  }
  CoreProfileSession& openSession() {
    connect();
    devTools = std::make_unique<DevToolsConnection>(conn);
    auto r = openCoreProfileSession(*devTools);
    EXPECT_TRUE(r) << r.error().text();
    session = std::move(*r);
    return *session;
  }
  // The trigger dictionary of the n-th configuration sent.
  plist::ArchiveDict trigger(size_t n) {
    // Polls every 2 ms for about a second at most, so a configuration the peer records slightly
    // after Configure returns is still found.
    std::vector<DtxMessage> got;
    for (int tries = 0; tries < 500 && got.size() <= n; ++tries) {
      got = peer->calls(std::string(p::kSelCoreProfileConfig));
      if (got.size() <= n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(got.size(), n);
    if (got.size() <= n) return {};
    auto cfg = unarchivedArg(got[n], 0);
    EXPECT_EQ(cfg.asDict()->at("rp").asInt(), 10);
    EXPECT_EQ(cfg.asDict()->at("ur").asInt(), 500);
    return *(*cfg.asDict()->at("tc").asList())[0].asDict();
  }
  std::unique_ptr<DevToolsConnection> devTools;
  CoreProfileSessionPtr session;
};

std::vector<uint64_t> codesOf(const plist::ArchiveDict& t) {
  std::vector<uint64_t> out;
  for (const auto& v : *t.at("kdf2").asList()) out.push_back(v.asUint().value_or(0));
  return out;
}

TEST_F(CoreProfileTest, ConfigureCodesAndFreshUuids) {
  auto& s = openSession();
  ASSERT_TRUE(s.Configure());
  ASSERT_TRUE(s.Configure(std::vector<uint64_t>{1, 2}));
  auto a = trigger(0);
  auto b = trigger(1);
  EXPECT_EQ(codesOf(a), (std::vector<uint64_t>{0x25990000, 0x31B00000, 0x31800108}));
  EXPECT_EQ(codesOf(b), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(a.at("tk").asInt(), 3);
  const std::string& ua = *a.at("uuid").asString();
  EXPECT_EQ(ua.size(), 36u);
  // The UUID must be in lower case; 36 characters are 32 hex digits and four hyphens.
  EXPECT_EQ(ua.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(ua[8], '-');
  EXPECT_NE(ua, *b.at("uuid").asString());
}

TEST_F(CoreProfileTest, StartStreamsToReaders) {
  auto& s = openSession();
  // The reader subscribes before Start so that a queue is waiting when the first event arrives.
  auto q = s.Receive(Context::background());
  ASSERT_TRUE(s.Configure());
  ASSERT_TRUE(s.Start());
  for (int i = 0; i < 3; ++i) {
    auto ev = q->recv(Context::background().withTimeout(std::chrono::seconds(5)));
    ASSERT_TRUE(ev) << ev.error().text();
    ASSERT_EQ(ev->Payload->size(), 1u);
    // whole 64-byte trace records, a frame and another code each, and a torn tail
    size_t n = (*ev->Payload)[0].asBytes()->size();
    // A payload of 130 bytes, for example, is one pair of records plus the 2 bytes of the tail.
    EXPECT_GE(n, 128u);
    EXPECT_EQ(n % 128, 2u);
  }
  auto clear = peer->calls(std::string(p::kSelCoreProfileClear));
  EXPECT_EQ(clear.size(), 1u);
}

TEST_F(CoreProfileTest, StartStopsAtFirstFailure) {
  auto& s = openSession();
  (void)conn->Close();
  EXPECT_FALSE(s.Start());
  EXPECT_TRUE(peer->calls(std::string(p::kSelStart)).empty());
}

TEST(CoreProfileDispatcherTest, KeepsNewestInOrderAndClosesOnCancel) {
  CoreProfileSession s;
  auto ctxA = Context::background().withCancel();
  auto a = s.Receive(ctxA);
  auto b = s.Receive(Context::background());
  // Of 40 messages the oldest 8 are dropped, so the queue holds 32 values, 8 to 39, in order.
  for (int64_t i = 0; i < 40; ++i) {
    DtxMessage m;
    m.payload = {DtxValue(i)};
    s.dispatcher->Dispatch(std::move(m));
  }
  s.dispatcher->Dispatch(DtxMessage{});  // no payload: reaches no queue
  ASSERT_EQ(a->size(), kCoreProfileQueue);
  for (int64_t want = 8; want < 40; ++want) EXPECT_EQ((*a->tryRecv()->Payload)[0].asInt(), want);
  ctxA.cancel();
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(b->closed());
  // Cancelling also takes the queue off the subscriber list; the entry left is the one for b.
  EXPECT_EQ(s.dispatcher->subscribers.size(), 1u);
}

}  // namespace
}  // namespace tovrax::dtx
