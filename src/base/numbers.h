// Stored reals made whole numbers. A real read from a database, a property list or a device reply
// can be NaN, infinite or far beyond 64 bits, and converting such a value to an integer is
// undefined behaviour: every such conversion goes through here.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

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

// The instant `seconds` (plus `nanos`, toward zero at the precision) after 1970-01-01 UTC as a
// system-clock time of precision D (the clock's own by default), or none when D cannot count that
// far. Making a time point straight from outside seconds multiplies them into the clock's ticks,
// which overflows past about 292 years either side of 1970 on the nanosecond clock: every date
// from outside (property lists, databases, device replies) becomes a time point here.
template <class D = std::chrono::system_clock::duration>
std::optional<std::chrono::time_point<std::chrono::system_clock, D>> unixTime(int64_t seconds, int64_t nanos = 0) {
  using Period = typename D::period;
  static_assert(Period::num == 1 && Period::den <= 1000000000, "a whole fraction of a second, nanoseconds at finest");
  static_assert(std::is_integral_v<typename D::rep>);
  typename D::rep ticks{};
  if (__builtin_mul_overflow(seconds, Period::den, &ticks)) return std::nullopt;
  if (__builtin_add_overflow(ticks, nanos / (1000000000 / Period::den), &ticks)) return std::nullopt;
  return std::chrono::time_point<std::chrono::system_clock, D>(D(ticks));
}

}  // namespace tovrax
