/*
 * Checks UTF-8 to UTF-16 conversion in both directions, and number parsing and printing that
 * ignore the locale. Broken text is never refused but replaced by U+FFFD, whereas a malformed
 * number gives an empty optional.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "fakes/comma_locale.h"

namespace tovrax {
namespace {

TEST(Utf16, BothDirections) {
  struct Case {
    const char* why;
    std::string utf8;
    std::vector<uint16_t> units;
    std::string back;  // the UTF-8 the units turn into
  } cases[] = {
      {"ASCII and a BMP character", "a\xC3\xA9", {0x61, 0xE9}, "a\xC3\xA9"},
      {"an emoji is a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"each invalid byte is one U+FFFD", "\xFF\xC3", {0xFFFD, 0xFFFD}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an encoded surrogate is three invalid bytes", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> units;
    utf8ToUtf16(c.utf8, units);
    EXPECT_EQ(units, c.units) << c.why;
    EXPECT_EQ(utf16ToUtf8(units.data(), units.size()), c.back) << c.why;
  }
  // Unpaired halves, either alone or the wrong way round.
  std::vector<uint16_t> lone = {0xD83D, 0x61, 0xDE00, 0xDE00, 0xD83D};
  // The first half is followed by 'a', the next two are low halves and the last has no successor:
  // four replacements around one letter.
  EXPECT_EQ(utf16ToUtf8(lone.data(), lone.size()), "\xEF\xBF\xBD" "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Machine numbers in their C form, under any locale (the comma case is the point).
TEST(MachineNumbers, ParseAndFormatInTheCForm) {
  // Stays in force for the whole test, so each call below runs with a comma as the decimal sign.
  fakes::CommaLocale comma;
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"39.9042", 39.9042}, {"+1.5", 1.5},   {"-0.25", -0.25}, {"1e3", 1000.0}, {"12", 12.0},
               {"1e999", HUGE_VAL},  {"39,9042", {}}, {"", {}},         {"+", {}},       {"+-1", {}},
               {" 1", {}},           {"1 ", {}},      {"0x10", {}},     {"12x", {}}};
  // The whole text must be a number, so spaces and trailing letters refuse it, but 1e999 overflows
  // to infinity.
  for (const auto& c : cases) EXPECT_EQ(parseReal(c.text), c.value) << c.text;
  // NaN equals nothing, itself included, so it cannot stand in the table.
  EXPECT_TRUE(std::isnan(*parseReal("NaN")));
  EXPECT_TRUE(std::isinf(*parseReal("-Infinity")));
  EXPECT_EQ(formatGeneral(2.5), "2.5");
  EXPECT_EQ(formatGeneral(1234567.0), "1.23457e+06");
  EXPECT_EQ(formatFixed(39.9042, 6), "39.904200");
  // -0.25 is an exact tie and goes to the even digit.
  EXPECT_EQ(formatFixed(-0.25, 1), "-0.2");
}

}  // namespace
}  // namespace tovrax
