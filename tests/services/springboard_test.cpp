// The springboard icon client against scripted peers.
#include <gtest/gtest.h>

#include "base/context.h"
#include "device/manager.h"
#include "fakes/device/scripted_peer.h"
#include "services/springboard.h"

namespace tovrax {
namespace {

using fakes::ScriptedPeer;
using fakes::Step;
using plist::Value;

TEST(Springboard, IconReplies) {
  struct Case {
    const char* name;
    plist::ValuePtr reply;
    bool ok;
    Bytes png;
    const char* errorText;
  };
  std::vector<Case> cases = {
      {"data", Value::dict({{"pngData", Bytes{0x89, 'P', 'N', 'G'}}}), true, {0x89, 'P', 'N', 'G'}, nullptr},
      {"empty data", Value::dict({{"pngData", Bytes{}}}), true, {}, nullptr},
      {"a string instead of data", Value::dict({{"pngData", "not data"}}), false, {}, "\"not data\""},
      {"missing", Value::dict({{"other", 1}}), false, {}, "other: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cl, pe] = socketPair().value();
    ScriptedPeer peer(std::move(pe), {Step::expect(Value::dict({{"command", "getIconPNGData"}, {"bundleId", "com.x"}})),
                                      Step::send(c.reply), Step::readToEnd()});
    SpringboardClient client(std::move(cl));
    auto png = client.GetIconPNGData("com.x");
    if (c.ok) {
      ASSERT_TRUE(png) << png.error().text();
      EXPECT_EQ(*png, c.png);
    } else {
      ASSERT_FALSE(png);
      EXPECT_NE(png.error().text().find(c.errorText), std::string::npos) << png.error().text();
    }
    (void)client.Close();
    EXPECT_TRUE(peer.finish()) << peer.failure();
  }
}

TEST(Springboard, ClosedServiceFailsTheRequest) {
  auto [cl, pe] = socketPair().value();
  ScriptedPeer peer(std::move(pe), {Step::expect(nullptr), Step::hangUp()});
  SpringboardClient client(std::move(cl));
  auto png = client.GetIconPNGData("com.x");
  ASSERT_FALSE(png);
  EXPECT_NE(png.error().text().find("read icon reply"), std::string::npos) << png.error().text();
}

TEST(Springboard, OpeningWithoutADevice) {
  EXPECT_FALSE(newSpringboardClient(Context::background(), static_cast<const DeviceHandle*>(nullptr)));
  auto r = newSpringboardClient(Context::background(), DeviceHandle{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNoServiceDialer));
}

}  // namespace
}  // namespace tovrax
