// The legacy location message: its bytes, and one write per position.
#include <gtest/gtest.h>

#include <mutex>

#include "base/context.h"
#include "device/manager.h"
#include "fakes/comma_locale.h"
#include "fakes/device/device_rig.h"
#include "fakes/services/sim_services.h"
#include "services/location_legacy.h"
#include "services/reply_text.h"

namespace tovrax {
namespace {

TEST(LegacyLocation, CoordinateText) {
  struct Case {
    double v;
    const char* text;
  };
  for (const auto& c : {Case{37.5, "37.500000"}, Case{-122.0312, "-122.031200"}, Case{0.0000004, "0.000000"},
                        Case{0.0000005000001, "0.000001"}, Case{180, "180.000000"}, Case{-0.25, "-0.250000"},
                        Case{1e-300, "0.000000"}}) {
    EXPECT_EQ(formatLegacyCoordinate(c.v), c.text) << c.v;
  }
}

// Numbers written for the device keep their "." under a decimal-comma locale.
TEST(LegacyLocation, CoordinatesAndReplyNumbersUnderACommaLocale) {
  fakes::CommaLocale comma;
  SKIP_WITHOUT_COMMA_LOCALE(comma);
  EXPECT_EQ(formatLegacyCoordinate(39.9042), "39.904200");
  EXPECT_EQ(replyText(plist::Value::dict({{"v", plist::Value::real(2.5)}, {"w", plist::Value::real(1e-7)}})),
            "{v: 2.5, w: 1e-07}");
}

TEST(LegacyLocation, MessageBytes) {
  Bytes want{0, 0, 0, 0, 0, 0, 0, 9};
  for (char ch : std::string("37.500000")) want.push_back(static_cast<uint8_t>(ch));
  for (uint8_t b : {0, 0, 0, 11}) want.push_back(b);
  for (char ch : std::string("-122.031200")) want.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(want.size(), 32u);
  EXPECT_EQ(encodeLegacyLocation(37.5, -122.0312), want);
}

// Counts the writes that reach it.
class CountingStream : public Stream {
 public:
  Result<size_t> read(std::span<uint8_t>) override { return size_t{0}; }
  Status write(ByteView data) override {
    writes.push_back(Bytes(data.begin(), data.end()));
    return ok();
  }
  Status close() override { return ok(); }
  Status setReadDeadline(TimePoint) override { return ok(); }
  Status setWriteDeadline(TimePoint) override { return ok(); }
  std::vector<Bytes> writes;
};

TEST(LegacyLocation, OneWritePerPosition) {
  auto s = std::make_unique<CountingStream>();
  auto* raw = s.get();
  LegacyLocationSimulator sim(std::move(s));
  ASSERT_TRUE(sim.Set(37.5, -122.0312));
  ASSERT_TRUE(sim.Set(1, 2));
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[0], encodeLegacyLocation(37.5, -122.0312));
}

TEST(LegacyLocation, WriteFailureIsReported) {
  auto [cl, pe] = socketPair().value();
  (void)pe->close();
  LegacyLocationSimulator sim(std::move(cl));
  (void)sim.Close();
  auto st = sim.Set(1, 2);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("legacy location: send position"), std::string::npos);
}

TEST(LegacyLocation, SimulatedDeviceReadsThePosition) {
  auto rig = fakes::DeviceRig::start().value();
  auto state = fakes::addDeviceServices(*rig->device);
  auto sim = newLegacyLocationSimulator(Context::background(), rig->handle).value();
  ASSERT_TRUE(sim->Set(48.8584, 2.2945));
  (void)sim->Close();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(state->mu);
      if (!state->locations.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lock(state->mu);
  ASSERT_EQ(state->locations.size(), 1u);
  EXPECT_DOUBLE_EQ(state->locations[0].first, 48.8584);
  EXPECT_DOUBLE_EQ(state->locations[0].second, 2.2945);
}

}  // namespace
}  // namespace tovrax
