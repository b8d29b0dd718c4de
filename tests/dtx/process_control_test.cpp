/*
 * Drives the process control client against a simulated device, looking at both ends of the
 * connection. Requests travel from the client to the peer, which records them, and the tests
 * unpack their archived arguments to see what was really sent. Output travels the other way:
 * messages are pushed on the process control channel and end in a handler that fills a log the
 * test waits on. The simulated services are registered before the connection is made, and a test
 * replaces single answers when it needs a refusal or an odd reply. One test feeds the output
 * dispatcher directly, without a connection.
 */
#include "dtx/process_control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "dtx/dtx_fixture.h"
#include "fakes/dtx/sim_services.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
const std::string kPc(p::kServiceProcessControl);

// Output the handler received.
struct OutputLog {
  // Guards got: the handler takes it before appending, so output may arrive on another thread than
  // the one that waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, std::string>> got;
  ProcessOutputHandler handler() {
    // The lambda holds a pointer to this log, so the log has to outlive the calls made through the
    // handler.
    return [this](uint64_t pid, const std::string& text) {
      std::lock_guard lock(mu);
      got.emplace_back(pid, text);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so output that came in before the call is counted
    // too. After five seconds without n entries the result is false. More than n also passes, so a
    // test that needs an exact number compares the size itself.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

class ProcessControlTest : public DtxFixture {
 protected:
  void SetUp() override {
    DtxFixture::SetUp();
    fakes::addSimulatedServices(*device);
  }
  // Connects and opens the channel in one step. The returned reference points into pc, so it stays
  // valid only until pc is replaced or the fixture is destroyed.
  ProcessControl& openPc() {
    connect();
    devTools = std::make_unique<DevToolsConnection>(conn);
    auto r = openProcessControl(*devTools);
    EXPECT_TRUE(r) << r.error().text();
    pc = std::move(*r);
    return *pc;
  }
  // The result refers into held, which the next call overwrites, so callers that look at several
  // arguments copy the dictionary. An argument of another type gives the empty dictionary, which
  // makes the caller's size check fail instead of dereferencing null.
  const plist::ArchiveDict& dictArg(const DtxMessage& m, size_t i) {
    held = unarchivedArg(m, i);
    static const plist::ArchiveDict none;
    return held.asDict() ? *held.asDict() : none;
  }
  // Sends an output message on the process-control channel with these auxiliary entries.
  void pushOutput(DtxAuxiliary aux, std::string selector = std::string(p::kSelOutputReceived)) {
    fakes::DtxPeerMessage m;
    m.type = p::kTypeMethodInvocation;
    m.value = DtxValue(selector);
    m.aux = std::move(aux);
    ASSERT_TRUE(peer->push(kPc, std::move(m)));
  }

  // Members are destroyed in reverse order, so pc goes away before the connection it was opened
  // from.
  std::unique_ptr<DevToolsConnection> devTools;
  ProcessControlPtr pc;
  DtxValue held;
};

TEST_F(ProcessControlTest, LaunchAppSendsDefaultsAndReturnsPid) {
  auto& c = openPc();
  auto pid = c.LaunchApp("com.example.app");
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_EQ(*pid, fakes::kSimFirstPid);
  // The same bundle is launched again to show that the pid comes from each reply: the simulated
  // device counts up by one per launch.
  auto second = c.LaunchApp("com.example.app");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, fakes::kSimFirstPid + 1);

  auto calls = peer->calls(std::string(p::kSelLaunchProcess));
  ASSERT_EQ(calls.size(), 2u);
  const auto& m = calls[0];
  // The order of the five arguments is part of what is tested: device path, bundle, environment,
  // argument list, options. Defaults are sent in full, so the argument list is present though
  // empty and both options are present with the value 0.
  ASSERT_EQ(m.auxiliary.values.size(), 5u);
  EXPECT_EQ(*unarchivedArg(m, 0).asString(), p::kLaunchDevicePath);
  EXPECT_EQ(*unarchivedArg(m, 1).asString(), "com.example.app");
  auto env = dictArg(m, 2);
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(*env.at(std::string(p::kEnvUnbufferedIO)).asString(), "YES");
  auto args = unarchivedArg(m, 3);
  ASSERT_TRUE(args.asList());
  EXPECT_TRUE(args.asList()->empty());
  auto opts = dictArg(m, 4);
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts.at(std::string(p::kOptStartSuspended)).asUint(), 0u);
  EXPECT_EQ(opts.at(std::string(p::kOptKillExisting)).asUint(), 0u);
}

TEST_F(ProcessControlTest, LaunchWithArgsMergesOverDefaults) {
  auto& c = openPc();
  // The caller's entries win over the defaults key by key. The environment default "YES" becomes
  // "NO" and LANG is added, which makes two entries; one option changes from 0 to 1 while the
  // other keeps its default, so there are still two.
  auto pid = c.LaunchAppWithArgs("com.example.app", {DtxValue("-verbose"), DtxValue(int64_t{3})},
                                 {{std::string(p::kEnvUnbufferedIO), DtxValue("NO")}, {"LANG", DtxValue("de")}},
                                 {{std::string(p::kOptKillExisting), DtxValue(uint64_t{1})}});
  ASSERT_TRUE(pid) << pid.error().text();
  auto m = peer->calls(std::string(p::kSelLaunchProcess)).at(0);
  auto env = dictArg(m, 2);
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(*env.at(std::string(p::kEnvUnbufferedIO)).asString(), "NO");
  EXPECT_EQ(*env.at("LANG").asString(), "de");
  auto args = unarchivedArg(m, 3);
  ASSERT_TRUE(args.asList());
  ASSERT_EQ(args.asList()->size(), 2u);
  EXPECT_EQ(*(*args.asList())[0].asString(), "-verbose");
  EXPECT_EQ((*args.asList())[1].asInt(), 3);
  auto opts = dictArg(m, 4);
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts.at(std::string(p::kOptKillExisting)).asUint(), 1u);
  EXPECT_EQ(opts.at(std::string(p::kOptStartSuspended)).asUint(), 0u);
}

TEST_F(ProcessControlTest, LaunchReplyErrorsNameTheBundle) {
  struct Case {
    const char* name;
    fakes::DtxCallHandler reply;
  };
  // Four ways in which a launch yields no pid: a value of the wrong type, a negative number, no
  // value, and an error from the device. The caller may have started several apps, so each failure
  // has to name the bundle.
  const Case cases[] = {
      {"text reply", [](fakes::DtxPeerCall& c) { (void)c.reply(DtxValue("not a pid")); }},
      {"signed reply", [](fakes::DtxPeerCall& c) { (void)c.reply(DtxValue(int64_t{-1})); }},
      {"empty reply", [](fakes::DtxPeerCall& c) { (void)c.replyEmpty(); }},
      {"error reply", [](fakes::DtxPeerCall& c) { (void)c.replyError("Request to launch failed"); }},
  };
  auto& c = openPc();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the answer for the next launch only; the channel stays open, so this also shows
    // that a failed launch leaves it usable for the following case.
    device->onCall(kPc, std::string(p::kSelLaunchProcess), tc.reply);
    auto pid = c.LaunchApp("com.example.broken");
    ASSERT_FALSE(pid);
    EXPECT_NE(pid.error().text().find("com.example.broken"), std::string::npos) << pid.error().text();
  }
}

TEST_F(ProcessControlTest, KillAndObserveSendThePid) {
  auto& c = openPc();
  ASSERT_TRUE(c.KillProcess(812));
  auto kill = peer->calls(std::string(p::kSelKillPid));
  ASSERT_EQ(kill.size(), 1u);
  EXPECT_EQ(unarchivedArg(kill[0], 0).asUint(), 812u);

  // From here the device refuses, which shows that KillProcess looks at the reply and hands on the
  // device's own text.
  device->onCall(kPc, std::string(p::kSelKillPid), [](fakes::DtxPeerCall& c) { (void)c.replyError("No such process"); });
  auto st = c.KillProcess(813);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("No such process"), std::string::npos) << st.error().text();
}

TEST_F(ProcessControlTest, ObservedOutputReachesHandler) {
  auto& c = openPc();
  OutputLog log;
  // The handler is set before observing starts, because output that arrives without a handler is
  // dropped.
  c.setProcessOutputHandler(log.handler());
  ASSERT_TRUE(c.StartObservingPid(77));
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.got[0], (std::pair<uint64_t, std::string>{77, fakes::kSimOutputText}));
}

TEST_F(ProcessControlTest, OutputMessageShapes) {
  // Wraps a value as an archive, while rawText below gives bare bytes. The two together cover
  // senders that archive an entry and senders that do not.
  auto archived = [](const DtxValue& v) {
    auto b = plist::archiveObject(v);
    EXPECT_TRUE(b);
    return *b;
  };
  auto rawText = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::function<void(DtxAuxiliary&)> fill;
    uint64_t pid;
    std::string text;
  };
  // The first entry is the text and the second the pid. Bytes that are no archive are taken as the
  // text themselves, a pid of 42.9 is cut to 42, and a pid that is missing or is text such as "x"
  // becomes 0 without losing the output.
  const std::vector<Case> cases = {
      {"archived text, archived int64", [&](DtxAuxiliary& a) { a.AddBytes(archived(DtxValue("hello"))); a.AddBytes(archived(DtxValue(int64_t{77}))); }, 77, "hello"},
      {"single value gives pid 0", [&](DtxAuxiliary& a) { a.AddBytes(archived(DtxValue("alone"))); }, 0, "alone"},
      {"raw bytes as text, int32 pid", [&](DtxAuxiliary& a) { a.AddBytes(rawText("raw line")); a.AddInt32(55); }, 55, "raw line"},
      {"archived real pid truncated", [&](DtxAuxiliary& a) { a.AddBytes(archived(DtxValue("r"))); a.AddBytes(archived(DtxValue(42.9))); }, 42, "r"},
      {"archived bytes as text", [&](DtxAuxiliary& a) { a.AddBytes(archived(DtxValue(rawText("inner")))); a.AddBytes(archived(DtxValue("x"))); }, 0, "inner"},
  };
  auto& c = openPc();
  OutputLog log;
  c.setProcessOutputHandler(log.handler());
  // Shapes that must be dropped go first; the marker after them shows they gave no call.
  DtxAuxiliary none;
  pushOutput(none);
  DtxAuxiliary emptyText;
  emptyText.AddBytes(archived(DtxValue("")));
  pushOutput(emptyText);
  // This text would be delivered under the usual selector, so only the selector can be the reason
  // for dropping it.
  DtxAuxiliary otherSel;
  otherSel.AddBytes(archived(DtxValue("other")));
  pushOutput(otherSel, "someOtherSelector:");
  for (const auto& tc : cases) {
    DtxAuxiliary a;
    tc.fill(a);
    pushOutput(a);
  }
  ASSERT_TRUE(log.waitFor(cases.size()));
  std::lock_guard lock(log.mu);
  // The exact count proves the three messages sent first gave no entry. Comparing by index below
  // also checks that output is delivered in the order it was sent.
  ASSERT_EQ(log.got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(log.got[i].first, cases[i].pid);
    EXPECT_EQ(log.got[i].second, cases[i].text);
  }
}

TEST(ProcessOutputDispatcherTest, OutputBeforeHandlerIsDropped) {
  ProcessOutputDispatcher d;
  auto message = [](const std::string& text) {
    DtxMessage m;
    m.payload = {DtxValue(std::string(p::kSelOutputReceived))};
    m.auxiliary.values = {DtxValue(text), DtxValue(uint64_t{9})};
    return m;
  };
  // Nothing is queued for a later handler: "early" is gone once this returns, so got holds just
  // "late" at the end.
  d.Dispatch(message("early"));
  std::vector<std::pair<uint64_t, std::string>> got;
  d.setHandler([&](uint64_t pid, const std::string& text) { got.emplace_back(pid, text); });
  d.Dispatch(message("late"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<uint64_t, std::string>{9, "late"}));
}

TEST_F(ProcessControlTest, RefusedChannelFailsToOpen) {
  // Set before the channel is requested, so that opening it is what fails.
  device->refuseService(kPc, "Service not available");
  connect();
  DevToolsConnection dt(conn);
  auto r = openProcessControl(dt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("process control"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace tovrax::dtx
