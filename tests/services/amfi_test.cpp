// The AMFI client: the request it sends and the strict success rule of the reply.
#include <gtest/gtest.h>

#include "base/context.h"
#include "device/manager.h"
#include "fakes/device/device_rig.h"
#include "fakes/device/scripted_peer.h"
#include "fakes/services/sim_services.h"
#include "services/amfi.h"

namespace tovrax {
namespace {

using fakes::ScriptedPeer;
using fakes::Step;
using plist::Value;
using plist::ValuePtr;

TEST(Amfi, RevealSendsOnlyTheActionCode) {
  auto [cl, pe] = socketPair().value();
  ScriptedPeer peer(std::move(pe), {Step::expect(nullptr, [](const ValuePtr& r) {
                                      auto a = r->get("action");
                                      return r->size() == 1 && a && a->isInteger() && a->asInt() == 0;
                                    }),
                                    Step::send(Value::dict({{"success", true}})), Step::readToEnd()});
  AmfiClient client(std::move(cl));
  EXPECT_TRUE(client.RevealDevMode());
  (void)client.Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(Amfi, SuccessOnlyWhenTrueAndNoError) {
  struct Case {
    const char* name;
    ValuePtr reply;
    bool ok;
    const char* errorText;
  };
  std::vector<Case> cases = {
      {"success true", Value::dict({{"success", true}}), true, nullptr},
      {"success true, empty error", Value::dict({{"success", true}, {"Error", ""}}), true, nullptr},
      {"success false", Value::dict({{"success", false}}), false, "success: false"},
      {"success as an integer", Value::dict({{"success", 1}}), false, "success: 1"},
      {"success with an error text", Value::dict({{"success", true}, {"Error", "Device is locked"}}), false,
       "Device is locked"},
      {"error only", Value::dict({{"Error", "not supported"}}), false, "not supported"},
      {"empty reply", Value::emptyDict(), false, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = checkAmfiReply(c.reply, "reveal developer mode");
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_NE(st.error().text().find("reveal developer mode"), std::string::npos) << st.error().text();
      EXPECT_NE(st.error().text().find(c.errorText), std::string::npos) << st.error().text();
    }
  }
}

TEST(Amfi, BrokenServiceNamesTheAction) {
  auto [cl, pe] = socketPair().value();
  ScriptedPeer peer(std::move(pe), {Step::expect(nullptr), Step::hangUp()});
  AmfiClient client(std::move(cl));
  auto st = client.RevealDevMode();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("amfi: reveal developer mode"), std::string::npos) << st.error().text();
}

TEST(Amfi, SimulatedDeviceRevealsTheOption) {
  auto rig = fakes::DeviceRig::start().value();
  auto state = fakes::addDeviceServices(*rig->device);
  auto client = newAmfiClient(Context::background(), rig->handle).value();
  EXPECT_TRUE(client->RevealDevMode());
  (void)client->Close();
  EXPECT_FALSE(newAmfiClient(Context::background(), static_cast<const DeviceHandle*>(nullptr)));
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->devModeReveals, 1);
}

}  // namespace
}  // namespace tovrax
