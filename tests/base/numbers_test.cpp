/*
 * Pins the edges of three integer helpers: a double cut to int64_t, seconds plus nanoseconds
 * turned into a clock time, and an addition that stops at the limits. The first two answer
 * out-of-range input with an empty optional, while the addition clamps. The expected values sit on
 * the last accepted input and the first refused one.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovrax {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Fractions are cut toward zero, so -0.5 gives 0. The range is lopsided: -2^63 is accepted because
// int64_t holds it, 2^63 is refused.
TEST(WholeInt64, RefusesWhatNoIntegerHolds) {
  const double two63 = 9223372036854775808.0;
  struct Case {
    double in;
    std::optional<int64_t> out;
  };
  const Case cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {-0.5, 0},
      {std::nextafter(two63, 0.0), int64_t(9223372036854774784)},  // the largest double below 2^63
      {-two63, kMin},
      {two63, std::nullopt},
      {std::nextafter(-two63, -1e300), std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wholeInt64(c.in), c.out) << c.in;
}

TEST(UnixTime, GivesNoTimeBeyondTheClock) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  auto ns = [](int64_t s, int64_t n = 0) { return unixTime<nanoseconds>(s, n); };
  auto count = [](auto t) { return t->time_since_epoch().count(); };
  // The nanosecond clock ends 9,223,372,036.854775807 s either side of 1970.
  EXPECT_EQ(count(ns(9223372036, 854775807)), kMax);
  EXPECT_EQ(count(ns(-9223372036, -854775808)), kMin);
  EXPECT_EQ(ns(9223372036, 854775808), std::nullopt);
  EXPECT_EQ(ns(9223372037), std::nullopt);
  EXPECT_EQ(ns(-9223372037), std::nullopt);
  EXPECT_EQ(ns(kMax), std::nullopt);
  EXPECT_EQ(ns(kMin), std::nullopt);
  // The nanoseconds are added to negative seconds too: -1000000000 + 500.
  EXPECT_EQ(count(ns(-1, 500)), -999999500);
  // Coarser clocks reach further and drop what their ticks cannot count.
  EXPECT_EQ(count(unixTime<seconds>(kMin, 999999999)), kMin);
  EXPECT_EQ(count(unixTime<std::chrono::microseconds>(1, 999)), 1000000);
  // One second past the last whole one that fits: 9223372036855 s is 9223372036855000000 µs, above
  // kMax.
  EXPECT_EQ(unixTime<std::chrono::microseconds>(kMax / 1000000 + 1), std::nullopt);
  // The system clock's own precision by default.
  EXPECT_EQ(unixTime(1700000000), std::chrono::system_clock::time_point(seconds(1700000000)));
}

TEST(SaturatingAdd, StopsAtTheLimits) {
  EXPECT_EQ(saturatingAdd(2, 3), 5);
  EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(saturatingAdd(kMax - 1, 1), kMax);
  EXPECT_EQ(saturatingAdd(kMin, -1), kMin);
  // Opposite signs cannot overflow, so the plain sum of -1 comes back.
  EXPECT_EQ(saturatingAdd(kMin, kMax), -1);
}

}  // namespace
}  // namespace tovrax
