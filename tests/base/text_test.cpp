#include "base/text.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(utf16ToUtf8(lone.data(), lone.size()), "\xEF\xBF\xBD" "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tovrax
