// Fixed-width decimal fields in text (the parts of a date and the like).
#pragma once

#include <cstddef>
#include <string_view>

namespace tovrax {

// Reads exactly n decimal digits starting at s[at] into *out (n small enough for an int). False, with
// *out untouched, when the text is shorter or one of them is not a digit.
inline bool readDigits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace tovrax
