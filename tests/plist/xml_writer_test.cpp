/*
 * Pins the exact text that writeXmlPlist produces for a value tree, and the errors it returns for
 * input it refuses. Small helpers collect the output in memory, either the whole document or just
 * the part inside the root tag, while other tests call the writer or xml::escapeXmlText directly
 * to see what reached the sink before a failure. Style 0 is compared under XML 1.0 and 1.1. Styles
 * 1 and 2 have layouts, escapes and number formats of their own, so their expected documents are
 * spelled out in full.
 */
#include "plist/xml_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plist/plist.h"
#include "plist/value.h"

namespace tovrax::plist {
namespace {

// Stops right after the opening plist tag, without a line break: style 0 writes one there only
// when an indent is given, so each test appends it as part of the body it expects.
const std::string kHeader10 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">";

Result<std::string> writeXml(const ValuePtr& root, std::string_view indent = "", std::string_view version = "1.0",
                             int style = 0) {
  Bytes out;
  BytesSink sink(out);
  TRY(writeXmlPlist(sink, root, indent, version, style));
  // Reached only when the writer succeeded; on an error TRY returns first and the bytes collected
  // so far are dropped.
  return std::string(out.begin(), out.end());
}

// The body of a document written without indent (what follows the root opening tag, before </plist>).
std::string body(const ValuePtr& root, std::string_view version = "1.0") {
  auto doc = writeXml(root, "", version);
  // A failure comes back as text, so that a comparison inside a table loop prints the cause beside
  // the wanted body and the loop goes on to the next case.
  if (!doc) return "error: " + doc.error().text();
  std::string s = *doc;
  size_t open = s.find("<plist version=\"1.0\">");
  size_t close = s.rfind("</plist>");
  if (open == std::string::npos || close == std::string::npos) return "bad document: " + s;
  // 21 is the length of the opening tag searched for above, so the body starts right behind it.
  open += 21;
  return s.substr(open, close - open);
}

Result<std::string> escaped(std::string_view text, std::string_view version) {
  Bytes out;
  BytesSink sink(out);
  TRY(xml::escapeXmlText(sink, text, version));
  return std::string(out.begin(), out.end());
}

TEST(XmlWriter, TabIndentPutsEachTagOnItsOwnLine) {
  auto doc = writeXml(Value::dict({{"a", "x"}}), "\t");
  ASSERT_TRUE(doc) << doc.error().text();
  // In style 0 the root value already sits one level deep: the dict has one tab, its key and value
  // have two. The closing plist tag is back at column 0 and no line break follows it.
  EXPECT_EQ(*doc, kHeader10 + "\n\t<dict>\n\t\t<key>a</key>\n\t\t<string>x</string>\n\t</dict>\n</plist>");
}

TEST(XmlWriter, NoIndentWritesTheBodyOnOneLine) {
  auto doc = writeXml(Value::dict({{"a", "x"}, {"n", Value::array({1, true})}}));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(*doc, kHeader10 +
                      "<dict><key>a</key><string>x</string><key>n</key><array><integer>1</integer><true/></array>"
                      "</dict></plist>");
}

TEST(XmlWriter, VersionOneOneHasItsOwnDeclaration) {
  auto doc = writeXml(Value::boolean(false), "", "1.1");
  ASSERT_TRUE(doc) << doc.error().text();
  // 39 characters are the whole first line including its line feed. The XML version shows in this
  // declaration, while the plist tag checked next still carries 1.0.
  EXPECT_EQ(doc->substr(0, 39), "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n");
  EXPECT_NE(doc->find("<plist version=\"1.0\"><false/></plist>"), std::string::npos);
}

TEST(XmlWriter, EmptyContainersAreNeverSelfClosed) {
  auto doc = writeXml(Value::array({Value::emptyDict(), Value::array(std::vector<ValuePtr>{})}), "\t");
  ASSERT_TRUE(doc) << doc.error().text();
  // The closing tag of an empty container gets a line of its own at the container's depth. Styles
  // 1 and 2 write a single self-closed tag instead.
  EXPECT_EQ(*doc, kHeader10 + "\n\t<array>\n\t\t<dict>\n\t\t</dict>\n\t\t<array>\n\t\t</array>\n\t</array>\n</plist>");
}

TEST(XmlWriter, LeavesByKind) {
  struct Case {
    const char* name;
    ValuePtr value;
    std::string want;
  };
  // Three bytes of 0xAB encode to q6ur. 33 such groups cover 99 bytes and the last byte gives
  // qw==, so the text has 33 * 4 + 4 = 136 characters, long enough to show that style 0 does not
  // wrap data.
  Bytes hundred(100, 0xAB);
  std::string hundredB64;
  for (int i = 0; i < 33; ++i) hundredB64 += "q6ur";
  hundredB64 += "qw==";
  // Each value is the root of its own document, written without indent under XML 1.0. The all-ones
  // integer must not come out as -1 when its bits are marked unsigned. The date passes 500 and
  // 3600 beside its seconds, and neither may leave a trace in the text. Byte order puts B (0x42)
  // before a (0x61) and b (0x62). Quotes, tab and line ends become numeric references here, which
  // the other two styles do not do.
  const Case cases[] = {
      {"empty string", Value::string(""), "<string/>"},
      {"empty data", Value::data({}), "<data/>"},
      {"empty key", Value::dict({{"", 1}}), "<dict><key/><integer>1</integer></dict>"},
      {"true", Value::boolean(true), "<true/>"},
      {"signed -1", Value::integer(-1), "<integer>-1</integer>"},
      {"unsigned all ones", Value::integerBits(~uint64_t{0}, false), "<integer>18446744073709551615</integer>"},
      {"data", Value::data({1, 2, 3}), "<data>AQID</data>"},
      {"data of 100 bytes is one line", Value::data(hundred), "<data>" + hundredB64 + "</data>"},
      {"date in UTC", Value::date(Date{978307200, 500, 3600}), "<date>2001-01-01T00:00:00Z</date>"},
      {"UID", Value::uid(7), "<dict><key>CF$UID</key><integer>7</integer></dict>"},
      {"keys in byte order", Value::dict({{"b", 1}, {"B", 2}, {"a", 3}}),
       "<dict><key>B</key><integer>2</integer><key>a</key><integer>3</integer><key>b</key><integer>1</integer></dict>"},
      {"escaped text", Value::string("a<b & c"), "<string>a&lt;b &amp; c</string>"},
      {"quotes", Value::string("\"c\"'"), "<string>&#34;c&#34;&#39;</string>"},
      {"tab, line feed, carriage return", Value::string("\t\n\r"), "<string>&#x9;&#xA;&#xD;</string>"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.value), c.want) << c.name;
  EXPECT_EQ(hundredB64.size(), 136u);
  // A UID is written exactly as the dictionary it stands for.
  EXPECT_EQ(body(Value::uid(7)), body(Value::dict({{"CF$UID", Value::unsignedInteger(7)}})));
}

TEST(XmlWriter, RealsUseTheShortestTextInGeneralFormat) {
  struct Case {
    double v;
    const char* want;
  };
  // Both switches to an exponent are covered: 100000 stays plain and 1000000 becomes 1e+06, 0.0001
  // stays plain and 0.00001 becomes 1e-05. The digits are not cut at six, as 1234567 keeps all
  // seven and 0.30000000000000004 all seventeen, which it needs to read back as a different number
  // from 0.3. Negative zero keeps its sign.
  const Case cases[] = {
      {0.1, "0.1"},           {1e21, "1e+21"},        {123456.0, "123456"},  {1234567.0, "1.234567e+06"},
      {2.0, "2"},             {100000.0, "100000"},   {1000000.0, "1e+06"},  {0.0001, "0.0001"},
      {0.00001, "1e-05"},     {-0.0, "-0"},           {-2.5, "-2.5"},        {1.5e-300, "1.5e-300"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},  {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml::formatXmlReal(c.v), c.want) << c.want;
}

TEST(XmlEscape, ControlCharactersByVersion) {
  struct Case {
    std::string text;
    std::string v10;  // "" when refused
    // An empty string means refused here as well.
    std::string v11;
  };
  // The NUL case is built by length because a string made from a literal would end at it. The last
  // literal is split in two because a hex escape takes every hex digit that follows, so c and d
  // would otherwise become part of it. U+0085 and U+2028 pass through raw in 1.0 but turn into
  // references in 1.1.
  const Case cases[] = {
      {"\x01", "", "&#x1;"},
      {std::string(1, '\0'), "", "&#0;"},
      {"\x1b", "", "&#x1b;"},
      {"\x0b\x0c", "", "&#xb;&#xc;"},
      {"\xC2\x85", "\xC2\x85", "&#x85;"},          // U+0085
      {"\xE2\x80\xA8", "\xE2\x80\xA8", "&#x2028;"},  // U+2028
      {"\x7f", "\x7f", "&#x7f;"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // U+FFFD is an ordinary character
      {"\xEF\xBF\xBE", "", ""},                          // U+FFFE is never allowed
      {"ab\x01" "cd", "", "ab&#x1;cd"},
  };
  for (const auto& c : cases) {
    auto a = escaped(c.text, "1.0");
    auto b = escaped(c.text, "1.1");
    if (c.v10.empty()) {
      // The wanted 1.0 text is empty in this branch, so the 1.1 text serves as the label of the
      // failing case.
      EXPECT_FALSE(a) << c.v11;
    } else {
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_EQ(*a, c.v10);
    }
    if (c.v11.empty()) {
      EXPECT_FALSE(b);
    } else {
      ASSERT_TRUE(b) << b.error().text();
      EXPECT_EQ(*b, c.v11);
    }
  }
  auto refused = escaped("\x01", "1.0");
  ASSERT_FALSE(refused);
  // The message has to name both the character and the XML version, since the same character is
  // accepted under 1.1.
  EXPECT_NE(refused.error().text().find("U+0001"), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("1.0"), std::string::npos) << refused.error().text();
}

TEST(XmlEscape, InvalidUtf8NamesItsOffset) {
  auto r = escaped("abc\xFF", "1.0");
  ASSERT_FALSE(r);
  // Offsets count bytes from 0: a, b and c take 0 to 2, so the bad byte is at 3.
  EXPECT_NE(r.error().text().find("offset 3"), std::string::npos) << r.error().text();
}

TEST(XmlEscape, UnsupportedVersionWritesNothing) {
  Bytes out;
  BytesSink sink(out);
  // Called directly rather than through escaped(), which would hide the output buffer on an error.
  // The text itself is valid, so only the version can cause the refusal, and it has to be noticed
  // before the first byte goes out.
  auto st = xml::escapeXmlText(sink, "abc", "1.2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errPlistXmlVersion));
  EXPECT_TRUE(out.empty());
}

TEST(XmlWriter, RefusesBadTextAndBadVersion) {
  EXPECT_FALSE(writeXml(Value::string("\x01")));
  // Dictionary keys go through the same check as string values.
  EXPECT_FALSE(writeXml(Value::dict({{"\xFF", 1}})));
  EXPECT_TRUE(writeXml(Value::string("\x01"), "", "1.1"));
  // The version must match exactly: a trailing space or an empty string is refused too, and before
  // the header is written. This holds for style 0; styles 1 and 2 accept other text in its place.
  for (const char* v : {"1.2", "1.0 ", ""}) {
    Bytes out;
    BytesSink sink(out);
    EXPECT_FALSE(writeXmlPlist(sink, Value::boolean(true), "", v, 0)) << v;
    EXPECT_TRUE(out.empty()) << v;
  }
}

TEST(XmlWriter, DateOutsideFourDigitYearsIsAnError) {
  EXPECT_FALSE(writeXml(Value::date(Date{-62167219201, 0, 0})));  // one second before year 0
  EXPECT_FALSE(writeXml(Value::date(Date{253402300800, 0, 0})));  // year 10000
  // The last second of year 9999, so the limit lies exactly between this value and the one above.
  EXPECT_TRUE(writeXml(Value::date(Date{253402300799, 0, 0})));
}

// Refuses every write and counts the attempts, so a test can tell an error that was passed on from
// one that was ignored and followed by further writes.
class FailingSink final : public ByteSink {
 public:
  Status write(ByteView b) override {
    ++calls;
    return fail("disk full");
  }
  int calls = 0;
};

TEST(XmlWriter, SinkFailureIsReturned) {
  FailingSink sink;
  auto st = writeXmlPlist(sink, Value::string("x"), "\t", "1.0", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
  // Large output: the failure surfaces at the first full buffer and nothing more is attempted.
  FailingSink big;
  // Each element takes 30 bytes with its line break and two tabs, about 60000 in all, so the
  // output is far larger than the short document above.
  std::vector<ValuePtr> items(2000, Value::string("0123456789"));
  EXPECT_FALSE(writeXmlPlist(big, Value::array(std::move(items)), "\t", "1.0", 0));
  EXPECT_EQ(big.calls, 1);
}

TEST(XmlWriterStyles, IndentedWriter) {
  // The composed and the decomposed e with acute accent are different byte strings with the same
  // decomposition, so they tie and the raw bytes decide: 0x65 comes before 0xC3. A plain byte sort
  // would have put the composed key after u.
  auto tree = Value::dict({{"f", 1}, {"\xC3\xA9", "x"}, {"e\xCC\x81", Value::array(std::vector<ValuePtr>{})},
                           {"d", Value::data({0, 1})}, {"u", Value::uid(3)}, {"r", 0.0}, {"s", "a<\"\x01\t"}});
  auto doc = writeXml(tree, "\t", "ignored", 1);
  ASSERT_TRUE(doc) << doc.error().text();
  // Keys by their decomposition: "d", "e"+U+0301 (raw bytes first on the tie), U+00E9, "f", ...
  EXPECT_EQ(*doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>d</key>\n"
            "\t<data>\nAAE=\n</data>\n"
            "\t<key>e\xCC\x81</key>\n"
            "\t<array/>\n"
            "\t<key>\xC3\xA9</key>\n"
            "\t<string>x</string>\n"
            "\t<key>f</key>\n"
            "\t<integer>1</integer>\n"
            "\t<key>r</key>\n"
            "\t<real>0.0</real>\n"
            "\t<key>s</key>\n"
            "\t<string>a&lt;\"&#1;\t</string>\n"
            "\t<key>u</key>\n"
            "<dict><key>CF$UID</key><integer>3</integer></dict>\n"
            "</dict>\n"
            "</plist>\n");
  // An empty indent removes the line breaks as well, the last one included. Reals in this style
  // carry 17 significant digits, so 0.1 shows its rounding.
  auto flat = writeXml(Value::array({Value::boolean(true), 0.1}), "", "", 1);
  ASSERT_TRUE(flat) << flat.error().text();
  EXPECT_EQ(*flat,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
            "<plist version=\"1.0\"><array><true/><real>0.10000000000000001</real></array></plist>");
  // A lone lead byte of a two-byte sequence is refused in this style too.
  EXPECT_FALSE(writeXml(Value::string("\xC3"), "", "", 1));
}

TEST(XmlWriterStyles, CompactWriter) {
  Bytes sixty(60, 0);
  // The indent passed below is four spaces, yet the expected lines use tabs, so this style takes
  // neither the indent text nor the version from the caller.
  auto tree = Value::dict({{"b", Value::data(sixty)}, {"a", "<&>\"\t"}, {"c", Value::emptyDict()},
                           {"i", std::numeric_limits<double>::infinity()}, {"u", Value::uid(3)}});
  auto doc = writeXml(tree, "    ", "ignored", 2);
  ASSERT_TRUE(doc) << doc.error().text();
  // 60 zero bytes encode to 80 letters A. Lines break after 76 characters, which leaves 4 for the
  // second line.
  std::string b64(80, 'A');
  EXPECT_EQ(*doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>a</key>\n"
            "\t<string>&lt;&amp;&gt;\"\t</string>\n"
            "\t<key>b</key>\n"
            "\t<data>\n"
            "\t" + b64.substr(0, 76) + "\n"
            "\t" + b64.substr(76) + "\n"
            "\t</data>\n"
            "\t<key>c</key>\n"
            "\t<dict/>\n"
            "\t<key>i</key>\n"
            "\t<real>+infinity</real>\n"
            "\t<key>u</key>\n"
            "\t<dict>\n"
            "\t\t<key>CF$UID</key>\n"
            "\t\t<integer>3</integer>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
  auto bad = writeXml(Value::string("\xFF"), "", "", 2);
  ASSERT_FALSE(bad);
  // The message shows the bad byte as readable text, a backslash followed by xff, not as the raw
  // byte.
  EXPECT_NE(bad.error().text().find("\\xff"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace tovrax::plist
