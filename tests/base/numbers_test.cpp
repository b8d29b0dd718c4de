#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovrax {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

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

TEST(SaturatingAdd, StopsAtTheLimits) {
  EXPECT_EQ(saturatingAdd(2, 3), 5);
  EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(saturatingAdd(kMax - 1, 1), kMax);
  EXPECT_EQ(saturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(saturatingAdd(kMin, kMax), -1);
}

}  // namespace
}  // namespace tovrax
