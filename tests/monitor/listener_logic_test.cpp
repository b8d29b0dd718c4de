#include "monitor/listener_logic.h"

#include <gtest/gtest.h>

#include <deque>

#include "monitor/monitor_protocol.h"
#include "tables/device.h"

namespace tovrax::monitor {
namespace {

using namespace std::chrono_literals;
namespace p = protocol;

TEST(MemoryRulesTest, PagesBytesAndLimits) {
  struct Case {
    int64_t (*rule)(int64_t);
    int64_t in, out;
  } cases[] = {
      {pageRule, 0, 0},
      {pageRule, 2, 32768},
      {pageRule, int64_t(1) << 34, (int64_t(1) << 34) * 16384},
      {pageRule, (int64_t(1) << 34) + 1, 0},
      {pageRule, -5, 0},
      {pagesOrBytesRule, 0, 0},
      {pagesOrBytesRule, 262144, 4294967296},      // pages of 16 KiB
      {pagesOrBytesRule, 4294967296, 4294967296},  // already bytes
      {pagesOrBytesRule, int64_t(1) << 48, int64_t(1) << 48},
      {pagesOrBytesRule, (int64_t(1) << 48) + 1, 0},
      {byteRule, 0, 0},
      {byteRule, 123, 123},
      {byteRule, (int64_t(1) << 48) + 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.in), c.out) << c.in;

  // The amounts of a sample: the difference and the sum of two counters, a missing one as 0.
  Counters counters{{"vmIntPageCount", 100}, {"vmPurgeableCount", 40}, {"vmActiveCount", 10}, {"vmWireCount", 5},
                    {"physMemSize", 262144}, {"__vmSwapUsage", 4096}};
  Json m = buildMemInfo(7, counters);
  EXPECT_EQ(m["appMemory"], 60 * 16384);
  EXPECT_EQ(m["usedMemory"], 15 * 16384);
  EXPECT_EQ(m["wiredMemory"], 5 * 16384);
  EXPECT_EQ(m["physMemSize"], 4294967296);
  EXPECT_EQ(m["swapUsed"], 4096);
  EXPECT_EQ(m["freeMemory"], 0);
  EXPECT_EQ(m["timeStamp"], 7);
  EXPECT_EQ(m.size(), 10u);
  // More purgeable than internal pages is no negative amount.
  EXPECT_EQ(buildMemInfo(7, {{"vmIntPageCount", 1}, {"vmPurgeableCount", 9}})["appMemory"], 0);
}

using Rates = std::pair<int64_t, int64_t>;

TEST(RateTrackerTest, RatesOverTheNewestPointThreeSecondsOldAndResetWhenACounterGoesBack) {
  RateTracker rt;
  TimePoint t0{};
  auto at = [&](int s, int64_t read, int64_t write) {
    return rt.update(t0 + std::chrono::seconds(s), {{"diskBytesRead", read}, {"diskBytesWritten", write}});
  };
  EXPECT_EQ(at(0, 0, 0), Rates(0, 0));  // one point: no span yet
  EXPECT_EQ(at(1, 100, 10), Rates(100, 10));
  at(2, 200, 20);
  at(3, 300, 30);
  EXPECT_EQ(at(4, 400, 40), Rates(100, 10));  // (400 - 100) / 3
  EXPECT_EQ(at(5, 50, 60), Rates(0, 0));      // read went back: history reset
  EXPECT_EQ(at(6, 150, 70), Rates(100, 10));
  EXPECT_EQ(rt.update(t0 + 7s, {{"diskBytesRead", 1}}), Rates(0, 0));  // one missing
}

TEST(ProcessTableTest, AdoptsANewPidByAnUnambiguousNameOnly) {
  Json mapped = Json::parse(R"([
    {"Pid": 10, "Name": "Notes", "CFBundleIdentifier": "com.example.notes", "CFBundleDisplayName": "Notes"},
    {"Pid": 20, "Name": "Helper", "CFBundleIdentifier": "com.example.a"},
    {"Pid": 21, "Name": "Helper", "CFBundleIdentifier": "com.example.b"},
    {"Pid": 30, "Name": "launchd"},
    {"Pid": -1, "Name": "bad"}
  ])");
  ProcessTable table = processTableOf(mapped);
  EXPECT_EQ(table.size(), 4u);
  Json rows = Json::parse(R"([
    {"pid": 99, "name": "Notes", "cpuUsage": 1.5},
    {"pid": 98, "name": "Helper"},
    {"pid": 97, "name": "launchd"},
    {"name": "Notes"},
    {"pid": 10, "name": "Notes"}
  ])");
  EXPECT_TRUE(hasUnknownPid(table, rows));
  adoptNewPids(table, rows);
  EXPECT_TRUE(table.contains(99));
  EXPECT_FALSE(table.contains(98));  // two apps share the name
  EXPECT_FALSE(table.contains(97));  // no app identity
  Json merged = mergeProcessRows(rows, &table);
  EXPECT_EQ(merged[0]["CFBundleIdentifier"], "com.example.notes");
  EXPECT_EQ(merged[0]["CFBundleDisplayName"], "Notes");
  EXPECT_EQ(merged[0]["cpuUsage"], 1.5);
  EXPECT_FALSE(merged[0].contains("CFBundleName"));  // empty fields are not added
  EXPECT_FALSE(merged[1].contains("CFBundleIdentifier"));
  EXPECT_FALSE(merged[3].contains("CFBundleIdentifier"));  // no pid: no app fields
  // A row without a pid does not ask for a refresh.
  EXPECT_FALSE(hasUnknownPid(table, Json::parse(R"([{"name": "x"}, {"pid": 10}])")));
}

TEST(ProcessTableTest, PidValuesAndRecordedRows) {
  ASSERT_TRUE(tables::detail::buildMonitorTables());
  struct Case {
    const char* json;
    std::optional<uint64_t> pid;
  } cases[] = {{"5", 5}, {"-5", std::nullopt}, {"5.9", 5}, {"\"42\"", 42}, {"\"-1\"", std::nullopt},
               {"\"4x\"", std::nullopt}, {"18446744073709551615", 18446744073709551615ull}, {"null", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseIntValue(Json::parse(c.json)), c.pid) << c.json;

  Json sample = Json::parse(R"({"timestamp": 1, "processes": [
    {"pid": 7, "name": "a", "cpuUsage": 0, "physFootprint": 1024, "memResidentSize": "0.0", "threadCount": "x",
     "CFBundleIdentifier": "com.a"},
    {"Pid": 8, "cpuUsage": 2.5}]})");
  Json slim = normalizeSysmonProcessTable(sample);
  EXPECT_EQ(slim["processes"][0], Json::parse(R"({"pid": 7, "physFootprint": 1024, "threadCount": "x"})"));
  EXPECT_EQ(slim["processes"][1], Json::parse(R"({"pid": 8, "cpuUsage": 2.5})"));
  EXPECT_EQ(sample["processes"][0]["cpuUsage"], 0);  // the page's copy keeps everything
  auto kept = collectProcessRows(sample);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0], Json::parse(R"({"pid": 7, "name": "a", "CFBundleIdentifier": "com.a"})"));
  EXPECT_FALSE(collectProcessRows(Json::parse(R"({"processes": []})")));
}

TEST(NetworkTrafficTest, CountsNewConnectionsWholeAndPreExistingOnesFromTheirFirstUpdate) {
  TimePoint t0{};
  NetworkTraffic n(t0);
  n.onConnection(1, t0 + 2s);  // existed before the start
  n.onConnection(2, t0 + 4s);  // new
  n.onUpdate(1, 5000, 100, 5, 1);
  n.onUpdate(2, 5000, 200, 6, 2);
  Json s = n.takeSample(100);
  EXPECT_EQ(s["rxBytes"], 5000);
  EXPECT_EQ(s["txBytes"], 200);
  EXPECT_EQ(s["rxPackets"], 6);
  EXPECT_EQ(s["txPackets"], 2);
  EXPECT_EQ(s["timestamp"], 100);
  // The next second: connection 1 counts from its first update; a counter that went back adds
  // nothing and is the new reference.
  n.onUpdate(1, 6000, 150, 7, 2);
  n.onUpdate(2, 4000, 250, 7, 3);
  s = n.takeSample(101);
  EXPECT_EQ(s["rxBytes"], 1000);
  EXPECT_EQ(s["txBytes"], 100);
  EXPECT_EQ(s["rxPackets"], 3);
  n.onUpdate(2, 4500, 250, 7, 3);
  EXPECT_EQ(n.takeSample(102)["rxBytes"], 500);
  // A quiet second still gives a sample, with zeros.
  s = n.takeSample(103);
  for (auto k : {"rxBytes", "txBytes", "rxPackets", "txPackets"}) EXPECT_EQ(s[k], 0) << k;
}

TEST(GpuTest, TargetIsTheFirstPidOrTheWholeDevice) {
  EXPECT_EQ(*gpuTarget({-1}), std::nullopt);
  EXPECT_EQ(*gpuTarget({123, 456}), std::optional<uint64_t>(123));
  EXPECT_FALSE(gpuTarget({}));
  Json s = buildGpuSample(9, {50, 40, 30, 60});
  EXPECT_EQ(s["gpuInfo"]["deviceUtilization"], 50);
  EXPECT_EQ(s["gpuInfo"]["rendererUtilization"], 40);
  EXPECT_EQ(s["gpuInfo"]["tilerUtilization"], 30);
  EXPECT_EQ(s["fpsInfo"]["fps"], 60);
  EXPECT_EQ(s["fpsInfo"]["timeStamp"], 9);
}

// An energy service whose replies name the pids the test decides, per sampled list.
struct FakeSampler : EnergySampler {
  std::function<std::vector<std::string>(const std::vector<uint64_t>&)> answer;
  std::vector<std::string> log;
  Status start(const std::vector<uint64_t>& pids) override { return note("start", pids); }
  Status stop(const std::vector<uint64_t>& pids) override { return note("stop", pids); }
  Result<std::vector<std::string>> sampleKeys(const std::vector<uint64_t>& pids) override {
    (void)note("sample", pids);
    return answer(pids);
  }
  Status note(const char* what, const std::vector<uint64_t>& pids) {
    std::string s = what;
    for (auto v : pids) s += " " + std::to_string(v);
    log.push_back(s);
    return ok();
  }
};

TEST(EnergyTest, ReplyKeysAndTheSourceChoice) {
  EXPECT_EQ(parseUintValue({"uint64{123}", "123", "abc", "uint64{}", ""}), (std::vector<uint64_t>{123, 123}));

  FakeSampler none;
  none.answer = [](const auto&) { return std::vector<std::string>{}; };
  auto s = chooseEnergySource(none, {5, 6});
  EXPECT_FALSE(s.direct);

  FakeSampler all;
  all.answer = [](const auto& pids) {
    std::vector<std::string> k;
    for (auto v : pids) k.push_back("uint64{" + std::to_string(v) + "}");
    return k;
  };
  s = chooseEnergySource(all, {5, 6});
  EXPECT_TRUE(s.direct);
  EXPECT_EQ(s.pids, (std::vector<uint64_t>{5, 6}));

  // Two asked, one named: the first pid alone fails, the named one alone answers.
  FakeSampler one;
  one.answer = [](const auto& pids) {
    bool has6 = std::find(pids.begin(), pids.end(), 6) != pids.end();
    return has6 ? std::vector<std::string>{"6"} : std::vector<std::string>{};
  };
  s = chooseEnergySource(one, {5, 6});
  EXPECT_TRUE(s.direct);
  EXPECT_EQ(s.pids, (std::vector<uint64_t>{6}));
  EXPECT_EQ(one.log, (std::vector<std::string>{"sample 5 6", "stop 5 6", "start 5", "sample 5", "stop 5", "start 6",
                                               "sample 6"}));

  // Neither single pid answers: the whole list is sampled again.
  FakeSampler onlyBoth;
  onlyBoth.answer = [](const auto& pids) {
    return pids.size() == 2 ? std::vector<std::string>{"6"} : std::vector<std::string>{};
  };
  s = chooseEnergySource(onlyBoth, {5, 6});
  EXPECT_TRUE(s.direct);
  EXPECT_EQ(s.pids, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(onlyBoth.log.back(), "start 5 6");
}

TEST(EnergyTest, DerivedRecordsFromCpuTimeOfTheAskedProcesses) {
  DerivedEnergy d({7});
  TimePoint t0{};
  EXPECT_FALSE(d.build(Json::parse(R"([{"pid": 8, "cpuTotalUser": 5}])"), t0));
  auto first = d.build(Json::parse(R"([{"pid": 7, "cpuTotalUser": 1000000000}])"), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["7"]["energy.cost"], 0.0);
  // Half a second of CPU time in two seconds: a quarter of a core.
  auto next = d.build(Json::parse(R"([{"pid": 7, "cpuTotalUser": 1500000000}])"), t0 + 2s);
  ASSERT_TRUE(next);
  EXPECT_DOUBLE_EQ((*next)["7"]["energy.cost"].get<double>(), 25.0);
}

// ---------- frame statistics

constexpr double kTicksPerMs = 1e6 / p::kTickNanos;

struct FrameFeed {
  HostTime start = HostTime(std::chrono::seconds(1700000000));
  FrameStats stats{1700000000};
  uint64_t ticks = 1000000;
  double hostNs = 0;
  std::vector<Json> out;
  FrameStats::Emit emit = [this](Json r) { out.push_back(std::move(r)); };
  // One frame after `ms`; device clock and host clock move together.
  void frame(double ms) {
    ticks += uint64_t(std::llround(ms * kTicksPerMs));
    hostNs += ms * 1e6;
    stats.addEvent(ticks, true, start + std::chrono::nanoseconds(int64_t(hostNs)), emit);
  }
};

TEST(FrameStatsTest, JanksAgainstTheLastThreeIntervals) {
  struct Case {
    double ms;
    int janks, bigJanks;
  } cases[] = {{90, 1, 0}, {130, 1, 1}, {80, 0, 0}};
  for (const auto& c : cases) {
    FrameFeed f;
    for (int i = 0; i < 4; ++i) f.frame(16.7);  // the first frame only starts the chain
    f.frame(c.ms);
    EXPECT_EQ(f.stats.janks, c.janks) << c.ms;
    EXPECT_EQ(f.stats.bigJanks, c.bigJanks) << c.ms;
    EXPECT_NEAR(f.stats.jankTime, c.janks ? c.ms * 1e6 : 0, 1e3) << c.ms;
  }
  // The first three intervals have fewer than three before them: never janks.
  FrameFeed early;
  early.frame(16.7);
  for (int i = 0; i < 3; ++i) early.frame(200);
  EXPECT_EQ(early.stats.janks, 0);
  EXPECT_EQ(early.stats.frames, 3);
}

TEST(FrameStatsTest, SteadySixtyFramesASecondAfterTheDroppedFirstWindow) {
  FrameFeed f;
  for (int i = 0; i < 60 * 4 - 1; ++i) f.frame(1000.0 / 60);
  // Windows end at seconds 1, 2, 3: the first (partial) one is dropped.
  ASSERT_EQ(f.out.size(), 2u);
  for (const auto& r : f.out) {
    EXPECT_NEAR(r["fps"].get<double>(), 60, 1);
    EXPECT_EQ(r["jank"], 0);
    EXPECT_EQ(r["big_jank"], 0);
    EXPECT_EQ(r["stutter"], 0.0);
  }
  EXPECT_EQ(f.out[0]["time"], 1.0);
  EXPECT_EQ(f.out[0]["timeStamp"], 1700000001);
  EXPECT_EQ(f.out[1]["time"], 2.0);
}

TEST(FrameStatsTest, AnEventSlightlyBeforeTheAnchorIsNotFarInTheFuture) {
  FrameFeed f;
  f.frame(16.7);
  uint64_t anchor = f.stats.anchorTicks;
  for (int i = 0; i < 4; ++i) f.frame(16.7);
  // A non-frame event a few ticks before the anchor: an unsigned difference would put it
  // ~24 years ahead; it is in the past, so nothing happens.
  f.stats.addEvent(anchor - 3, false, f.start + std::chrono::nanoseconds(int64_t(f.hostNs)), f.emit);
  EXPECT_EQ(f.stats.windowSecond, 1700000000);
  // A frame event equally before the anchor is no jump either: no re-anchoring, history kept.
  f.stats.addEvent(anchor - 3, true, f.start + std::chrono::nanoseconds(int64_t(f.hostNs)), f.emit);
  EXPECT_EQ(f.stats.anchorTicks, anchor);
  EXPECT_NE(f.stats.lastFrameTimes[2], 0);
  // One 61 s older than the host clock re-anchors and forgets the interval history.
  f.stats.addEvent(anchor - uint64_t(61000 * kTicksPerMs), true,
                   f.start + std::chrono::nanoseconds(int64_t(f.hostNs)), f.emit);
  EXPECT_EQ(f.stats.lastFrameTimes[2], 0);
  EXPECT_NE(f.stats.anchorTicks, anchor);
}

// Tick counts from the device that lie centuries (or the whole 64-bit range) from the anchor: a
// frame re-anchors, another event changes nothing, and no time is made of them.
TEST(FrameStatsTest, TicksFarFromTheAnchorAreJumpsNotTimes) {
  for (uint64_t away : {uint64_t{1} << 62, (uint64_t{1} << 63) - 1, uint64_t{1} << 63, uint64_t(2.1e17),
                        uint64_t{0} - uint64_t(2.1e17), ~uint64_t{0} - (uint64_t{1} << 40)}) {
    SCOPED_TRACE(away);
    FrameFeed f;
    for (int i = 0; i < 5; ++i) f.frame(16.7);
    uint64_t anchor = f.stats.anchorTicks;
    HostTime now = f.start + std::chrono::nanoseconds(int64_t(f.hostNs));
    f.stats.addEvent(anchor + away, false, now, f.emit);
    EXPECT_EQ(f.stats.windowSecond, 1700000000);
    EXPECT_EQ(f.stats.anchorTicks, anchor);
    f.stats.addEvent(anchor + away, true, now, f.emit);
    EXPECT_EQ(f.stats.anchorTicks, anchor + away);
    EXPECT_EQ(f.stats.windowSecond, 1700000000);
    EXPECT_EQ(f.stats.lastFrameTimes[2], 0);
  }
}

TEST(FrameStatsTest, TraceRecordsAndFrameCodes) {
  Bytes b(64 * 2 + 10, 0);
  auto put = [&](size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
  };
  put(0, 0x1122334455667788ull, 8);
  put(48, 0x31800318u, 4);
  put(64, 5, 8);
  put(64 + 48, 0x31800108u, 4);
  std::vector<std::pair<uint64_t, bool>> seen;
  forEachTraceRecord(b, [&](uint64_t t, uint32_t id) { seen.emplace_back(t, isFrameEvent(id)); });
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, bool>>{{0x1122334455667788ull, true}, {5, false}}));
}

TEST(ScreenshotCadenceTest, IntervalFloorAndWait) {
  EXPECT_EQ(screenshotInterval(50), 200ms);
  EXPECT_EQ(screenshotInterval(500), 500ms);
  EXPECT_EQ(screenshotWait(500ms, 100ms), Duration(400ms));
  EXPECT_EQ(screenshotWait(500ms, 700ms), Duration::zero());
}

}  // namespace
}  // namespace tovrax::monitor
