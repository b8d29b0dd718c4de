// The configuration-profile client against scripted peers and the simulated profile store.
#include <gtest/gtest.h>

#include "base/context.h"
#include "device/manager.h"
#include "fakes/device/device_rig.h"
#include "fakes/device/scripted_peer.h"
#include "fakes/services/sim_services.h"
#include "plist/plist.h"
#include "services/profiles.h"

namespace tovrax {
namespace {

using fakes::ScriptedPeer;
using fakes::Step;
using plist::Value;
using plist::ValuePtr;

TEST(ProfileService, ListReplies) {
  auto manifest = Value::dict({{"p1", Value::dict({{"Description", "first"}, {"IsActive", true}})},
                               {"p2", Value::dict({{"Description", 7}})}});
  auto metadata = Value::dict({{"p1", Value::dict({{"PayloadDisplayName", "One"},
                                                   {"PayloadUUID", "U1"},
                                                   {"PayloadDescription", "d1"},
                                                   {"PayloadVersion", 3},
                                                   {"PayloadRemovalDisallowed", true}})},
                               {"p2", Value::dict({{"PayloadVersion", Value::integer(2)}})}});
  struct Case {
    const char* name;
    ValuePtr reply;
    bool ok;
    std::vector<ProfileInfo> want;
    const char* errorText;
  };
  std::vector<Case> cases = {
      {"full",
       Value::dict({{"OrderedIdentifiers", Value::array({"p1", 5, "p2"})},
                    {"ProfileManifest", manifest},
                    {"ProfileMetadata", metadata}}),
       true,
       {{"p1", "first", true, "d1", "One", "U1", 3, true}, {"p2", "", false, "", "", "", 2, false}},
       nullptr},
      {"identifiers only", Value::dict({{"OrderedIdentifiers", Value::array({"p1"})}}), true,
       {{"p1", "", false, "", "", "", 0, false}}, nullptr},
      {"empty list, failed status", Value::dict({{"OrderedIdentifiers", Value::array({})}, {"Status", "Error"}}), true,
       {}, nullptr},
      {"no identifier list", Value::dict({{"Status", "Acknowledged"}}), false, {}, "Acknowledged"},
      {"identifier list of another type", Value::dict({{"OrderedIdentifiers", "p1"}}), false, {}, "\"p1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cl, pe] = socketPair().value();
    ScriptedPeer peer(std::move(pe), {Step::expect(Value::dict({{"RequestType", "GetProfileList"}})),
                                      Step::send(c.reply), Step::readToEnd()});
    ProfileServiceClient client(std::move(cl));
    auto list = client.List();
    if (c.ok) {
      ASSERT_TRUE(list) << list.error().text();
      ASSERT_EQ(list->size(), c.want.size());
      for (size_t i = 0; i < c.want.size(); ++i) {
        const auto &g = (*list)[i], &w = c.want[i];
        EXPECT_EQ(g.Identifier, w.Identifier);
        EXPECT_EQ(g.Description, w.Description);
        EXPECT_EQ(g.IsActive, w.IsActive);
        EXPECT_EQ(g.PayloadDescription, w.PayloadDescription);
        EXPECT_EQ(g.PayloadDisplayName, w.PayloadDisplayName);
        EXPECT_EQ(g.PayloadUUID, w.PayloadUUID);
        EXPECT_EQ(g.PayloadVersion, w.PayloadVersion);
        EXPECT_EQ(g.PayloadRemovalDisallowed, w.PayloadRemovalDisallowed);
      }
    } else {
      ASSERT_FALSE(list);
      EXPECT_NE(list.error().text().find(c.errorText), std::string::npos) << list.error().text();
    }
    (void)client.Close();
    EXPECT_TRUE(peer.finish()) << peer.failure();
  }
}

TEST(ProfileService, InstallAndRemoveNeedTheAcknowledgedStatus) {
  struct Case {
    const char* name;
    bool install;
    ValuePtr reply;
    bool ok;
  };
  std::vector<Case> cases = {
      {"install acknowledged", true, Value::dict({{"Status", "Acknowledged"}}), true},
      {"install error", true, Value::dict({{"Status", "Error"}}), false},
      {"install without status", true, Value::emptyDict(), false},
      {"remove acknowledged", false, Value::dict({{"Status", "Acknowledged"}}), true},
      {"remove without status", false, Value::emptyDict(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cl, pe] = socketPair().value();
    ValuePtr expect = c.install ? Value::dict({{"RequestType", "InstallProfile"}, {"Payload", Bytes{'<', 'p'}}})
                                : Value::dict({{"RequestType", "RemoveProfile"}, {"ProfileIdentifier", "com.x"}});
    ScriptedPeer peer(std::move(pe), {Step::expect(expect), Step::send(c.reply), Step::readToEnd()});
    ProfileServiceClient client(std::move(cl));
    Bytes payload{'<', 'p'};
    auto st = c.install ? client.Install(payload) : client.Remove("com.x");
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st && !c.install) {
      EXPECT_NE(st.error().text().find("com.x"), std::string::npos) << st.error().text();
    }
    (void)client.Close();
    EXPECT_TRUE(peer.finish()) << peer.failure();
  }
}

TEST(ProfileService, EmptyProfileIsRefusedWithoutTraffic) {
  auto [cl, pe] = socketPair().value();
  ScriptedPeer peer(std::move(pe), {Step::readToEnd()});
  ProfileServiceClient client(std::move(cl));
  auto st = client.Install({});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("empty profile"), std::string::npos);
  (void)client.Close();
  EXPECT_TRUE(peer.finish());
  EXPECT_TRUE(peer.received().empty());
}

TEST(ProfileService, SimulatedStoreInstallsListsAndRemoves) {
  auto rig = fakes::DeviceRig::start().value();
  fakes::addDeviceServices(*rig->device);
  auto client = newProfileServiceClient(Context::background(), rig->handle).value();
  EXPECT_EQ(client->List().value().size(), 2u);
  auto profile = plist::EncodePlistBytes(Value::dict({{"PayloadIdentifier", "com.example.vpn"},
                                                      {"PayloadDisplayName", "VPN"},
                                                      {"PayloadUUID", "5E1C"},
                                                      {"PayloadVersion", 1},
                                                      {"PayloadType", "Configuration"}}),
                                         plist::PlistFormat::Xml)
                     .value();
  ASSERT_TRUE(client->Install(profile));
  auto list = client->List().value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].Identifier, "com.example.vpn");
  EXPECT_EQ(list[2].PayloadDisplayName, "VPN");
  EXPECT_FALSE(client->Install(asBytes("not a profile")));
  ASSERT_TRUE(client->Remove("com.example.vpn"));
  EXPECT_FALSE(client->Remove("com.example.vpn"));
  EXPECT_EQ(client->List().value().size(), 2u);
  (void)client->Close();
}

}  // namespace
}  // namespace tovrax
