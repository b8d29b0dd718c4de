#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/log.h"
#include "dtx_fixture.h"
#include "plist/archived_classes.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
using fakes::DtxPeerCall;
using fakes::DtxPeerMessage;

bool isCall(const DtxMessage& m, std::string_view sel) { return selectorOf(m) == sel; }

TEST_F(DtxFixture, CapabilitiesAnnouncementGoesFirst) {
  connect();
  auto first = peer->waitFor([](const DtxMessage&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->channelCode, 0u);
  EXPECT_EQ(first->identifier, 5u);
  EXPECT_EQ(first->conversationIndex, 0u);
  EXPECT_EQ(first->messageType(), p::kTypeMethodInvocation);
  EXPECT_FALSE(first->expectsReply);
  EXPECT_EQ(selectorOf(*first), p::kSelNotifyCapabilities);
  auto caps = unarchivedArg(*first, 0);
  ASSERT_TRUE(caps.asDict());
  EXPECT_EQ(caps.asDict()->at(std::string(p::kCapBlockCompression)).asUint(), 2u);
  EXPECT_EQ(caps.asDict()->at(std::string(p::kCapConnection)).asUint(), 1u);
}

TEST_F(DtxFixture, DeviceAnnouncementIsAnsweredWithOurs) {
  device->onConnect([](fakes::FakeDtxConn& c) {
    DtxPeerMessage m;
    m.type = p::kTypeMethodInvocation;
    m.value = DtxValue(std::string(p::kSelNotifyCapabilities));
    (void)c.send(m);
  });
  connect();
  // Ours at construction used identifier 5, the answer the next one.
  EXPECT_TRUE(peer->waitFor([](const DtxMessage& m) { return isCall(m, p::kSelNotifyCapabilities) && m.identifier == 6; }));
}

TEST_F(DtxFixture, ChannelCodesCountUp) {
  device->addService("com.example.second");
  connect();
  auto a = open();
  auto b = open("com.example.second");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Code(), 1);
  EXPECT_EQ(b->Code(), 2);
  EXPECT_EQ(a->Name(), kTestService);
  EXPECT_EQ(conn->channel(1), a);
  auto requests = peer->calls(std::string(p::kSelRequestChannel));
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].channelCode, 0u);
    EXPECT_EQ(requests[i].identifier, 6u + i);
    EXPECT_TRUE(requests[i].expectsReply);
    EXPECT_EQ(*requests[i].auxiliary.values[0].get<uint32_t>(), 1u + i);
  }
  EXPECT_EQ(*unarchivedArg(requests[1], 1).asString(), "com.example.second");
}

TEST_F(DtxFixture, ChannelThatIsRefusedOrUnansweredIsAnError) {
  device->refuseService("com.example.refused", "no such thing");
  device->ignoreChannelRequests("com.example.silent");
  connect();
  auto refused = conn->RequestChannelIdentifier("com.example.refused", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errDtxChannelRefused)) << refused.error().text();
  EXPECT_NE(refused.error().text().find("no such thing"), std::string::npos);
  auto silent = conn->RequestChannelIdentifier("com.example.silent", nullptr);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(errDeadlineExceeded)) << silent.error().text();
  EXPECT_FALSE(conn->channel(1));
  EXPECT_FALSE(conn->channel(2));
  EXPECT_EQ(conn->GlobalChannel()->pendingWaiters(), 0u);
  // Codes are not reused.
  EXPECT_EQ(open()->Code(), 3);
}

TEST_F(DtxFixture, MethodCallSendsSelectorAndArchivedArguments) {
  device->onCall(kTestService, "add:to:", [](DtxPeerCall& c) {
    c.reply(DtxValue(*c.args[0].asInt() + *c.args[1].asInt()));
  });
  connect();
  auto ch = open();
  auto r = ch->MethodCall("add:to:", {DtxValue(int64_t{2}), DtxValue(int64_t{40})});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->payload.at(0).asInt(), 42);
  auto calls = peer->calls("add:to:");
  ASSERT_EQ(calls.size(), 1u);
  const DtxMessage& m = calls[0];
  EXPECT_EQ(m.identifier, 1u);
  EXPECT_EQ(m.conversationIndex, 0u);
  EXPECT_EQ(m.channelCode, 1u);
  EXPECT_TRUE(m.expectsReply);
  ASSERT_EQ(m.auxiliary.values.size(), 2u);
  EXPECT_EQ(unarchivedArg(m, 0).asInt(), 2);
  EXPECT_EQ(unarchivedArg(m, 1).asInt(), 40);
}

TEST_F(DtxFixture, ConcurrentCallsAnsweredOutOfOrderBothComplete) {
  HeldCall held;  // the first call, answered after the second
  device->onCall(kTestService, "first", held.handler());
  device->onCall(kTestService, "second", [&](DtxPeerCall& c) {
    c.reply(DtxValue(std::string("two")));
    held.wait().reply(DtxValue(std::string("one")));
  });
  DtxOptions o;
  o.callTimeout = std::chrono::seconds(5);
  connect(o);
  auto ch = open();
  auto one = std::async(std::launch::async, [&] { return ch->MethodCall("first"); });
  held.wait();
  auto two = ch->MethodCall("second");
  auto r1 = one.get();
  ASSERT_TRUE(r1) << r1.error().text();
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(*r1->payload.at(0).asString(), "one");
  EXPECT_EQ(*two->payload.at(0).asString(), "two");
  EXPECT_EQ(r1->identifier, 1u);
  EXPECT_EQ(two->identifier, 2u);
}

TEST_F(DtxFixture, TimeoutThenLateReplyIsAbsorbed) {
  HeldCall held;
  device->onCall(kTestService, "slow", held.handler());
  device->onCall(kTestService, "ping", [](DtxPeerCall& c) { c.reply(DtxValue(std::string("pong"))); });
  connect();
  auto rec = std::make_shared<RecordingDispatcher>();
  auto ch = open(kTestService, rec);
  auto r = ch->MethodCall("slow");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDeadlineExceeded)) << r.error().text();
  EXPECT_NE(r.error().text().find("channel 1"), std::string::npos);
  EXPECT_EQ(ch->pendingWaiters(), 0u);
  ASSERT_TRUE(held.wait().reply(DtxValue(std::string("late"))));
  // The next call's answer arrives after the late one: by then the late one has been handled.
  auto pong = ch->MethodCall("ping");
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(*pong->payload.at(0).asString(), "pong");
  EXPECT_TRUE(rec->got().empty());
  EXPECT_FALSE(ch->Rejected().done());
}

TEST_F(DtxFixture, CallerDeadlineIsKept) {
  device->onCall(kTestService, "slow", [](DtxPeerCall&) {});
  DtxOptions o;
  o.callTimeout = std::chrono::seconds(30);
  connect(o);
  auto ch = open();
  auto r = ch->MethodCallWithContext(Context().withTimeout(std::chrono::milliseconds(50)), "slow");
  EXPECT_TRUE(r.error().is(errDeadlineExceeded));
  Context cancelled = Context().withCancel();
  cancelled.cancel();
  EXPECT_TRUE(ch->MethodCallWithContext(cancelled, "slow").error().is(errCanceled));
}

TEST_F(DtxFixture, ErrorReplyCarriesTheReply) {
  device->onCall(kTestService, "broken", [](DtxPeerCall& c) { c.replyError("it broke"); });
  device->onCall(kTestService, "bare", [](DtxPeerCall& c) { c.send(c.replyTemplate(p::kTypeError)); });
  connect();
  auto ch = open();
  auto r = ch->MethodCall("broken");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDtxCallFailed));
  EXPECT_NE(r.error().text().find("broken"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("it broke"), std::string::npos) << r.error().text();
  const DtxMessage* reply = r.error().as<DtxMessage>();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->HasError());
  auto bare = ch->MethodCall("bare");
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().text().find("no details"), std::string::npos) << bare.error().text();
  // An unknown selector is answered with an error too.
  EXPECT_TRUE(ch->MethodCall("nothing").error().is(errDtxCallFailed));
}

TEST_F(DtxFixture, RepliesAndObjectsWithTheSameNumbers) {
  HeldCall wait;
  device->onCall(kTestService, "wait", wait.handler());
  DtxOptions o;
  o.callTimeout = std::chrono::seconds(5);
  connect(o);
  auto rec = std::make_shared<RecordingDispatcher>();
  auto ch = open(kTestService, rec);
  auto call = std::async(std::launch::async, [&] { return ch->MethodCall("wait"); });
  DtxPeerCall held = wait.wait();
  // Type 1 with the call's numbers goes to the dispatcher; type 3 completes the call.
  DtxPeerMessage object = held.replyTemplate(p::kTypeObject);
  object.value = DtxValue(std::string("object"));
  ASSERT_TRUE(held.send(object));
  ASSERT_TRUE(rec->waitFor(1));
  ASSERT_TRUE(held.reply(DtxValue(std::string("reply"))));
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r->payload.at(0).asString(), "reply");
  EXPECT_EQ(*rec->got()[0].payload.at(0).asString(), "object");
}

TEST_F(DtxFixture, ThreeFragmentsDeliverOnce) {
  device->onCall(kTestService, "big", [](DtxPeerCall& c) {
    DtxPeerMessage r = c.replyTemplate();
    r.value = DtxValue(std::string(3000, 'x'));
    r.fragments = 3;
    c.send(r);
  });
  connect();
  auto rec = std::make_shared<RecordingDispatcher>();
  auto ch = open(kTestService, rec);
  auto r = ch->MethodCall("big");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->payload.at(0).asString()->size(), 3000u);

  DtxPeerMessage push;
  push.channelCode = 1;
  push.identifier = 50;
  push.expectsReply = true;
  push.value = DtxValue(std::string("streamed sample"));
  push.fragments = 3;
  ASSERT_TRUE(peer->send(push));
  ASSERT_TRUE(rec->waitFor(1));
  // The first fragment is acknowledged; nothing else arrives for that message.
  EXPECT_TRUE(peer->waitFor([](const DtxMessage& m) { return m.messageType() == 0 && m.identifier == 50; }));
  EXPECT_EQ(ch->MethodCall("nothing").error().is(errDtxCallFailed), true);
  auto got = rec->got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].payload.at(0).asString(), "streamed sample");
  EXPECT_EQ(ch->pendingAssemblers(), 0u);
}

TEST_F(DtxFixture, FragmentsThatNeverCompleteAreDropped) {
  FakeClock clock;
  DtxOptions o = shortOptions();
  o.clock = &clock;
  o.assemblerTimeout = std::chrono::seconds(30);
  o.maxAssemblers = 2;
  device->onCall(kTestService, "ping", [](DtxPeerCall& c) { c.reply(DtxValue(std::string("pong"))); });
  connect(o);
  auto rec = std::make_shared<RecordingDispatcher>();
  auto ch = conn->RequestChannelIdentifier(kTestService, rec);
  ASSERT_TRUE(ch);
  auto firstOnly = [&](uint32_t id) {
    ByteWriter w;
    w.le32(p::kMagicLE).le32(32).le16(0).le16(3).le32(1000).le32(id).le32(0).le32(1).le32(0);
    ASSERT_TRUE(peer->sendRaw(w.data()));
  };
  auto later = [&](uint32_t id, uint16_t index, size_t n) {
    ByteWriter w;
    w.le32(p::kMagicLE).le32(32).le16(index).le16(3).le32(static_cast<uint32_t>(n)).le32(id).le32(0).le32(1).le32(0);
    w.zeros(n);
    ASSERT_TRUE(peer->sendRaw(w.data()));
  };
  // A fragment whose first fragment never came, a stale first fragment, and too many at once.
  later(70, 1, 10);
  firstOnly(71);
  later(71, 1, 10);
  auto waitAssemblers = [&](size_t n) {
    for (int i = 0; i < 500 && (*ch)->pendingAssemblers() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return (*ch)->pendingAssemblers();
  };
  EXPECT_EQ(waitAssemblers(1), 1u);
  clock.advance(std::chrono::seconds(31));
  firstOnly(72);
  EXPECT_EQ(waitAssemblers(1), 1u);  // 71 expired
  firstOnly(73);
  firstOnly(74);
  EXPECT_EQ(waitAssemblers(2), 2u);  // 72 evicted
  // Fragments whose bodies do not add up to the announced length are dropped, not delivered.
  later(73, 1, 10);
  later(73, 2, 10);
  EXPECT_EQ(waitAssemblers(1), 1u);
  EXPECT_TRUE(rec->got().empty());
}

TEST_F(DtxFixture, CompressedMessageReachesDispatcherAsObject) {
  connect();
  auto rec = std::make_shared<RecordingDispatcher>();
  auto ch = open(kTestService, rec);
  plist::ArchiveList samples;
  for (int i = 0; i < 50; ++i) samples.push_back(DtxValue(std::string("sample value")));
  EXPECT_FALSE(peer->push("com.example.not.open", {.value = DtxValue(samples)}));
  ASSERT_TRUE(peer->push(kTestService, {.value = DtxValue(samples), .compress = true, .blockSize = 100}));
  ASSERT_TRUE(rec->waitFor(1));
  DtxMessage m = rec->got()[0];
  EXPECT_EQ(m.messageType(), p::kTypeObject);
  ASSERT_TRUE(m.payload.at(0).asList());
  EXPECT_EQ(m.payload[0].asList()->size(), 50u);
}

TEST_F(DtxFixture, ChannelNoticeFaultsItsChannel) {
  device->onCall(kTestService, "ping", [](DtxPeerCall& c) { c.reply(DtxValue(std::string("pong"))); });
  device->addService("com.example.b");
  device->addService("com.example.c");
  connect();
  auto a = open();
  auto b = open("com.example.b");
  auto c = open("com.example.c");
  ASSERT_TRUE(peer->notifyChannelCanceled(0));
  ASSERT_TRUE(peer->notifyChannelCanceled(1));
  ASSERT_TRUE(peer->notifyChannelCanceled(0xFFFFFFFD));  // -3
  ASSERT_TRUE(a->Fault().waitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(c->Fault().waitFor(std::chrono::seconds(5)));
  EXPECT_FALSE(b->Fault().done());
  EXPECT_TRUE(b->FaultErr());
  EXPECT_TRUE(a->FaultErr().error().is(errDtxChannelFault));
  size_t before = peer->calls("ping").size();
  EXPECT_TRUE(a->MethodCall("ping").error().is(errDtxChannelFault));
  EXPECT_TRUE(a->MethodCallAsync("ping").error().is(errDtxChannelFault));
  EXPECT_TRUE(b->MethodCall("nothing").error().is(errDtxCallFailed));
  EXPECT_EQ(peer->calls("ping").size(), before);
}

TEST_F(DtxFixture, ErrorAnsweringNoCallRejectsTheChannel) {
  device->onCall(kTestService, "ping", [](DtxPeerCall& c) { c.reply(DtxValue(std::string("pong"))); });
  connect();
  auto ch = open();
  for (const char* detail : {"first problem", "second problem"}) {
    DtxPeerMessage e;
    e.channelCode = 1;
    e.identifier = 99;
    e.conversationIndex = 2;
    e.type = p::kTypeError;
    e.rawPayload = fakes::archivedNsError("DTXMessage", 1, detail);
    ASSERT_TRUE(peer->send(e));
  }
  ASSERT_TRUE(ch->Rejected().waitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(ch->MethodCall("ping"));  // calls still go out
  EXPECT_TRUE(ch->RejectedErr().error().is(errDtxChannelRejected));
  EXPECT_NE(ch->RejectedErr().error().text().find("first problem"), std::string::npos);
}

TEST_F(DtxFixture, DeviceIdentifiersRaiseOurs) {
  device->onCall(kTestService, "ping", [](DtxPeerCall& c) { c.reply(DtxValue(std::string("pong"))); });
  connect();
  auto rec = std::make_shared<RecordingDispatcher>();
  auto ch = open(kTestService, rec);
  ASSERT_TRUE(ch->MethodCall("ping"));
  ASSERT_TRUE(ch->MethodCall("ping"));
  DtxPeerMessage m;
  m.channelCode = 1;
  m.identifier = 40;
  m.value = DtxValue(std::string("sample"));
  ASSERT_TRUE(peer->send(m));
  ASSERT_TRUE(rec->waitFor(1));
  ASSERT_TRUE(ch->MethodCall("ping"));
  EXPECT_EQ(peer->calls("ping").back().identifier, 41u);
}

TEST_F(DtxFixture, DeviceCallsGoToTheirReceiver) {
  connect();
  auto rec = std::make_shared<RecordingDispatcher>();
  auto ch = open(kTestService, rec);
  ch->RegisterMethodForRemote("outputReceived:");
  ASSERT_TRUE(peer->callHost(1, "outputReceived:", {DtxValue(std::string("hello"))}, true));
  ASSERT_TRUE(peer->callHost(1, "other:", {}, false));
  auto m = ch->ReceiveMethodCallWithContext(Context().withTimeout(std::chrono::seconds(5)), "outputReceived:");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*unarchivedArg(*m, 0).asString(), "hello");
  ASSERT_TRUE(rec->waitFor(1));
  EXPECT_EQ(selectorOf(rec->got()[0]), "other:");
  for (auto& r : peer->received()) EXPECT_NE(r.messageType(), p::kTypeAck) << "a receiver's call is not acknowledged";
  EXPECT_FALSE(ch->ReceiveMethodCall("unregistered:"));
}

TEST_F(DtxFixture, ReaderDoesNotWaitOnSlowConsumers) {
  device->onCall(kTestService, "ping", [](DtxPeerCall& c) { c.reply(DtxValue(std::string("pong"))); });
  DtxOptions o = shortOptions();
  o.callTimeout = std::chrono::seconds(5);
  o.deliveryQueue = 2;
  o.receiverQueue = 1;
  connect(o);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> seen{0};
  auto blocking = std::make_shared<DtxFuncDispatcher>([&, gate](DtxMessage) {
    seen++;
    gate.wait();
  });
  auto ch = open(kTestService, blocking);
  ch->RegisterMethodForRemote("never:");
  conn->SetMessageDispatcher(blocking);
  log::ScopedCapture cap;
  for (int i = 0; i < 8; ++i) {
    DtxPeerMessage m;
    m.channelCode = 1;
    m.value = DtxValue(std::string("sample"));
    ASSERT_TRUE(peer->send(m));
    ASSERT_TRUE(peer->callHost(1, "never:"));
    // Device channel requests beyond the queue's room are dropped.
    DtxPeerMessage req;
    req.type = p::kTypeMethodInvocation;
    req.value = DtxValue(std::string(p::kSelDeviceRequestChannel));
    req.aux.AddInt32(static_cast<uint32_t>(-1 - i));
    ASSERT_TRUE(req.aux.AddNsKeyedArchivedObject(DtxValue(std::string("com.example.device"))));
    ASSERT_TRUE(peer->send(req));
    DtxPeerMessage other;
    other.channelCode = 77;
    other.type = p::kTypeMethodInvocation;
    other.value = DtxValue(std::string("unrouted"));
    ASSERT_TRUE(peer->send(other));
  }
  auto r = ch->MethodCall("ping");
  ASSERT_TRUE(r) << r.error().text();
  // What did not fit was dropped, and said so.
  EXPECT_TRUE(cap.sink().contains("dtx: message dropped, its dispatcher is behind"));
  EXPECT_TRUE(cap.sink().contains("dtx: message dropped, the connection dispatcher is behind"));
  EXPECT_TRUE(cap.sink().contains("dtx: device call dropped, its receiver is behind"));
  EXPECT_TRUE(cap.sink().contains("dtx: channel request from the device dropped, queue full"));
  release.set_value();
  auto dev = conn->ForChannelRequest(Context().withTimeout(std::chrono::seconds(5)), nullptr);
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ((*dev)->Code(), -1);
  EXPECT_EQ((*dev)->Name(), "com.example.device");
}

TEST_F(DtxFixture, UnroutedMessagesReachTheConnectionDispatcher) {
  connect();
  auto rec = std::make_shared<RecordingDispatcher>();
  conn->SetMessageDispatcher(rec);
  conn->AddDefaultChannelReceiver(std::make_shared<RecordingDispatcher>());
  DtxPeerMessage error;
  error.channelCode = 9;
  error.type = p::kTypeError;
  error.expectsReply = true;
  error.identifier = 30;
  error.value = DtxValue(std::string("dropped"));
  ASSERT_TRUE(peer->send(error));
  DtxPeerMessage call = error;
  call.type = p::kTypeMethodInvocation;
  call.identifier = 31;
  call.channelCode = 0xFFFFFFFF;  // not the channel stored under -1
  call.value = DtxValue(std::string("someSelector:"));
  ASSERT_TRUE(peer->send(call));
  ASSERT_TRUE(rec->waitFor(1));
  auto got = rec->got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].identifier, 31u);
  for (uint32_t id : {30u, 31u})
    EXPECT_TRUE(peer->waitFor([id](const DtxMessage& m) { return m.messageType() == 0 && m.identifier == id; }));
}

TEST_F(DtxFixture, EndOfConnectionWakesEveryWaiter) {
  device->onCall(kTestService, "hang", [](DtxPeerCall&) {});
  DtxOptions o;
  o.callTimeout = std::chrono::seconds(30);
  connect(o);
  auto ch = open();
  ch->RegisterMethodForRemote("never:");
  auto call = std::async(std::launch::async, [&] { return ch->MethodCall("hang"); });
  auto receive = std::async(std::launch::async, [&] { return ch->ReceiveMethodCall("never:"); });
  auto request = std::async(std::launch::async, [&] { return conn->ForChannelRequest(Context(), nullptr); });
  ASSERT_TRUE(peer->waitFor([](const DtxMessage& m) { return isCall(m, "hang"); }));
  peer->close();
  ASSERT_TRUE(conn->Closed().waitFor(std::chrono::seconds(5)));
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDtxConnectionClosed)) << r.error().text();
  EXPECT_TRUE(receive.get().error().is(errDtxConnectionClosed));
  EXPECT_TRUE(request.get().error().is(errDtxConnectionClosed));
  EXPECT_EQ(ch->pendingWaiters(), 0u);
  EXPECT_TRUE(conn->Err().error().is(errDtxConnectionClosed));
  // Calls after the end fail at once.
  EXPECT_TRUE(ch->MethodCall("hang").error().is(errDtxConnectionClosed));
}

TEST(DtxConnectionTest, HowTheConnectionEnded) {
  struct Case {
    const char* name;
    Bytes tail;
    std::function<void(const Status&)> check;
  };
  Bytes half = encodeDtxMessage(1, 0, 0, false, 2, {}, {}).value();
  half.resize(40);
  std::vector<Case> cases = {
      {"clean end", {}, [](const Status& s) { EXPECT_TRUE(s.error().is(errDtxConnectionClosed)); }},
      {"end inside a message", half, [](const Status& s) { EXPECT_TRUE(s.error().is(errUnexpectedEOF)); }},
      {"bad magic", Bytes(48, 0x11),
       [](const Status& s) { EXPECT_TRUE(s.error().as<DtxDecodeError>() && s.error().as<DtxDecodeError>()->OutOfSync()); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = socketPair().value();
    auto conn = newDtxConnection(std::move(pair.first));
    ASSERT_TRUE(pair.second->write(c.tail) || c.tail.empty());
    // Ends only our sending side: closing with the announcement unread would reset the connection.
    ASSERT_TRUE(dynamic_cast<FdStream&>(*pair.second).closeWrite());
    ASSERT_TRUE(conn->Closed().waitFor(std::chrono::seconds(5)));
    Status err = conn->Err();
    ASSERT_FALSE(err);
    SCOPED_TRACE(err.error().text());
    c.check(err);
    (void)conn->Close();
  }
  auto pair = socketPair().value();
  auto conn = newDtxConnection(std::move(pair.first));
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Closed().done());
  EXPECT_TRUE(conn->Err());
}

TEST(DtxDispatcherTest, NullDispatcherKeepsTheNewest) {
  DtxNullDispatcher d(2);
  for (uint32_t id : {1u, 2u, 3u}) {
    DtxMessage m;
    m.identifier = id;
    d.Dispatch(m);
  }
  EXPECT_EQ(d.queue->tryRecv()->identifier, 2u);
  EXPECT_EQ(d.queue->tryRecv()->identifier, 3u);
  EXPECT_FALSE(d.queue->tryRecv());
}

TEST(DtxDispatcherTest, ValueTexts) {
  EXPECT_EQ(formatDtxValue(DtxValue(Bytes{0xAB, 0x01})), "bytes(ab01)");
  std::string longText = formatDtxValue(DtxValue(Bytes(40, 0xFF)));
  EXPECT_NE(longText.find("40"), std::string::npos);
  EXPECT_NE(longText.find(std::string(64, 'f')), std::string::npos);
  EXPECT_EQ(longText.find(std::string(66, 'f')), std::string::npos);
  EXPECT_EQ(formatDtxValue(DtxValue(std::string("x"))), "x");
}

}  // namespace
}  // namespace tovrax::dtx
