/*
 * Follows usage data from names to delivery. Free text is reduced to short event names and checked
 * metadata, the recorder keeps a bounded list, and the reporter sends one report per run or leaves
 * it in a queue file for a later flush. The fixture joins the real recorder, client and files to a
 * test server and adjustable clocks, and the tests compare the exact JSON that arrives. The last
 * tests cover a client without a service address and the address prefix for packages.
 */
#include "app/usage.h"

#include <gtest/gtest.h>

#include "app/updater.h"
#include "remote_test_util.h"

namespace tovrax::app {
namespace {

using testing::RemoteFixture;

TEST(UsageNames, SnakeCaseAndEventNames) {
  // Letters are lowered without splitting words, runs of other characters become one underscore,
  // and the ends are trimmed. The literal with the byte 0xff is written in two parts because the b
  // would otherwise be read as part of the hex escape.
  struct Case {
    const char* in;
    const char* want;
  } snake[] = {
      {"FooBar", "foobar"}, {"__x  y__", "x_y"}, {"A-B", "a_b"}, {"日本", ""}, {"a\xff" "b", "a_b"}, {"", ""},
  };
  for (const auto& c : snake) EXPECT_EQ(snakeCase(c.in), c.want) << c.in;

  struct NameCase {
    const char* category;
    const char* action;
    const char* want;
  } names[] = {
      {"all-monitor", "choose-process", "all_monitor_choose_process"},
      {"all-monitor-start", "", "all_monitor_start"},
      {"", "x", ""},
      {"12-go", "", "go"},
      {"x", "!!!", "x"},
  };
  // Without a usable category there is no name, whatever the action. Leading digits are dropped,
  // and an action that reduces to nothing leaves the category alone.
  for (const auto& c : names) EXPECT_EQ(eventName(c.category, c.action), c.want) << c.category;
  std::string longName = eventName(std::string(40, 'a'), std::string(20, 'b'));
  EXPECT_EQ(longName.size(), kMaxEventNameLength);
  // The full name would be 51 characters: 47 letters, an underscore as the 48th, then b_c.
  EXPECT_EQ(eventName(std::string(47, 'a'), "b c"), std::string(47, 'a'));  // cut at "_", trimmed
}

TEST(UsageNames, MetadataIsCheckedPairByPair) {
  // Keys are converted like event names, but values are not repaired: one that is too long or has
  // a blank or dot loses its pair. The last key has no usable character and goes too.
  auto out = sanitizeEventMeta(EventMeta{{"Good Key", "v-1_ok"},
                                         {"long", std::string(33, 'x')},
                                         {"blank", "a b"},
                                         {"dot", "a.b"},
                                         {"!!!", "fine"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (EventMeta{{"good_key", "v-1_ok"}}));
  // When no pair survives, the result is no metadata at all rather than an empty map.
  EXPECT_FALSE(sanitizeEventMeta(EventMeta{{"dot", "a.b"}}));
  EXPECT_FALSE(sanitizeEventMeta(std::nullopt));
}

TEST(UsageRecorder, BoundedLogAndDrops) {
  EventRecorder rec;
  rec.logEvent("", "x");
  // An event without a name counts as dropped but takes no index, so the loop below starts at 0.
  EXPECT_EQ(rec.dropped(), 1);
  for (int i = 0; i < 2001; ++i) rec.recordEvent("other", "e", std::nullopt);
  auto events = rec.events();
  ASSERT_EQ(events.size(), kMaxRunEvents);
  // The loop records indexes 0 to 2000. The oldest is pushed out, leaving 1 to 2000, and raises
  // the drop count from 1 to 2.
  EXPECT_EQ(events.front().i, 1);
  EXPECT_EQ(events.back().i, 2000);
  // The unknown kind passed in is stored as feature.
  EXPECT_EQ(events.front().c, "feature");
  EXPECT_EQ(rec.dropped(), 2);
  auto closing = rec.close();
  ASSERT_TRUE(closing);
  // Closing hands out the contents once; later calls get nothing and later events are ignored.
  EXPECT_FALSE(rec.close());
  rec.recordEvent("error", "late", std::nullopt);
  EXPECT_TRUE(rec.events().empty());
}

class RunReportTest : public RemoteFixture {
 protected:
  // Each call builds a new reporter over the same recorder, client and files, so a second one sees
  // what the first left behind.
  RunReporter reporter() {
    ReporterDeps d;
    d.recorder = &recorder;
    d.client = client.get();
    d.files = files.get();
    d.appVersion = [] { return std::string("20261106"); };
    d.runId = [this] { return runId; };
    d.installationId = [] { return std::string("dev-id"); };
    d.unixNow = [this] { return now.load(); };
    return RunReporter(d);
  }
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  std::atomic<int64_t> elapsedMs{0};
  // Reads t0 and elapsedMs, so both have to be declared, and thus initialised, before it.
  EventRecorder recorder{[this] { return t0 + std::chrono::milliseconds(elapsedMs.load()); }};
  std::string runId = "00000000000000aa";
};

TEST_F(RunReportTest, ReportIsSentOnceWithItsMembersInOrder) {
  recorder.logEvent("all-monitor", "choose-process");
  elapsedMs = 3500;
  auto r = reporter();
  r.ReportRun(kNormalExitReason);
  r.ReportRun(kNormalExitReason);
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            R"({"v":2,"ver":1,"run":"00000000000000aa","appVersion":"20261106","os":"linux","device":"dev-id",)"
            R"("duration":3,"reason":"exit","events":[{"i":0,"t":0,"c":"feature","e":"all_monitor_choose_process"}],"dropped":0})");
}

TEST_F(RunReportTest, NoEventsGiveNull) {
  reporter().ReportRun("update");
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("events":null)"), std::string::npos);
}

TEST_F(RunReportTest, ReportQueuedWhileDownIsFlushedLaterWithItsDelay) {
  setReportsDown(true);
  auto r = reporter();
  r.ReportRun(kNormalExitReason);
  // The queued report may be read and written by its owner only.
  EXPECT_EQ(testing::modeOf(files->queuedRunPath()), 0600u);
  auto queued = files->loadQueuedRun();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->savedAt, now.load());

  // The delay is the time of sending minus savedAt, so this step becomes the 90 in the report.
  now += 90;
  r.flushQueuedRuns();  // still down: kept
  EXPECT_TRUE(files->loadQueuedRun());
  setReportsDown(false);
  r.flushQueuedRuns();
  EXPECT_FALSE(std::filesystem::exists(files->queuedRunPath()));
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("dropped":0,"delay":90})"), std::string::npos) << reports[0];
}

TEST_F(RunReportTest, ClockSetBackOmitsTheDelay) {
  setReportsDown(true);
  reporter().ReportRun(kNormalExitReason);
  setReportsDown(false);
  // Now lies 500 seconds before savedAt. The delay would be negative, so the member is left out
  // and the report still goes.
  now -= 500;
  reporter().flushQueuedRuns();
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].find("delay"), std::string::npos);
}

TEST_F(RunReportTest, FlushKeepsAReportQueuedWhileItWasSending) {
  ASSERT_TRUE(files->queueRun(Json{{"run", "old"}}, 10));
  auto sent = files->loadQueuedRun();
  ASSERT_TRUE(sent);
  // Another run queues its report while the old one is on its way.
  ASSERT_TRUE(files->queueRun(Json{{"run", "new"}}, 20));
  // Deletes only if the file still holds the report that was sent; an unconditional delete would
  // lose the newer one.
  EXPECT_FALSE(files->deleteQueuedRunIf(*sent));
  auto left = files->loadQueuedRun();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->run(), "new");
  EXPECT_TRUE(files->deleteQueuedRunIf(*left));
  EXPECT_FALSE(files->loadQueuedRun());
}

TEST_F(RunReportTest, QueueWithoutARunIsIgnored) {
  // Valid JSON, but the run is empty, so the file loads as if nothing were queued.
  testing::writeText(files->queuedRunPath(), R"({"savedAt":1,"report":{"run":""}})");
  EXPECT_FALSE(files->loadQueuedRun());
}

TEST_F(RunReportTest, RefreshFlushesTheQueue) {
  ASSERT_TRUE(files->queueRun(Json{{"v", 2}, {"run", "earlier"}}, now - 5));
  auto r = reporter();
  auto d = deps();
  // The lambda refers to r, which is declared before state and so outlives it.
  d.flushQueuedRuns = [&] { r.flushQueuedRuns(); };
  RemoteState state(d);
  EXPECT_FALSE(state.RefreshNow());  // no configuration served, the queue still goes
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], R"({"v":2,"run":"earlier","delay":5})");
}

// No service address: a run of the remote state, the reports and the updater sends nothing, queues
// nothing, keeps the built-in defaults (even over a configuration an earlier run cached) and says
// so once per kind at DEBUG.
TEST_F(RunReportTest, WithoutAServiceNothingIsFetchedSentOrQueued) {
  serveConfig(chain.envelope(testing::configPayload(now)));
  // A signed configuration fetched just now, which would be usable if a service address were set.
  ASSERT_TRUE(files->updateConfigState([&](ConfigState& s) {
    s.config = configEnvelope;
    s.fetchedAt = now;
  }));
  ASSERT_TRUE(files->queueRun(Json{{"v", 2}, {"run", "earlier"}}, now - 5));
  client->setBaseURL("");
  testing::ScopedLogCapture logs;

  auto r = reporter();
  auto d = deps();
  d.flushQueuedRuns = [&] { r.flushQueuedRuns(); };
  RemoteState state(d);
  state.StartBackgroundRefresh("20261106");
  // Waits for the background refresh, so its log lines are complete before the log is examined.
  state.joinBackground();
  EXPECT_FALSE(state.RefreshNow());
  EXPECT_FALSE(state.UpdateInfo().loaded);
  recorder.logEvent("all-monitor", "choose-process");
  r.ReportRun(kNormalExitReason);

  Updater updater(UpdaterDeps{.updateInfo = [&] { return state.UpdateInfo(); }});
  RemoteConfig offered;
  offered.macUrl = "https://svc.example/x.zip";
  offered.macSha256 = "ab";
  EXPECT_FALSE(updater.canSelfUpdate(offered));
  // Called twice because the skip message must appear once per kind and not once per call.
  for (int i = 0; i < 2; ++i) {
    auto envelope = updater.StartUpdate();
    EXPECT_NE(envelope.status, 0);
  }

  EXPECT_EQ(server->requests(), 0);
  auto queued = files->loadQueuedRun();  // the earlier run's report stays, nothing new is added
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->run(), "earlier");
  std::string all = logs.sink->all();
  for (const char* what : {"remote configuration", "queued run report", "run report", "update"}) {
    // With what= in front, the search for run report cannot match the line about the queued run
    // report.
    std::string line = "no remote service configured: skipped what=" + std::string(what) + "\n";
    size_t first = all.find(line);
    EXPECT_NE(first, std::string::npos) << what << "\n" << all;
    EXPECT_EQ(all.find(line, first + 1), std::string::npos) << what << " logged twice";
  }
}

TEST(ServicePackagePrefix, FollowsTheServiceHost) {
  struct Case {
    const char* base;
    const char* prefix;
  } cases[] = {{"https://svc.example", "https://svc.example/"},
               {"https://svc.example:8443/api/v1", "https://svc.example:8443/"},
               {"https://svc.example?x=1", "https://svc.example/"},
               {"", ""}};
  // The prefix keeps scheme, host and port and drops path and query. The closing slash matters:
  // without it, a longer host name that merely begins the same way would match too.
  for (const auto& c : cases) EXPECT_EQ(servicePackagePrefix(c.base), c.prefix) << c.base;
}

}  // namespace
}  // namespace tovrax::app
