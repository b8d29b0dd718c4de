#include "plist/text.h"

#include <gtest/gtest.h>

#include <limits>

#include "plist/plist.h"
#include "plist/value.h"

namespace tovrax::plist {
namespace {

std::string writeText(const ValuePtr& v, PlistFormat f, std::string_view indent = "") {
  Bytes out;
  BytesSink sink(out);
  auto st = writeTextPlist(sink, v, indent, f);
  if (!st) return "error: " + st.error().text();
  return std::string(out.begin(), out.end());
}

TEST(TextWriter, ValuesInBothForms) {
  struct Case {
    const char* name;
    ValuePtr v;
    const char* openstep;
    const char* gnustep;
  };
  const Case cases[] = {
      {"bare string", Value::string("abc"), "abc", "abc"},
      {"dot", Value::string("a.b"), "\"a.b\"", "a.b"},
      {"semicolon", Value::string("a;b"), "\"a;b\"", "\"a;b\""},
      {"starts like a comment", Value::string("//x"), "\"//x\"", "\"//x\""},
      {"starts like a block comment", Value::string("/*x"), "\"/*x\"", "\"/*x\""},
      {"slashes inside", Value::string("a//b"), "a//b", "a//b"},
      {"space", Value::string("a b"), "\"a b\"", "\"a b\""},
      {"empty", Value::string(""), "\"\"", "\"\""},
      {"path", Value::string("$HOME/x"), "$HOME/x", "$HOME/x"},
      {"latin-1", Value::string("\xC3\xA9"), "\"\\351\"", "\"\\351\""},
      {"BMP", Value::string("\xE4\xB8\xAD"), "\"\\U4e2d\"", "\"\\U4e2d\""},
      {"beyond the BMP stays as itself", Value::string("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      {"escapes", Value::string("\a\b\v\f\\\"\t\n"), "\"\\a\\b\\v\\f\\\\\\\"\t\n\"", "\"\\a\\b\\v\\f\\\\\\\"\t\n\""},
      {"zero byte", Value::string(std::string("\0a", 2)), "\"\\000a\"", "\"\\000a\""},
      {"negative integer", Value::integer(-5), "-5", "<*I-5>"},
      {"unsigned integer", Value::integerBits(~uint64_t{0}, false), "18446744073709551615", "<*I18446744073709551615>"},
      {"real", Value::real(1234567.0), "1.234567e+06", "<*R1.234567e+06>"},
      {"infinite real", Value::real(-std::numeric_limits<double>::infinity()), "-inf", "<*R-inf>"},
      {"true", Value::boolean(true), "1", "<*BY>"},
      {"false", Value::boolean(false), "0", "<*BN>"},
      {"date in UTC", Value::date(Date{978307200, 0, 3600}), "\"2001-01-01 00:00:00 +0000\"", "<*D2001-01-01 00:00:00 +0000>"},
      {"data", Value::data({1, 2, 3, 4, 5}), "<01020304 05>", "<01020304 05>"},
      {"empty data", Value::data({}), "<>", "<>"},
      {"dictionary", Value::dict({{"b", "x"}, {"a", "b"}}), "{a=b;b=x;}", "{a=b;b=x;}"},
      {"quoted key", Value::dict({{"a b", "c"}}), "{\"a b\"=c;}", "{\"a b\"=c;}"},
      {"array", Value::array({"a", Value::array(std::vector<ValuePtr>{})}), "(a,(),)", "(a,(),)"},
      {"UID", Value::uid(7), "{CF$UID=7;}", "{CF$UID=<*I7>;}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeText(c.v, PlistFormat::OpenStep), c.openstep) << c.name;
    EXPECT_EQ(writeText(c.v, PlistFormat::GNUstep), c.gnustep) << c.name;
  }
}

TEST(TextWriter, IndentPutsEachEntryOnItsOwnLine) {
  EXPECT_EQ(writeText(Value::dict({{"a", "b"}}), PlistFormat::OpenStep, "\t"), "{\n\ta = b;\n}");
  EXPECT_EQ(writeText(Value::dict({{"a", Value::array({"x"})}}), PlistFormat::GNUstep, "  "),
            "{\n  a = (\n    x,\n  );\n}");
}

TEST(TextWriter, QuotingSetsOfBothForms) {
  // Every printable ASCII character alone: bare or quoted in each form.
  std::string openstepBare, gnustepBare;
  for (char c = 0x21; c < 0x7F; ++c) {
    std::string s(1, c);
    if (text::quoteTextString(s, PlistFormat::OpenStep).size() == 1) openstepBare += c;
    if (text::quoteTextString(s, PlistFormat::GNUstep).size() == 1) gnustepBare += c;
  }
  EXPECT_EQ(openstepBare, "$/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(gnustepBare, "!#$%&*+-./0123456789:?@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_abcdefghijklmnopqrstuvwxyz|~");
}

TEST(TextWriter, DatesOutsideFourDigitYearsAreAnError) {
  EXPECT_EQ(writeText(Value::date(Date{253402300800, 0, 0}), PlistFormat::GNUstep).rfind("error:", 0), 0u);
}

}  // namespace
}  // namespace tovrax::plist
