// Helpers shared by the XML and text property-list forms: UTF-8 walking, the text of reals,
// the calendar arithmetic behind both date layouts, and turning byte offsets into line/column text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "plist/plist.h"
#include "plist/value.h"

namespace tovrax::plist::form {

// Containers nested deeper than this are refused by the XML and text readers (the recursion that
// reads them must stay bounded whatever the input).
inline constexpr int kMaxNesting = 512;
// Writers refuse trees nested deeper than this (the recursion that walks them must stay bounded).
inline constexpr int kMaxWriteNesting = 16 * 512;

// UTF-8 walking and the shortest real text live in base; the forms call them by these names.
using tovrax::appendUtf8;
using tovrax::decodeUtf8;
using tovrax::firstInvalidUtf8;
using tovrax::formatShortestReal;

// A real number text: decimal with optional sign, fraction and exponent; hexadecimal with a binary
// exponent ("0x1.8p3"); "nan", "inf" or "infinity" in any letter case, with an optional sign.
// A finite text whose value overflows a double is an error.
Result<double> parseRealText(std::string_view text);

// Calendar arithmetic (proleptic Gregorian, UTC).
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
CivilTime civilFromUnix(int64_t seconds);
// Null when a field is out of its range (month 1-12, day valid in that month, hour 0-23, ...).
std::optional<int64_t> unixFromCivil(const CivilTime& t);

// The ISO 8601 layout of XML dates: written "YYYY-MM-DDTHH:MM:SSZ" in UTC; read with "Z", a
// "+HH:MM"/"-HH:MM" offset, or no offset (UTC).
Result<std::string> formatIsoDate(const Date& d);
Result<Date> parseIsoDate(std::string_view text);

// A 4096-byte buffer over a sink. After the first failed write every later write fails with the
// same error; flush() delivers what is buffered.
class BufferedSink final : public ByteSink {
 public:
  explicit BufferedSink(ByteSink& out) : out_(out) { buf_.reserve(kSize); }
  static constexpr size_t kSize = 4096;
  Status write(ByteView bytes) override;
  Status write(std::string_view s) {
    return write(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  Status flush();

 private:
  ByteSink& out_;
  std::string buf_;
  std::optional<Error> err_;
};

// 1-based line and column (in bytes) of a byte offset of `in`, as "line L, column C".
std::string lineColumnText(ByteView in, size_t offset);

// Text for an error message: the string in quotation marks with control and non-ASCII bytes as \xNN,
// cut after 40 bytes.
std::string quoteForError(std::string_view s);

}  // namespace tovrax::plist::form
