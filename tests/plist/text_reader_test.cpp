#include "plist/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "plist/plist.h"
#include "plist/value.h"

namespace tovrax::plist {
namespace {

ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

Result<ValuePtr> readText(std::string_view s, PlistFormat* format = nullptr) {
  PlistFormat f = PlistFormat::Auto;
  auto r = readTextPlist(view(s), &f);
  if (format) *format = f;
  return r;
}

std::string err(std::string_view s) {
  auto r = readText(s);
  if (r) return "no error";
  EXPECT_TRUE(r.error().is(errPlistMalformed)) << r.error().text();
  return r.error().text();
}

TEST(TextReader, OpenStepDocument) {
  PlistFormat f;
  auto r = readText("// a comment\n{ name = \"tovrax \\\"x\\\"\"; list = (a, \"\", b,); /* block */ data = <0a 0B>;"
                    " nested = { k = v; }; self; }",
                    &f);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(f, PlistFormat::OpenStep);
  EXPECT_TRUE(equalTrees(*r, Value::dict({{"name", "tovrax \"x\""},
                                           {"list", Value::array({"a", "b"})},
                                           {"data", Bytes{0x0A, 0x0B}},
                                           {"nested", Value::dict({{"k", "v"}})},
                                           {"self", "self"}})));
}

TEST(TextReader, GNUstepTypedValues) {
  struct Case {
    const char* text;
    ValuePtr want;
  };
  const Case cases[] = {
      {"<*I5>", Value::unsignedInteger(5)},
      {"<*I-5>", Value::integer(-5)},
      {"<*I\"42\">", Value::unsignedInteger(42)},
      {"<*I18446744073709551615>", Value::unsignedInteger(UINT64_MAX)},
      {"<*R2.5>", Value::real(2.5)},
      {"<*R-inf>", Value::real(-std::numeric_limits<double>::infinity())},
      {"<*BY>", Value::boolean(true)},
      {"<*BN>", Value::boolean(false)},
      {"<*BYES>", Value::boolean(true)},
      {"<*D2001-01-01 01:00:00 +0100>", Value::date(Date{978307200, 0, 0})},
      {"<*D\"2001-01-01 00:00:00 +0000\">", Value::date(Date{978307200, 0, 0})},
      {"<[AQID]>", Value::data({1, 2, 3})},
      {"<[ AQ\nID ]>", Value::data({1, 2, 3})},
  };
  for (const auto& c : cases) {
    PlistFormat f;
    auto r = readText(c.text, &f);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_TRUE(equalTrees(*r, c.want)) << c.text;
    EXPECT_EQ(f, PlistFormat::GNUstep) << c.text;
  }
  auto n = readText("<*Rnan>");
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan((*n)->realValue()));
}

TEST(TextReader, Errors) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"<*I>", "empty"},
      {"<*I\">", "empty typed value"},
      {"<*I\"\">", "empty integer"},
      {"<*I1x>", "invalid integer"},
      {"<*I18446744073709551616>", "invalid integer"},
      {"<*I-9223372036854775809>", "invalid integer"},
      {"<*B\"\">", "empty boolean"},
      {"<*Rx>", "invalid real"},
      {"<*R1e999>", "out of range"},
      {"<*D2001-01-01>", "invalid date"},
      {"<*X1>", "unknown typed value"},
      {"<*>", "without a type letter"},
      {"<*", "unterminated typed value"},
      {"<*I5", "unterminated typed value"},
      {"<[AQI]>", "base64"},
      {"<[AQID", "unterminated base64"},
      {"<[AQID]x", "]>"},
      {"<0a 0>", "odd number"},
      {"<0g>", "'g'"},
      {"<0a", "unterminated data"},
      {"\"abc", "unterminated quoted string"},
      {"(a, b", "unterminated array"},
      {"{a = b;", "unterminated dictionary"},
      {"{a = b}", "missing ';'"},
      {"{a b;}", "missing '='"},
      {"{= b;}", "unexpected character '='"},
      {"(a, ;)", "unexpected character ';'"},
      {"/* never closed", "unterminated block comment"},
      {"(a) b", "garbage after the end"},
      {"{a=b;} x", "garbage after the end"},
      {"{a=b;}\n\n  )", "line 2, character 2"},
  };
  for (const auto& c : cases) EXPECT_NE(err(c.text).find(c.says), std::string::npos) << c.text << " -> " << err(c.text);
  auto r = readText("(\n\"x");
  ASSERT_FALSE(r);
  auto* p = r.error().as<PlistFormatError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->format, "text");
  EXPECT_EQ(p->position, 2);
}

TEST(TextReader, QuotedStringEscapes) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
      {R"("\\\"")", "\\\""},
      {R"("\351")", "\xC3\xA9"},
      {R"("\0")", std::string(1, '\0')},
      {R"("\1012")", "A2"},           // at most three octal digits
      {R"("\U4e2d")", "\xE4\xB8\xAD"},
      {R"("\U4E2Dx")", "\xE4\xB8\xADx"},
      {R"("\U")", std::string(1, '\0')},
      {R"("\Ud800")", "\xEF\xBF\xBD"},  // a surrogate has no character
      {R"("\q\8")", "q8"},               // unknown escapes drop the backslash
      {"\"raw \xF0\x9F\x98\x80 line\nbreak\"", "raw \xF0\x9F\x98\x80 line\nbreak"},
  };
  for (const auto& c : cases) {
    auto r = readText(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ((*r)->str(), c.want) << c.text;
  }
}

TEST(TextReader, BareStrings) {
  // Latin-1 characters end a bare string, characters above U+00FF do not.
  // "a" alone, then the strings-file reading fails at the U+00E9.
  EXPECT_NE(err("a\xC3\xA9").find("missing '='"), std::string::npos);
  auto r = readText("a\xE4\xB8\xAD.b");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->str(), "a\xE4\xB8\xAD.b");
  auto slashes = readText("(a//b, c/*d)");
  ASSERT_TRUE(slashes) << slashes.error().text();
  EXPECT_TRUE(equalTrees(*slashes, Value::array({"a//b", "c/*d"})));
}

TEST(TextReader, StringsFiles) {
  auto r = readText("/* Localizable */\n\"a\" = \"b\";\nc = d;\nself;\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(equalTrees(*r, Value::dict({{"a", "b"}, {"c", "d"}, {"self", "self"}})));
  auto closed = readText("a = b; } ignored");
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_TRUE(equalTrees(*closed, Value::dict({{"a", "b"}})));
  EXPECT_NE(err("a = b; c").find("missing '='"), std::string::npos);
  auto rep = readText("{a = 1; b = 2; a = 3;}");
  ASSERT_TRUE(rep);
  EXPECT_TRUE(equalTrees(*rep, Value::dict({{"a", "3"}, {"b", "2"}})));
}

TEST(TextReader, EmptyInputsAreEmptyDictionaries) {
  for (const char* s : {"", " \n\t", "// only a comment", "/* block */ // line\r\n"}) {
    PlistFormat f = PlistFormat::Auto;
    auto r = readText(s, &f);
    ASSERT_TRUE(r) << s;
    EXPECT_TRUE((*r)->isDict() && (*r)->size() == 0) << s;
    EXPECT_EQ(f, PlistFormat::OpenStep);
  }
}

TEST(TextReader, UidDictionaries) {
  auto os = readText("({CF$UID = 7;}, {CF$UID = \"8\";}, {CF$UID = x;})");
  ASSERT_TRUE(os) << os.error().text();
  EXPECT_TRUE(equalTrees(*os, Value::array({Value::uid(7), Value::uid(8), Value::dict({{"CF$UID", "x"}})})));
  // Once the document is GNUstep, only a typed integer counts.
  auto gs = readText("(<*I1>, {CF$UID = 7;}, {CF$UID = <*I9>;})");
  ASSERT_TRUE(gs) << gs.error().text();
  EXPECT_TRUE(equalTrees(*gs, Value::array({Value::unsignedInteger(1), Value::dict({{"CF$UID", "7"}}), Value::uid(9)})));
}

TEST(TextReader, Encodings) {
  auto utf16 = [](std::u16string_view s, bool big, bool bom) {
    std::string out;
    if (bom) out += big ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : s) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += big ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  const std::u16string doc = u"{k = \"\u00e9\U0001F600\";}";
  const std::string want = "\xC3\xA9\xF0\x9F\x98\x80";
  for (bool big : {false, true}) {
    for (bool bom : {false, true}) {
      auto r = readText(utf16(doc, big, bom));
      ASSERT_TRUE(r) << big << bom << ": " << r.error().text();
      EXPECT_EQ((*r)->getString("k"), want) << big << bom;
    }
  }
  EXPECT_NE(err(utf16(doc, false, true) + "x").find("odd length"), std::string::npos);
  auto lone = readText(utf16(u"\"\xD800x\"", false, true));
  ASSERT_TRUE(lone);
  EXPECT_EQ((*lone)->str(), "\xEF\xBF\xBDx");
  auto bom = readText("\xEF\xBB\xBF(a)");
  ASSERT_TRUE(bom);
  EXPECT_TRUE(equalTrees(*bom, Value::array({"a"})));
  // Bytes that are not UTF-8 are replaced, never passed on.
  auto latin1 = readText("\"caf\xE9\"");
  ASSERT_TRUE(latin1);
  EXPECT_EQ((*latin1)->str(), "caf\xEF\xBF\xBD");
}

TEST(TextReader, DeepNestingIsRefused) {
  EXPECT_NE(err(std::string(100000, '(')).find("nested too deeply"), std::string::npos);
  std::string dicts;
  for (int i = 0; i < 100000; ++i) dicts += "{a=";
  EXPECT_NE(err(dicts).find("nested too deeply"), std::string::npos);
}

TEST(TextForms, WriterOutputReadsBack) {
  auto gnustep = Value::dict({{"a", Value::array({Value::integer(-1), Value::unsignedInteger(2), 0.5, true, false})},
                              {"d", Date{1709202896, 0, 0}},
                              {"e", ""},
                              {"s", "\x01\a\"\\ \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 a.b;c"},
                              {"u", Value::uid(4)},
                              {"x", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}}});
  for (const char* indent : {"", "\t"}) {
    Bytes out;
    BytesSink sink(out);
    ASSERT_TRUE(writeTextPlist(sink, gnustep, indent, PlistFormat::GNUstep));
    PlistFormat f;
    auto r = readTextPlist(out, &f);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(f, PlistFormat::GNUstep);
    EXPECT_TRUE(equalTrees(*r, gnustep)) << std::string(out.begin(), out.end());
  }
  auto openstep = Value::dict({{"a", Value::array({"x", Value::emptyDict()})},
                               {"s", "\x01\a\"\\ \xC3\xA9 \xE4\xB8\xAD a.b;c"},
                               {"t", Value::array({"a;b", "//c", "/*d", "a//b"})},
                               {"u", Value::uid(4)},
                               {"x", Bytes{9}}});
  Bytes out;
  BytesSink sink(out);
  ASSERT_TRUE(writeTextPlist(sink, openstep, "  ", PlistFormat::OpenStep));
  PlistFormat f;
  auto r = readTextPlist(out, &f);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(f, PlistFormat::OpenStep);
  EXPECT_TRUE(equalTrees(*r, openstep)) << std::string(out.begin(), out.end());
}

TEST(TextDate, Layout) {
  auto d = parseTextPlistDate("2024-02-29 12:34:56 -0130");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, (Date{1709215496, 0, -5400}));
  for (const char* bad : {"2024-02-29 12:34:56", "2024-02-29T12:34:56 +0000", "2024-02-30 00:00:00 +0000",
                          "2024-02-29 12:34:56 +00:00", "2024-02-29 12:34:56 +0000 "})
    EXPECT_FALSE(parseTextPlistDate(bad)) << bad;
  auto s = text::formatTextDate(*d);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "2024-02-29 14:04:56 +0000");
}

}  // namespace
}  // namespace tovrax::plist
