/*
 * Checks the energy client against the simulated device: the arguments it sends for starting,
 * stopping and sampling, and how it treats unusable sample replies. Each test opens the monitor,
 * calls it, then reads back what the peer recorded or looks at the returned error.
 */
#include "dtx/energy.h"

#include <gtest/gtest.h>

#include "dtx/dtx_fixture.h"
#include "fakes/dtx/sim_services.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
const std::string kEnergy(p::kServiceEnergy);

class EnergyTest : public DtxFixture {
 protected:
  void SetUp() override {
    DtxFixture::SetUp();
    fakes::addSimulatedServices(*device);
  }
  EnergyMonitor& openEnergy() {
    connect();
    devTools = std::make_unique<DevToolsConnection>(conn);
    auto r = openEnergyMonitor(*devTools);
    EXPECT_TRUE(r) << r.error().text();
    em = std::move(*r);
    return *em;
  }
  std::unique_ptr<DevToolsConnection> devTools;
  EnergyMonitorPtr em;
};

TEST_F(EnergyTest, StartAndStopSendThePidList) {
  auto& e = openEnergy();
  ASSERT_TRUE(e.StartSampling({412, 97}));
  ASSERT_TRUE(e.StopSampling({412, 97}));
  for (auto sel : {p::kSelEnergyStart, p::kSelEnergyStop}) {
    // Start and stop expect no reply, so the client can return before the device has read the
    // call; the test therefore waits for it to arrive.
    auto m = peer->waitFor([sel](const DtxMessage& x) { return selectorOf(x) == sel; });
    ASSERT_TRUE(m) << sel;
    EXPECT_FALSE(m->expectsReply);
    ASSERT_EQ(m->auxiliary.values.size(), 1u);
    auto l = unarchivedArg(*m, 0);
    ASSERT_TRUE(l.asList());
    ASSERT_EQ(l.asList()->size(), 2u);
    // The order of the pids must be kept as given.
    EXPECT_EQ((*l.asList())[0].asUint(), 412u);
    EXPECT_EQ((*l.asList())[1].asUint(), 97u);
  }
}

TEST_F(EnergyTest, SampleSendsEmptyDictThenPids) {
  auto& e = openEnergy();
  auto first = e.Sample({412});
  ASSERT_TRUE(first) << first.error().text();
  // Figures are keyed by the pid as decimal text, not as a number.
  ASSERT_TRUE(first->count("412"));
  auto second = e.Sample({412});
  ASSERT_TRUE(second);
  // The simulated figures change from sample to sample, so equal texts would mean a stale reply.
  EXPECT_NE(archiveValueText(first->at("412")), archiveValueText(second->at("412")));
  auto m = peer->calls(std::string(p::kSelEnergySample)).at(0);
  ASSERT_EQ(m.auxiliary.values.size(), 2u);
  auto d = unarchivedArg(m, 0);
  ASSERT_TRUE(d.asDict());
  EXPECT_TRUE(d.asDict()->empty());
  ASSERT_TRUE(unarchivedArg(m, 1).asList());
}

TEST_F(EnergyTest, SampleReplyErrors) {
  struct Case {
    const char* name;
    fakes::DtxCallHandler reply;
    const char* errorPart;
  };
  // An empty reply, a reply of the wrong type and an error from the device must all fail, each
  // with its own recognisable text.
  const std::vector<Case> cases = {
      {"no payload", [](fakes::DtxPeerCall& c) { (void)c.replyEmpty(); }, "no figures"},
      {"list", [](fakes::DtxPeerCall& c) { (void)c.reply(DtxValue(plist::ArchiveList{DtxValue("oddity")})); }, "oddity"},
      {"error reply", [](fakes::DtxPeerCall& c) { (void)c.replyError("Sampling not started"); }, "Sampling not started"},
  };
  auto& e = openEnergy();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The handler is replaced on the open connection, so one monitor serves all cases.
    device->onCall(kEnergy, std::string(p::kSelEnergySample), tc.reply);
    auto r = e.Sample({1});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(tc.errorPart), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace tovrax::dtx
