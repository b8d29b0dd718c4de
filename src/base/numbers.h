// Stored reals made whole numbers. A real read from a database, a property list or a device reply
// can be NaN, infinite or far beyond 64 bits, and converting such a value to an integer is
// undefined behaviour: every such conversion goes through here.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tovrax {

// The whole part (toward zero) of v, or none when v is NaN, infinite or its whole part does not
// fit in 64 signed bits.
inline std::optional<int64_t> wholeInt64(double v) {
  // 2^63 is exact as a double; every double below it (and at or above -2^63) converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(v) || !(v < kLimit) || !(v >= -kLimit)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// a + b, held at the limits instead of overflowing.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace tovrax
