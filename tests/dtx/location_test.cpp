/*
 * Checks the location simulation client against the simulated device: the coordinates it sends,
 * the stop call, and how failures reach the caller. Arguments are read back from the calls the
 * peer recorded.
 */
#include "dtx/location.h"

#include <gtest/gtest.h>

#include "dtx/dtx_fixture.h"
#include "fakes/dtx/sim_services.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
const std::string kLoc(p::kServiceLocationSimulation);

class LocationTest : public DtxFixture {
 protected:
  void SetUp() override {
    DtxFixture::SetUp();
    fakes::addSimulatedServices(*device);
  }
  LocationSimulation& openLoc() {
    connect();
    devTools = std::make_unique<DevToolsConnection>(conn);
    auto r = openLocationSimulation(*devTools);
    EXPECT_TRUE(r) << r.error().text();
    loc = std::move(*r);
    return *loc;
  }
  std::unique_ptr<DevToolsConnection> devTools;
  LocationSimulationPtr loc;
};

TEST_F(LocationTest, StartSendsLatitudeThenLongitude) {
  auto& l = openLoc();
  ASSERT_TRUE(l.StartSimulateLocation(31.2304, 121.4737));
  // No polling is needed: StartSimulateLocation waits for the device's reply, so the call has been
  // recorded by the time it returns.
  auto calls = peer->calls(std::string(p::kSelSimulateLocation));
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].auxiliary.values.size(), 2u);
  auto lat = unarchivedArg(calls[0], 0);
  auto lon = unarchivedArg(calls[0], 1);
  // Both must arrive as doubles, and they are compared exactly because archiving must not lose
  // precision.
  ASSERT_TRUE(lat.get<double>() && lon.get<double>());
  EXPECT_EQ(*lat.get<double>(), 31.2304);
  EXPECT_EQ(*lon.get<double>(), 121.4737);
}

TEST_F(LocationTest, StopSendsNoArguments) {
  auto& l = openLoc();
  ASSERT_TRUE(l.StopSimulateLocation());
  auto calls = peer->calls(std::string(p::kSelStopLocationSimulation));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].auxiliary.values.empty());
}

TEST_F(LocationTest, DeviceErrorsAndSilenceAreReturned) {
  auto& l = openLoc();
  // Latitude ends at 90 degrees, so 91 is refused, and the device's message must reach the caller.
  auto bad = l.StartSimulateLocation(91.0, 0.0);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("Invalid location"), std::string::npos) << bad.error().text();

  // This handler never replies, so the call runs into the fixture's 300 ms limit and must end with
  // the deadline error.
  device->onCall(kLoc, std::string(p::kSelSimulateLocation), [](fakes::DtxPeerCall&) {});
  auto silent = l.StartSimulateLocation(1.0, 2.0);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(errDeadlineExceeded)) << silent.error().text();
}

}  // namespace
}  // namespace tovrax::dtx
