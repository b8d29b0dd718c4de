/*
 * Checks the screenshot client against a simulated device. The bytes of a reply must come back
 * unchanged, while text, an empty reply and an error reply must each become an error that says
 * what happened. The fixture registers the simulated services first, then connects and opens the
 * channel, and the table test swaps the device's answer before each shot.
 */
#include "dtx/screenshot.h"

#include <gtest/gtest.h>

#include "dtx/dtx_fixture.h"
#include "fakes/dtx/sim_services.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
const std::string kShot(p::kServiceScreenshot);

class ScreenshotTest : public DtxFixture {
 protected:
  void SetUp() override {
    DtxFixture::SetUp();
    fakes::addSimulatedServices(*device);
  }
  ScreenshotService& openShots() {
    connect();
    devTools = std::make_unique<DevToolsConnection>(conn);
    auto r = openScreenshotService(*devTools);
    EXPECT_TRUE(r) << r.error().text();
    shots = std::move(*r);
    return *shots;
  }
  std::unique_ptr<DevToolsConnection> devTools;
  // Declared after devTools and therefore destroyed before the connection it was opened from.
  ScreenshotServicePtr shots;
};

TEST_F(ScreenshotTest, ReturnsThePngBytes) {
  auto& s = openShots();
  auto first = s.TakeScreenshot();
  ASSERT_TRUE(first) << first.error().text();
  const Bytes pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The size is asserted first because std::equal reads eight bytes from the image without
  // checking its end.
  ASSERT_GE(first->size(), pngSignature.size());
  EXPECT_TRUE(std::equal(pngSignature.begin(), pngSignature.end(), first->begin()));
  auto second = s.TakeScreenshot();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);  // the screen changed between shots
}

TEST_F(ScreenshotTest, ReplyShapes) {
  struct Case {
    const char* name;
    fakes::DtxCallHandler reply;
    // An empty byte string and no image are different outcomes: Bytes{} is a successful shot of
    // length zero, and nullopt expects a failure containing errorPart.
    std::optional<Bytes> image;  // none: an error
    const char* errorPart;
  };
  const std::vector<Case> cases = {
      {"empty byte string", [](fakes::DtxPeerCall& c) { (void)c.reply(DtxValue(Bytes{})); }, Bytes{}, ""},
      {"any bytes unchanged", [](fakes::DtxPeerCall& c) { (void)c.reply(DtxValue(Bytes{1, 2, 3})); }, Bytes{1, 2, 3}, ""},
      {"text", [](fakes::DtxPeerCall& c) { (void)c.reply(DtxValue("no display")); }, std::nullopt, "no display"},
      {"no payload", [](fakes::DtxPeerCall& c) { (void)c.replyEmpty(); }, std::nullopt, "no image"},
      {"error reply", [](fakes::DtxPeerCall& c) { (void)c.replyError("Screen locked"); }, std::nullopt, "Screen locked"},
  };
  auto& s = openShots();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Takes effect for the next shot on the channel already open, so a failed shot must not spoil
    // the one after it.
    device->onCall(kShot, std::string(p::kSelTakeScreenshot), tc.reply);
    auto got = s.TakeScreenshot();
    if (tc.image) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *tc.image);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(tc.errorPart), std::string::npos) << got.error().text();
    }
  }
}

TEST_F(ScreenshotTest, RefusedChannelFailsToOpen) {
  device->refuseService(kShot, "Service not available");
  connect();
  DevToolsConnection dt(conn);
  EXPECT_FALSE(openScreenshotService(dt));
}

}  // namespace
}  // namespace tovrax::dtx
