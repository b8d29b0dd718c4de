/*
 * Tests the system monitor from the start request down to the parsed records. With a simulated
 * device, starting fetches attribute names, sends the configuration and begins the stream; each
 * pushed message is then parsed and published to the subscribers' queues. The parsers are also
 * called directly with hand-made payloads, since the values arrive without names and are matched
 * to the attribute lists by position. The last test uses a monitor without a connection to check
 * how its queues behave when nobody reads.
 */
#include "dtx/sysmon.h"

#include <gtest/gtest.h>

#include "dtx/device_info.h"
#include "dtx/dtx_fixture.h"
#include "fakes/dtx/sim_services.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
const std::string kSys(p::kServiceSysmontap);
using plist::ArchiveDict;
using plist::ArchiveList;

class SysmonTest : public DtxFixture {
 protected:
  void SetUp() override {
    DtxFixture::SetUp();
    fakes::addSimulatedServices(*device);
  }
  SystemMonitor& start() {
    connect();
    devTools = std::make_unique<DevToolsConnection>(conn);
    auto r = startSystemMonitor(Context::background(), *devTools, 10);
    EXPECT_TRUE(r) << r.error().text();
    mon = *r;
    return *mon;
  }
  std::unique_ptr<DevToolsConnection> devTools;
  SystemMonitorPtr mon;
};

TEST_F(SysmonTest, StartConfiguresAndStreamsSamples) {
  // The empty handler takes the place of the simulated one, so the only sample is the one pushed
  // below and the expected numbers are fixed.
  device->onCall(kSys, std::string(p::kSelStart), [](fakes::DtxPeerCall&) {});  // the test streams itself
  auto& m = start();
  // Both subscriptions are made before the push, so their queues exist when the sample is
  // published.
  auto samples = m.ReceiveSystemSample(Context::background());
  auto cpu = m.ReceiveCPUUsage(Context::background());

  auto cfgCall = peer->calls(std::string(p::kSelSetConfig));
  ASSERT_EQ(cfgCall.size(), 1u);
  auto cfgV = unarchivedArg(cfgCall[0], 0);
  ASSERT_TRUE(cfgV.asDict());
  const auto& cfg = *cfgV.asDict();
  // This is the 10 given to startSystemMonitor, sent on unchanged.
  EXPECT_EQ(cfg.at("ur").asInt(), 10);
  EXPECT_EQ(cfg.at("bm").asInt(), 0);
  EXPECT_EQ(cfg.at(std::string(p::kCfgSampleInterval)).asInt(), 500000000);
  EXPECT_EQ(cfg.at(std::string(p::kCfgSysAttrs)).asList()->size(), std::size(fakes::kSimSystemAttributes));
  // Waits until the start request has reached the peer before pushing, so the sample cannot
  // overtake it.
  ASSERT_TRUE(peer->waitFor([](const DtxMessage& x) { return selectorOf(x) == p::kSelStart; }));

  // One message serves both subscribers: the total load of 26.5 is expected in the system sample
  // and again in the CPU record.
  ASSERT_TRUE(peer->push(kSys, {.value = fakes::simulatedSysmonSample(3)}));
  auto s = samples->recv(Context::background().withTimeout(std::chrono::seconds(5)));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->System.size(), std::size(fakes::kSimSystemAttributes));
  EXPECT_EQ((*s)->System.at("netBytesIn"), 4500);  // named by the device's own attribute list
  EXPECT_DOUBLE_EQ((*s)->SystemCPU.TotalLoad, 26.5);
  EXPECT_EQ((*s)->SystemCPU.PerCPU.size(), size_t(fakes::kSimCpuCount));
  ASSERT_EQ((*s)->Processes.size(), 3u);
  for (const auto& row : (*s)->Processes) EXPECT_TRUE(row.count("pid") && row.count("name"));
  auto r = cpu->recv(Context::background().withTimeout(std::chrono::seconds(5)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->CPUCount, 6u);
  EXPECT_DOUBLE_EQ(r->SystemCPUUsage.CPU_TotalLoad, 26.5);

  ASSERT_TRUE(m.Stop());
  EXPECT_TRUE(peer->waitFor([](const DtxMessage& x) { return selectorOf(x) == p::kSelStop; }));
}

TEST_F(SysmonTest, StartFailsWhenAttributesFail) {
  // Starting depends on a second service for the attribute names. When that one refuses, the whole
  // start must fail, and the error must say which step it was.
  device->onCall(std::string(p::kServiceDeviceInfo), std::string(p::kSelSysmonProcessAttributes),
                 [](fakes::DtxPeerCall& c) { (void)c.replyError("Not allowed"); });
  connect();
  DevToolsConnection dt(conn);
  auto r = startSystemMonitor(Context::background(), dt, 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("process attributes"), std::string::npos) << r.error().text();
}

// A CPU record that is complete apart from the type, which the caller passes as a value so that a
// test can also give one of the wrong kind.
DtxValue cpuEntry(DtxValue type) {
  return DtxValue(ArchiveDict{{"CPUCount", DtxValue(uint64_t{2})},
                              {"EnabledCPUs", DtxValue(uint64_t{2})},
                              {"EndMachAbsTime", DtxValue(uint64_t{99})},
                              {"Type", std::move(type)},
                              {"SystemCPUUsage", DtxValue(ArchiveDict{{"CPU_TotalLoad", DtxValue(12.5)}})}});
}

TEST(SampleRecordTest, Shapes) {
  struct Case {
    const char* name;
    DtxValues payload;
    bool ok;
    const char* errorPart;
  };
  // Each case gets a step further into the parser than the one before: payload, list, entry,
  // dictionary, field. The error has to quote the offending value or name the field. A type of -1
  // must be refused and not wrap round to a huge unsigned number.
  const std::vector<Case> cases = {
      {"no payload", {}, false, "payload"},
      {"not a list", {DtxValue("x")}, false, "x"},
      {"empty list", {DtxValue(ArchiveList{})}, false, "empty"},
      {"entry not a dictionary", {DtxValue(ArchiveList{DtxValue(int64_t{4})})}, false, "4"},
      {"negative type", {DtxValue(ArchiveList{cpuEntry(DtxValue(int64_t{-1}))})}, false, "Type"},
      {"missing usage", {DtxValue(ArchiveList{DtxValue(ArchiveDict{{"CPUCount", DtxValue(uint64_t{1})}, {"EnabledCPUs", DtxValue(uint64_t{1})}, {"EndMachAbsTime", DtxValue(uint64_t{1})}, {"Type", DtxValue(uint64_t{1})}})})}, false, "SystemCPUUsage"},
      {"complete", {DtxValue(ArchiveList{cpuEntry(DtxValue(uint64_t{7}))})}, true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DtxMessage m;
    m.payload = tc.payload;
    auto r = parseSampleRecord(m);
    ASSERT_EQ(r.has_value(), tc.ok);
    if (!tc.ok) EXPECT_NE(r.error().text().find(tc.errorPart), std::string::npos) << r.error().text();
    else {
      EXPECT_EQ(r->Type, 7u);
      EXPECT_DOUBLE_EQ(r->SystemCPUUsage.CPU_TotalLoad, 12.5);
    }
  }
}

// The values carry no names; the one at index i belongs to the name at index i.
DtxValue systemRecord(ArchiveList values) {
  return DtxValue(ArchiveDict{{"Type", DtxValue(uint64_t{43})}, {"System", DtxValue(std::move(values))}});
}

TEST(SystemSampleTest, SystemEntriesFollowNames) {
  EXPECT_FALSE(parseSystemSample({}, {}, {}));
  auto nothing = parseSystemSample({cpuEntry(DtxValue(uint64_t{7}))}, {"a"}, {"pid"});
  ASSERT_TRUE(nothing);  // a sample, though it holds neither record
  EXPECT_TRUE(nothing->System.empty());
  EXPECT_TRUE(nothing->Processes.empty());

  // Two values for three names fill "a" and "b" and leave "c" out, so a missing key means the
  // device sent no value.
  auto fewer = parseSystemSample({systemRecord({DtxValue(int64_t{1}), DtxValue(int64_t{2})})}, {"a", "b", "c"}, {});
  EXPECT_EQ(fewer->System.size(), 2u);
  // The third value has no name and is dropped. 12.9 is cut to 12, and the text becomes 0 instead
  // of being skipped, which would shift the values after it.
  auto more = parseSystemSample({systemRecord({DtxValue(12.9), DtxValue("t"), DtxValue(int64_t{3})})}, {"a", "b"}, {});
  ASSERT_EQ(more->System.size(), 2u);
  EXPECT_EQ(more->System.at("a"), 12);
  EXPECT_EQ(more->System.at("b"), 0);

  // With no names given, a built-in list of 37 is used, so the last three of the 40 values are
  // dropped. Each value equals its index, so the results also give positions: vmSize is at index
  // 21 and vmHits at index 29.
  ArchiveList forty;
  for (int i = 0; i < 40; ++i) forty.emplace_back(int64_t{i});
  auto defaults = parseSystemSample({systemRecord(forty)}, {}, {});
  EXPECT_EQ(defaults->System.size(), 37u);
  EXPECT_EQ(defaults->System.at("vmSize"), 21);
  EXPECT_EQ(defaults->System.at("vmHits"), 29);
}

TEST(SystemSampleTest, ProcessRows) {
  // Three entries, of which only the first two are lists. The third is skipped without failing the
  // sample, which leaves two rows.
  ArchiveDict table{{"1", DtxValue(ArchiveList{DtxValue(uint64_t{1}), DtxValue("launchd")})},
                    {"2", DtxValue(ArchiveList{DtxValue(uint64_t{2})})},
                    {"3", DtxValue("not a row")}};
  DtxValue procs(ArchiveDict{{"Type", DtxValue(uint64_t{5})}, {"Processes", DtxValue(table)}});
  auto s = parseSystemSample({procs}, {}, {"pid", "name"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Processes.size(), 2u);
  // Adding both sizes avoids relying on the order of the rows: two keys from the full row and one
  // from the short row.
  size_t keys = s->Processes[0].size() + s->Processes[1].size();
  EXPECT_EQ(keys, 3u);  // one short row
  auto defaults = parseSystemSample({procs}, {}, {});
  bool sawName = false;
  for (const auto& row : defaults->Processes)
    if (row.count("msgRecv") && row.size() == 2 && row.count("pjobc")) sawName = true;
  EXPECT_TRUE(sawName);  // built-in process names start with msgRecv, pjobc
}

TEST(SystemMonitorQueueTest, KeepsNewestAndClosesOnCancel) {
  SystemMonitor m;
  auto ctxA = Context::background().withCancel();
  auto a = m.ReceiveSystemSample(ctxA);
  auto b = m.ReceiveSystemSample(Context::background());
  // The queue holds 16 samples, so publishing 0 to 19 pushes out 0 to 3 and leaves 4 at the front.
  for (int i = 0; i < 20; ++i) {
    auto s = std::make_shared<SystemSample>();
    s->System["n"] = i;
    m.publishSystemSample(s);  // never blocks, though nobody reads
  }
  ASSERT_EQ(a->size(), kSystemMonitorQueue);
  auto first = a->tryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->System.at("n"), 4);  // the four oldest were dropped
  // Cancelling ends only the subscription made with this context; b has its own and stays open.
  ctxA.cancel();
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(b->closed());
  // Publishing must still work after one subscriber has gone. The queue of b is already full, so
  // its oldest sample makes room and the size stays the same.
  m.publishSystemSample(std::make_shared<SystemSample>());
  EXPECT_EQ(b->size(), kSystemMonitorQueue);

  auto cpu = m.ReceiveCPUUsage(Context::background());
  // Seventeen records are one more than fits: record 0 is dropped and 1 is the first to be read.
  for (uint64_t i = 0; i < 17; ++i) m.publishCpuUsage(CpuUsageRecord{.CPUCount = i});
  EXPECT_EQ(cpu->tryRecv()->CPUCount, 1u);
}

}  // namespace
}  // namespace tovrax::dtx
