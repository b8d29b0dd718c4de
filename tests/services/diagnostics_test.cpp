// The diagnostics relay client against scripted peers: status rules of actions and queries, the
// MobileGestalt answer shapes, and the simulated device.
#include <gtest/gtest.h>

#include "base/context.h"
#include "device/manager.h"
#include "fakes/device/device_rig.h"
#include "fakes/device/scripted_peer.h"
#include "fakes/services/sim_services.h"
#include "services/diagnostics.h"

namespace tovrax {
namespace {

using fakes::ScriptedPeer;
using fakes::Step;
using plist::Value;
using plist::ValuePtr;

struct Peer {
  std::unique_ptr<ScriptedPeer> peer;
  std::unique_ptr<DiagnosticsRelayClient> client;
};
Peer withReply(ValuePtr expect, ValuePtr reply) {
  auto [cl, pe] = socketPair().value();
  Peer p;
  p.peer = std::make_unique<ScriptedPeer>(std::move(pe),
                                          std::vector<Step>{Step::expect(expect), Step::send(reply), Step::readToEnd()});
  p.client = std::make_unique<DiagnosticsRelayClient>(std::move(cl));
  return p;
}

TEST(DiagnosticsRelay, ActionSucceedsOnlyOnExactSuccess) {
  struct Case {
    ValuePtr reply;
    bool ok;
  };
  std::vector<Case> cases = {
      {Value::dict({{"Status", "Success"}}), true},
      {Value::dict({{"Status", "success"}}), false},
      {Value::dict({{"Status", "Failure"}}), false},
      {Value::dict({{"Status", 1}}), false},
      {Value::emptyDict(), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto p = withReply(Value::dict({{"Request", "Restart"},
                                    {"WaitForDisconnect", true},
                                    {"DisplayPass", true},
                                    {"DisplayFail", true}}),
                       cases[i].reply);
    auto st = p.client->diagnosticsRelayAction("Restart");
    EXPECT_EQ(static_cast<bool>(st), cases[i].ok);
    if (!st) {
      EXPECT_NE(st.error().text().find("Restart"), std::string::npos) << st.error().text();
    }
    (void)p.client->Close();
    EXPECT_TRUE(p.peer->finish()) << p.peer->failure();
  }
}

TEST(DiagnosticsRelay, QueryStatusAndResult) {
  auto entry = Value::dict({{"CurrentCapacity", 87}});
  struct Case {
    const char* name;
    ValuePtr reply;
    bool ok;
    size_t entries;
  };
  std::vector<Case> cases = {
      {"no status, result", Value::dict({{"Diagnostics", entry}}), true, 1},
      {"success, no result", Value::dict({{"Status", "Success"}}), true, 0},
      {"success, result of another type", Value::dict({{"Status", "Success"}, {"Diagnostics", "x"}}), true, 0},
      {"other status", Value::dict({{"Status", "UnknownRequest"}, {"Diagnostics", entry}}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = withReply(Value::dict({{"Request", "IORegistry"}, {"EntryClass", "IOPMPowerSource"}}), c.reply);
    auto r = p.client->IORegEntryQuery("IOPMPowerSource");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)->size(), c.entries);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("UnknownRequest"), std::string::npos) << r.error().text();
    }
    (void)p.client->Close();
    EXPECT_TRUE(p.peer->finish()) << p.peer->failure();
  }
  auto byName = withReply(Value::dict({{"Request", "IORegistry"}, {"EntryName", "*"}}),
                          Value::dict({{"Diagnostics", entry}}));
  EXPECT_TRUE(byName.client->IORegEntryQueryName("*"));
  (void)byName.client->Close();
  EXPECT_TRUE(byName.peer->finish()) << byName.peer->failure();
}

TEST(DiagnosticsRelay, MobileGestaltAnswers) {
  auto inner = Value::dict({{"Status", "Success"}, {"ProductType", "iPhone14,2"}});
  struct Case {
    const char* name;
    ValuePtr reply;
    bool ok;
    std::vector<std::string> keys;  // of the answer
    bool unavailable;
  };
  std::vector<Case> cases = {
      {"inner dictionary, its status kept",
       Value::dict({{"Status", "Success"}, {"Diagnostics", Value::dict({{"MobileGestalt", inner}})}}), true,
       {"ProductType", "Status"}, false},  // the frame is written with sorted keys
      {"flat result without status",
       Value::dict({{"Diagnostics", Value::dict({{"Status", "Success"}, {"ProductType", "iPhone14,2"}})}}), true,
       {"ProductType"}, false},
      {"flat result of status only", Value::dict({{"Diagnostics", Value::dict({{"Status", "Success"}})}}), false, {},
       false},
      {"no result", Value::dict({{"Status", "Success"}}), false, {}, false},
      {"deprecated",
       Value::dict({{"Status", "Success"},
                    {"Diagnostics", Value::dict({{"MobileGestalt", Value::dict({{"Status", "MobileGestaltDeprecated"}})}})}}),
       false, {}, true},
      {"failed status", Value::dict({{"Status", "Failure"}}), false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = withReply(Value::dict({{"Request", "MobileGestalt"}, {"MobileGestaltKeys", Value::array({"ProductType"})}}),
                       c.reply);
    auto r = p.client->MobileGestalt({"ProductType"});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)->keys(), c.keys);
    } else {
      ASSERT_FALSE(r);
      Error wrapped = wrap("device info", r.error());
      EXPECT_EQ(wrapped.is(errGestaltUnavailable), c.unavailable) << r.error().text();
    }
    (void)p.client->Close();
    EXPECT_TRUE(p.peer->finish()) << p.peer->failure();
  }
}

TEST(DiagnosticsRelay, MobileGestaltWithoutKeysSendsNothing) {
  auto [cl, pe] = socketPair().value();
  ScriptedPeer peer(std::move(pe), {Step::readToEnd()});
  DiagnosticsRelayClient client(std::move(cl));
  auto r = client.MobileGestalt({});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no MobileGestalt keys"), std::string::npos);
  (void)client.Close();
  EXPECT_TRUE(peer.finish());
}

TEST(DiagnosticsRelay, SimulatedDeviceAnswersBatteryGestaltAndRestart) {
  auto rig = fakes::DeviceRig::start().value();
  auto state = fakes::addDeviceServices(*rig->device);
  Context ctx = Context::background().withTimeout(std::chrono::seconds(10));
  auto client = newDiagnosticsRelayClient(ctx, rig->handle).value();
  auto battery = client->IORegEntryQuery(diagnostics::kClassBattery).value();
  EXPECT_EQ(battery->getPath({"IORegistry", "CurrentCapacity"})->asInt(), 87);
  auto model = client->IORegEntryQueryName("*").value();
  EXPECT_EQ(model->getPath({"IORegistry", "model"})->str(), "iPhone14,2");
  auto facts = client->MobileGestalt({"ProductType", "SerialNumber", "NoSuchKey"}).value();
  EXPECT_EQ(facts->getString("SerialNumber"), "F2LTESTSERIAL");
  EXPECT_FALSE(facts->has("NoSuchKey"));
  ASSERT_TRUE(client->diagnosticsRelayAction(diagnostics::kActionRestart));
  (void)client->Close();
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->actions, (std::vector<std::string>{"Restart"}));
}

TEST(DiagnosticsRelay, NewerSimulatedDeviceDeclinesGestalt) {
  auto rig = fakes::DeviceRig::start({.productVersion = "17.4"}).value();
  fakes::addDeviceServices(*rig->device);
  auto client = newDiagnosticsRelayClient(Context::background(), rig->handle).value();
  auto facts = client->MobileGestalt({"ProductType"});
  ASSERT_FALSE(facts);
  EXPECT_TRUE(facts.error().is(errGestaltUnavailable));
  (void)client->Close();
}

}  // namespace
}  // namespace tovrax
