// UTF-8 walking and the shortest text of a real number, shared by the property-list forms, the
// database value texts and the export writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrax {

// Decodes one UTF-8 character from p[0..n). Returns its width (1..4) and stores the character, or 0
// for a sequence that is not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included; a truncated sequence too).
int decodeUtf8(const uint8_t* p, size_t n, char32_t* out);
inline int decodeUtf8(std::string_view s, size_t at, char32_t* out) {
  return decodeUtf8(reinterpret_cast<const uint8_t*>(s.data()) + at, s.size() - at, out);
}
// Appends the UTF-8 encoding of c (c must be a scalar value up to U+10FFFF).
void appendUtf8(std::string& out, char32_t c);
// Offset of the first byte that does not start a valid UTF-8 sequence, or npos.
size_t firstInvalidUtf8(std::string_view s);

// Appends UTF-8 text as UTF-16 code units; an invalid UTF-8 byte counts as one U+FFFD, a character
// above U+FFFF as a surrogate pair.
void utf8ToUtf16(std::string_view s, std::vector<uint16_t>& out);
// UTF-8 of UTF-16 code units; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(const uint16_t* units, size_t n);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per invalid byte).
std::string toValidUtf8(std::string_view s);

// The shortest decimal text that reads back as the same double, in the general format: plain
// notation for decimal exponents -4 to 5, else "d.ddde+XX". Infinities are "inf" / "-inf", NaN "nan".
std::string formatShortestReal(double v);

// Numbers read and written for machines (device messages, database texts, coordinates) in the C
// form whatever the process locale: under a decimal-comma locale strtod stops at the "." and
// printf writes ",". parseReal takes the whole text (an optional leading "+" or "-", digits with a
// "." and an exponent, or "nan"/"inf"/"infinity" in any case) and nothing else.
std::optional<double> parseReal(std::string_view s);
// printf's "%.<precision>g" and "%.<decimals>f", always with a ".".
std::string formatGeneral(double v, int precision = 6);
std::string formatFixed(double v, int decimals);

// The text without the ASCII white space around it.
std::string trimSpace(std::string_view s);

}  // namespace tovrax
