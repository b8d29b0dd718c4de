/*
 * Checks the XML plist reader from the outside in: whole documents through readXmlPlist, then the
 * pre-reader that rewrites bytes for the tokenizer, then the two helpers for declaration
 * attributes and escape pairs. Most tests run a table of small documents through readXml or
 * readOne and reduce the result to an Outcome. The pre-reader turns characters the tokenizer would
 * refuse into pairs starting with U+E000, and restoreXmlText turns such pairs back, so
 * expectations about either side have to agree on that encoding. Round trips through writeXmlPlist
 * tie the reader to the writer.
 */
#include "plist/xml_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "plist/plist.h"
#include "plist/value.h"

namespace tovrax::plist {
namespace {

// Borrows the characters without copying, so the string must outlive the view. The length comes
// from the string_view, which lets documents contain NUL bytes.
ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

Result<ValuePtr> readXml(std::string_view s, std::string* version = nullptr) {
  std::string v;
  // Without a version argument the reader still gets a real string to write to; the call with a
  // null pointer is exercised in WriterOutputReadsBack.
  return readXmlPlist(view(s), version ? version : &v);
}

// The value of a one-element document <plist>ELEMENT</plist>.
Result<ValuePtr> readOne(std::string_view element, std::string_view decl = "") {
  // This version is an attribute of the plist element. The XML version, which decides how control
  // characters are treated, comes from decl.
  return readXml(std::string(decl) + "<plist version=\"1.0\">" + std::string(element) + "</plist>");
}

// The two failures differ in where reading stopped: NotRecognized is for input that never showed
// itself to be an XML plist, Malformed for input that did and then broke a rule.
enum class Outcome { Ok, NotRecognized, Malformed };
Outcome outcome(const Result<ValuePtr>& r) {
  if (r) return Outcome::Ok;
  if (r.error().is(errPlistNotRecognized)) return Outcome::NotRecognized;
  // An error of a third kind fails the running test here, yet Malformed is still returned so that
  // the rest of the table is checked.
  EXPECT_TRUE(r.error().is(errPlistMalformed)) << r.error().text();
  return Outcome::Malformed;
}
// Gives failure messages words instead of enum numbers. EXPECT_EQ compares two const char* as
// pointers, not by their characters, so both sides of such a check must come from this function.
const char* name(Outcome o) {
  return o == Outcome::Ok ? "ok" : o == Outcome::NotRecognized ? "not recognised" : "malformed";
}

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kDecl11 = "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n";

TEST(XmlReader, ReadsEveryKind) {
  auto r = readXml(kDecl +
                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                   "<plist version=\"1.0\">\n<dict>\n"
                   "\t<key>s</key><string>a &lt;&amp;&gt; &#65;&#x42; <![CDATA[<raw>]]></string>\n"
                   "\t<key>i</key><integer>-3</integer>\n"
                   "\t<key>r</key><real>2.5</real>\n"
                   "\t<key>t</key><true/>\n"
                   "\t<key>f</key><false/>\n"
                   "\t<key>d</key><date>2001-01-01T00:00:00Z</date>\n"
                   "\t<key>b</key><data>AQID</data>\n"
                   "\t<key>a</key><array><string/><dict/></array>\n"
                   "</dict>\n</plist>\n");
  ASSERT_TRUE(r) << r.error().text();
  // The string joins plain text, named and numeric references and a CDATA section into one value:
  // &#65; and &#x42; give "AB", and <raw> stays text. AQID is base64 for the bytes 1, 2, 3.
  auto want = Value::dict({{"s", "a <&> AB <raw>"},
                           {"i", -3},
                           {"r", 2.5},
                           {"t", true},
                           {"f", false},
                           {"d", Date{978307200, 0, 0}},
                           {"b", Bytes{1, 2, 3}},
                           {"a", Value::array({"", Value::emptyDict()})}});
  EXPECT_TRUE(equalTrees(*r, want));
}

TEST(XmlReader, Declarations) {
  // The version is compared only for documents that are read successfully, so failing rows leave
  // it empty.
  struct Case {
    const char* name;
    std::string doc;
    Outcome want;
    const char* version;
  };
  const std::string body = "<plist><true/></plist>";
  // Accepted declarations have a version of 1.0 or 1.1, then optionally encoding, then optionally
  // standalone, with white space between them. The encoding must be UTF-8 in either case of
  // letters; "utf8" without the hyphen is refused. With no declaration the reported version is
  // 1.0, and <?xml-stylesheet is not taken for one, since its target is a longer name.
  const Case cases[] = {
      {"byte-order mark and blank line first", "\xEF\xBB\xBF\n\n" + kDecl + body, Outcome::Ok, "1.0"},
      {"version 1.1", kDecl11 + body, Outcome::Ok, "1.1"},
      {"no declaration", body, Outcome::Ok, "1.0"},
      {"encoding in capitals, single quotes", "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>" + body, Outcome::Ok, "1.0"},
      {"white space around =", "<?xml\tversion = \"1.0\"\r\n?>" + body, Outcome::Ok, "1.0"},
      {"stylesheet instruction is no declaration", "<?xml-stylesheet href=\"a\"?>" + body, Outcome::Ok, "1.0"},
      {"encoding utf8", "<?xml version=\"1.0\" encoding=\"utf8\"?>" + body, Outcome::Malformed, ""},
      {"encoding latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body, Outcome::Malformed, ""},
      {"no version", "<?xml encoding=\"UTF-8\"?>" + body, Outcome::Malformed, ""},
      {"version 1.2", "<?xml version=\"1.2\"?>" + body, Outcome::Malformed, ""},
      {"standalone before encoding", "<?xml version=\"1.0\" standalone=\"no\" encoding=\"UTF-8\"?>" + body, Outcome::Malformed, ""},
      {"standalone twice", "<?xml version=\"1.0\" standalone=\"no\" standalone=\"no\"?>" + body, Outcome::Malformed, ""},
      {"standalone maybe", "<?xml version=\"1.0\" standalone=\"maybe\"?>" + body, Outcome::Malformed, ""},
      {"unknown attribute", "<?xml version=\"1.0\" foo=\"1\"?>" + body, Outcome::Malformed, ""},
      {"no space between attributes", "<?xml version=\"1.0\"encoding=\"UTF-8\"?>" + body, Outcome::Malformed, ""},
      {"missing =", "<?xml version \"1.0\"?>" + body, Outcome::Malformed, ""},
      {"unquoted", "<?xml version=1.0?>" + body, Outcome::Malformed, ""},
      {"unclosed quote", "<?xml version=\"1.0?>" + body, Outcome::Malformed, ""},
      {"non-ASCII in value", "<?xml version=\"1.0\" encoding=\"\xC3\xA9\"?>" + body, Outcome::Malformed, ""},
      {"unterminated", "<?xml version=\"1.0\" " , Outcome::Malformed, ""},
  };
  for (const auto& c : cases) {
    // A value no row expects, so a reader that succeeds without setting the version is noticed.
    std::string version = "unset";
    auto r = readXml(c.doc, &version);
    EXPECT_EQ(name(outcome(r)), name(c.want)) << c.name << (r ? "" : ": " + r.error().text());
    if (r) {
      EXPECT_EQ(version, c.version) << c.name;
    }
  }
}

TEST(XmlReader, NotRecognisedOnlyWithoutDeclarationBeforeTheRoot) {
  struct Case {
    const char* name;
    std::string doc;
    Outcome want;
  };
  // The same mistake changes its outcome with its surroundings: an html root is NotRecognized
  // alone but Malformed after kDecl, and invalid UTF-8 is NotRecognized before the root but
  // Malformed inside it. Once a declaration or a known root has been seen, no error may be
  // reported as NotRecognized.
  const Case cases[] = {
      {"text form", "{ a = b; }", Outcome::NotRecognized},
      {"white space only", " \n\t ", Outcome::NotRecognized},
      {"bare word", "hello", Outcome::NotRecognized},
      {"unknown root", "<html></html>", Outcome::NotRecognized},
      {"key as root", "<key>a</key>", Outcome::NotRecognized},
      {"tokenizer error before root", "<a b>", Outcome::NotRecognized},
      {"GNUstep typed value", "<*I5>", Outcome::NotRecognized},
      {"invalid UTF-8 before root", "\xE9t\xE9", Outcome::NotRecognized},
      {"declaration then text", kDecl + "{ a = b; }", Outcome::Malformed},
      {"declaration then nothing", kDecl, Outcome::Malformed},
      {"declaration then unknown root", kDecl + "<html/>", Outcome::Malformed},
      {"unknown element inside the root", "<plist><html/></plist>", Outcome::Malformed},
      {"error inside the root", "<plist><string>x</strin></plist>", Outcome::Malformed},
      {"unterminated root", "<plist><string>x</string>", Outcome::Malformed},
      {"invalid UTF-8 inside the root", "<plist><string>\xFF</string></plist>", Outcome::Malformed},
      {"root element without plist", "<dict><key>a</key><string>b</string></dict>", Outcome::Ok},
      {"namespace prefix", "<x:plist xmlns:x=\"urn:x\"><x:true/></x:plist>", Outcome::Ok},
  };
  for (const auto& c : cases) {
    auto r = readXml(c.doc);
    EXPECT_EQ(name(outcome(r)), name(c.want)) << c.name << (r ? "" : ": " + r.error().text());
  }
}

TEST(XmlReader, MalformedErrorsSayWhere) {
  auto r = readXml("<plist>\n  <integer>abc</integer>\n</plist>");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("line 2, column 3"), std::string::npos) << r.error().text();
  auto* p = r.error().as<PlistFormatError>();
  // Stops the test before p is dereferenced if the error carries no PlistFormatError.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->format, "XML");
  EXPECT_EQ(p->position, 10);
  auto mid = readXml("<plist><string>abc]]>def</string></plist>");
  ASSERT_FALSE(mid);
  // The error points at the "]]>" itself, not at its element: 7 bytes of <plist>, 8 of <string>
  // and 3 of "abc" put it at position 18, column 19.
  EXPECT_NE(mid.error().text().find("line 1, column 19"), std::string::npos) << mid.error().text();
  EXPECT_EQ(mid.error().as<PlistFormatError>()->position, 18);
  // A tokenizer error inside the root, after a comment the pre-reader dropped: still input lines.
  auto t = readXml("<plist><!--\n\n-->\n<string a=b/></plist>");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text().find("line 4"), std::string::npos) << t.error().text();
}

TEST(XmlReader, CommentsAndDeclarationsAreRemovedEverywhere) {
  // The ">" inside the quoted entity value must not end the DOCTYPE. XML does not allow a comment
  // to end in "--->", but here it is accepted because comments are dropped before the tokenizer
  // runs. Text on both sides of a comment joins up, so a<!--x-->b reads as "ab".
  auto r = readXml(
      "<!-- before --><!DOCTYPE plist [ <!ENTITY x \"a>b\"> ]><plist><dict><!-- c -->"
      "<key>k<!-- in a key --></key><!-- between key and value ---><string>a<!--x-->b</string></dict></plist>");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(equalTrees(*r, Value::dict({{"k", "ab"}})));
  EXPECT_EQ(outcome(readXml("<plist><string>a<!-- never closed</string></plist>")), Outcome::Malformed);
  EXPECT_EQ(outcome(readXml("<plist><string>a</string></plist><!DOCTYPE never closed")), Outcome::Ok);  // after the root
  EXPECT_EQ(outcome(readXml("<plist><!DOCTYPE never closed <string>a</string></plist>")), Outcome::Malformed);
}

TEST(XmlReader, ControlCharactersByVersion) {
  // Each element is read under both XML versions; the word "error" in an expected value stands for
  // Malformed.
  struct Case {
    const char* name;
    std::string element;
    std::string v10;  // value read in version 1.0, or "error"
    std::string v11;
  };
  // Version 1.1 matters only for references: &#x1; is refused in 1.0 and read in 1.1, while the
  // raw character is accepted in text under both. Inside a tag a raw control character is refused
  // under both. Carriage returns in text are kept, not turned into line feeds as an XML parser
  // normally would. Strings holding NUL are built with an explicit length (18 for the raw case),
  // because construction from a plain literal would stop at the NUL.
  const Case cases[] = {
      {"reference to U+0001", "<string>&#x1;</string>", "error", "\x01"},
      {"reference to U+0000", "<string>a&#0;b</string>", "error", std::string("a\0b", 3)},
      {"decimal reference to U+001F", "<string>&#31;</string>", "error", "\x1f"},
      {"raw U+001B", "<string>\x1b</string>", "\x1b", "\x1b"},
      {"raw U+0000", std::string("<string>\0</string>", 18), std::string(1, '\0'), std::string(1, '\0')},
      {"raw carriage return", "<string>a\r\nb\rc</string>", "a\r\nb\rc", "a\r\nb\rc"},
      {"reference to carriage return", "<string>&#xD;</string>", "\r", "\r"},
      {"carriage return inside a tag", "<string\r\n>x</string\r>", "x", "x"},
      {"U+E000 and U+E100", "<string>\xEE\x80\x80\xEE\x84\x80</string>", "\xEE\x80\x80\xEE\x84\x80",
       "\xEE\x80\x80\xEE\x84\x80"},
      {"reference to U+E000", "<string>&#xE000;</string>", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"raw U+0085", "<string>\xC2\x85</string>", "\xC2\x85", "\xC2\x85"},
      {"reference to U+FFFE", "<string>&#xFFFE;</string>", "error", "error"},
      {"reference out of range", "<string>&#x110000;</string>", "error", "error"},
      {"raw control in a tag", "<string a=\"\x01\">x</string>", "error", "error"},
  };
  for (const auto& c : cases) {
    for (bool v11 : {false, true}) {
      auto r = readOne(c.element, v11 ? kDecl11 : kDecl);
      const std::string& want = v11 ? c.v11 : c.v10;
      if (want == "error") {
        EXPECT_EQ(name(outcome(r)), name(Outcome::Malformed)) << c.name << (v11 ? " 1.1" : " 1.0");
        // There is no value to look at after an expected error, and *r must not be used.
        continue;
      }
      ASSERT_TRUE(r) << c.name << (v11 ? " 1.1: " : " 1.0: ") << r.error().text();
      EXPECT_EQ((*r)->str(), want) << c.name << (v11 ? " 1.1" : " 1.0");
    }
  }
}

TEST(XmlReader, Integers) {
  // bits is the two's complement pattern, so -16 is compared as a uint64_t, and isSigned tells
  // apart values whose bits agree.
  struct Case {
    const char* text;
    bool ok;
    uint64_t bits;
    bool isSigned;
  };
  // The minus sign, not the value, makes the result signed: "-0" has bits 0 and is signed. A
  // leading zero does not mean octal, so "010" is 10. Both limits are tested with the first value
  // beyond them, and white space, a plus sign and digit separators are refused.
  const Case cases[] = {
      {"-0x10", true, static_cast<uint64_t>(-16), true},
      {"0x10", true, 16, false},
      {"0XfF", true, 255, false},
      {"010", true, 10, false},
      {"18446744073709551615", true, UINT64_MAX, false},
      {"-9223372036854775808", true, uint64_t{1} << 63, true},
      {"-0", true, 0, true},
      {"18446744073709551616", false, 0, false},
      {"-9223372036854775809", false, 0, false},
      {"", false, 0, false},
      {" 1", false, 0, false},
      {"1 ", false, 0, false},
      {"+1", false, 0, false},
      {"1_000", false, 0, false},
      {"0x", false, 0, false},
      {"-", false, 0, false},
      {"1.5", false, 0, false},
  };
  for (const auto& c : cases) {
    auto r = readOne("<integer>" + std::string(c.text) + "</integer>");
    if (!c.ok) {
      EXPECT_EQ(name(outcome(r)), name(Outcome::Malformed)) << '"' << c.text << '"';
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ((*r)->bits(), c.bits) << c.text;
    EXPECT_EQ((*r)->isSigned(), c.isSigned) << c.text;
  }
}

TEST(XmlReader, Reals) {
  struct Case {
    const char* text;
    bool ok;
    double v;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow and underflow are treated differently: 1e400 is an error, while 1e-400 becomes 0. A
  // hexadecimal real needs its exponent: 0x1.8p1 is 1.5 times 2, or 3, but 0x1.8 is refused.
  // Infinity may be spelled short or long, in any of the letter cases shown.
  const Case cases[] = {
      {"1.5", true, 1.5},     {"-2", true, -2},        {".5", true, 0.5},       {"5.", true, 5},
      {"1e3", true, 1000},    {"+1E-2", true, 0.01},   {"0x1.8p1", true, 3},    {"inf", true, inf},
      {"-Infinity", true, -inf}, {"+INF", true, inf},  {"1e-400", true, 0},     {"1e400", false, 0},
      {"", false, 0},         {"1.5x", false, 0},      {" 1", false, 0},        {"0x1.8", false, 0},
      {"nan(1)", false, 0},   {"e5", false, 0},
  };
  for (const auto& c : cases) {
    auto r = readOne("<real>" + std::string(c.text) + "</real>");
    if (!c.ok) {
      EXPECT_EQ(name(outcome(r)), name(Outcome::Malformed)) << '"' << c.text << '"';
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    // An exact comparison, so the conversion has to round to the very double the compiler gives
    // for the same number, as with "+1E-2" and 0.01.
    EXPECT_EQ((*r)->realValue(), c.v) << c.text;
    EXPECT_TRUE((*r)->isWide());
  }
  // NaN does not compare equal to itself, so it cannot go into the table above and is checked with
  // isnan.
  for (const char* n : {"nan", "NaN", "-nan"}) {
    auto r = readOne("<real>" + std::string(n) + "</real>");
    ASSERT_TRUE(r) << n;
    EXPECT_TRUE(std::isnan((*r)->realValue())) << n;
  }
}

TEST(XmlReader, BooleansMustBeEmpty) {
  auto t = readOne("<true></true>");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_TRUE((*t)->boolValue());
  // Comments and processing instructions do not count as content, but a single space does, as the
  // check further down shows.
  auto f = readOne("<false><!-- c --><?pi x?></false>");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_FALSE((*f)->boolValue());
  EXPECT_EQ(outcome(readOne("<true> </true>")), Outcome::Malformed);
  EXPECT_EQ(outcome(readOne("<true><string/></true>")), Outcome::Malformed);
}

TEST(XmlReader, DatesAndData) {
  auto d = readOne("<date>2024-02-29T12:34:56+02:00</date>");
  ASSERT_TRUE(d) << d.error().text();
  // 12:34:56 at +02:00 is 10:34:56 UTC. The seconds field holds the UTC instant, and the offset is
  // kept beside it as 7200 seconds; a date with no zone is taken as UTC with offset 0.
  EXPECT_EQ((*d)->dateValue(), (Date{1709202896, 0, 7200}));
  auto local = readOne("<date>2024-02-29T10:34:56</date>");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ((*local)->dateValue(), (Date{1709202896, 0, 0}));
  // In order: no leap day in 2023, a one-digit month, a space in place of the T, a trailing
  // character, hour 24, and no text.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-1-01T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00Zx",
                          "2024-01-01T24:00:00Z", ""})
    EXPECT_EQ(outcome(readOne("<date>" + std::string(bad) + "</date>")), Outcome::Malformed) << bad;

  // Tabs, carriage returns and line feeds between the base64 groups are skipped: AAEC gives 0, 1,
  // 2 and AwQF gives 3, 4, 5.
  auto data = readOne("<data>\n\tAAEC\r\n\tAwQF\n</data>");
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ((*data)->bytes(), (Bytes{0, 1, 2, 3, 4, 5}));
  auto empty = readOne("<data/>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->bytes().empty());
  // Padding is required and must end the data, so "AQI" and "AQ==AQ==" both fail. A vertical tab
  // is not among the white space that is skipped.
  for (const char* bad : {"AQI", "AQ==AQ==", "A===", "AQ*=", "AQI=\v"})
    EXPECT_EQ(outcome(readOne("<data>" + std::string(bad) + "</data>")), Outcome::Malformed) << bad;
}

TEST(XmlReader, Dictionaries) {
  // A repeated key is not an error; the last value wins, so a is 3.
  auto rep = readOne("<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
                     "<key>a</key><integer>3</integer></dict>");
  ASSERT_TRUE(rep) << rep.error().text();
  EXPECT_TRUE(equalTrees(*rep, Value::dict({{"a", Value::unsignedInteger(3)}, {"b", Value::unsignedInteger(2)}})));

  // A dictionary whose only entry is CF$UID with an integer becomes a UID value. A string value or
  // a second key leaves it a dictionary, as the loop below checks.
  auto uid = readOne("<dict><key>CF$UID</key><integer>7</integer></dict>");
  ASSERT_TRUE(uid) << uid.error().text();
  EXPECT_TRUE((*uid)->isUid());
  EXPECT_EQ((*uid)->bits(), 7u);
  for (const char* stays : {"<dict><key>CF$UID</key><string>7</string></dict>",
                            "<dict><key>CF$UID</key><integer>7</integer><key>x</key><integer>1</integer></dict>"}) {
    auto r = readOne(stays);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE((*r)->isDict()) << stays;
  }

  const char* bad[] = {
      "<dict><key>a</key></dict>",                      // key without a value
      "<dict><key>a</key><key>b</key><true/></dict>",   // two keys in a row
      "<dict><true/></dict>",                           // value without a key
      "<dict>x<key>a</key><true/></dict>",              // text
      "<array><key>a</key></array>",                    // key outside a dictionary
      "<array>x</array>",
  };
  for (const char* b : bad) EXPECT_EQ(outcome(readOne(b)), Outcome::Malformed) << b;
}

TEST(XmlReader, PlistElementHoldsExactlyOneValue) {
  EXPECT_EQ(outcome(readXml("<plist></plist>")), Outcome::Malformed);
  EXPECT_EQ(outcome(readXml("<plist><true/><false/></plist>")), Outcome::Malformed);
  EXPECT_EQ(outcome(readXml("<plist>x<true/></plist>")), Outcome::Malformed);
  // Nothing after the end of the root is read.
  auto r = readXml("<plist><true/></plist>trailing \xFF <unclosed");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE((*r)->boolValue());
}

TEST(XmlReader, ElementTextSkipsNestedElementsAndIgnoresAttributes) {
  // Text inside the nested b element is dropped along with its child, while the text before and
  // after it is joined.
  auto r = readOne("<string id=\"1\">a<b>ignored<c/></b>c<?pi?></string>");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->str(), "ac");
}

// Nesting this deep has to end in an ordinary error; following it without a limit could exhaust
// the stack. The second document nests inside the text of a string, where elements are skipped
// rather than read as values.
TEST(XmlReader, DeepNestingIsRefusedNotFollowed) {
  std::string doc = "<plist>";
  for (int i = 0; i < 3000; ++i) doc += "<array>";
  EXPECT_EQ(outcome(readXml(doc)), Outcome::Malformed);
  std::string deepText = "<plist><string>";
  for (int i = 0; i < 5000; ++i) deepText += "<a>";
  EXPECT_EQ(outcome(readXml(deepText)), Outcome::Malformed);
}

TEST(XmlReader, WriterOutputReadsBack) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  // Adds DEL, U+0085, U+2028 and the markup characters. U+E000 followed by U+E101 is exactly the
  // escape pair for U+0001, so the round trip fails if text that merely looks like a pair is not
  // itself escaped.
  controls += "\x7f\xC2\x85\xE2\x80\xA8\xEE\x80\x80\xEE\x84\x81<>&\"'";
  // Keys in byte order and non-negative integers unsigned: what the reader gives back.
  auto tree = Value::dict({{"a", Value::array({Value::uid(3), Value::emptyDict(), ""})},
                           {"b", true},
                           {"d", Date{1709202896, 0, 0}},
                           {"i", Value::integer(-5)},
                           {"k\tey", "v"},
                           {"r", 0.1},
                           {"s", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
                           {"u", Value::unsignedInteger(UINT64_MAX)},
                           {"x", Bytes{0, 255, 7}}});
  for (const char* indent : {"", "\t", "  "}) {
    for (const char* version : {"1.0", "1.1"}) {
      Bytes out;
      BytesSink sink(out);
      ASSERT_TRUE(writeXmlPlist(sink, tree, indent, version, 0));
      std::string v;
      auto back = readXmlPlist(out, &v);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(v, version);
      EXPECT_TRUE(equalTrees(*back, tree)) << version << " indent '" << indent << "'";
    }
  }
  // Every control character survives in 1.1.
  Bytes out;
  BytesSink sink(out);
  // Version 1.1 is needed here, since 1.0 refuses references to most control characters.
  ASSERT_TRUE(writeXmlPlist(sink, Value::string(controls), "\t", "1.1", 0));
  auto back = readXmlPlist(out, nullptr);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->str(), controls);
  // The alternative writers' output reads back too.
  for (int style : {1, 2}) {
    Bytes alt;
    BytesSink altSink(alt);
    // Written with 1u because the reader returns non-negative integers as unsigned, and the trees
    // are compared after the round trip.
    auto simple = Value::dict({{"a", Value::array({1u, "x", Bytes(100, 9), -0.5})}, {"e", Value::emptyDict()}});
    ASSERT_TRUE(writeXmlPlist(altSink, simple, "\t", "", style));
    auto r = readXmlPlist(alt, nullptr);
    ASSERT_TRUE(r) << style << ": " << r.error().text();
    EXPECT_TRUE(equalTrees(*r, simple)) << style;
  }
}

// Everything the pre-reader delivers, and the error that ended it ("" at a clean end).
std::pair<std::string, std::string> preRead(std::string_view doc) {
  // A prolog carries either an error or a reader, so the error is tested before the reader is
  // used.
  auto prolog = xml::sniffXmlProlog(view(doc));
  if (prolog.error) return {"", "refused: " + prolog.error->text()};
  std::string out;
  // An escape pair takes six bytes, so reads of seven can end in the middle of one.
  uint8_t buf[7];  // small reads on purpose
  for (;;) {
    auto r = prolog.reader->read(buf, sizeof buf);
    if (!r) return {out, r.error().text()};
    if (*r == 0) return {out, ""};
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
}

TEST(XmlSkippingReader, RewritesWhatTheTokenizerWouldRefuse) {
  const std::string m = "\xEE\x80\x80";  // U+E000
  // Builds the escape pair for control character c: the marker, then U+E100 + c as three bytes of
  // UTF-8. For c = 1 that is U+E101, or EE 84 81.
  auto pair = [&](int c) {
    std::string s = m;
    char32_t v = 0xE100 + static_cast<char32_t>(c);
    s += static_cast<char>(0xE0 | (v >> 12));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
    return s;
  };
  auto [out, err] = preRead("\xEF\xBB\xBF <?xml version=\"1.1\"?><a b='&#x1;\r\n'>\x01<!--c-->&#x2;\r&#65;&lt;"
                            "<![CDATA[\xEE\x80\x80]]><!DOCTYPE x [<!ENTITY y \">\">]></a>");
  EXPECT_EQ(err, "");
  // The byte-order mark and the space are gone, and 1.1 has become 1.0 because the tokenizer
  // refuses 1.1. Raw and referenced control characters both become pairs, and a U+E000 from the
  // input is doubled. Within the tag CR LF shrinks to a line feed, but in text the carriage return
  // becomes a pair so that it survives. &#65; and &lt; are left for the tokenizer.
  EXPECT_EQ(out, "<?xml version=\"1.0\"?><a b='" + pair(1) + "\n'>" + pair(1) + pair(2) + pair(0xD) + "&#65;&lt;<![CDATA[" +
                     m + m + "]]></a>");
  // An error comes after the bytes produced before it.
  auto [partial, bad] = preRead("<a>x\xFF</a>");
  EXPECT_EQ(partial, "<a>x");
  EXPECT_NE(bad.find("invalid UTF-8"), std::string::npos) << bad;
  auto prolog = xml::sniffXmlProlog(view("\xFF"));
  uint8_t one;
  // A read of zero bytes returns 0 and does not report the invalid byte waiting in the input.
  EXPECT_EQ(*prolog.reader->read(&one, 0), 0u);
}

// The same, taking what the pre-reader hands over at once and then reading on.
std::pair<std::string, std::string> preReadWhole(std::string_view doc) {
  auto prolog = xml::sniffXmlProlog(view(doc));
  if (prolog.error) return {"", "refused: " + prolog.error->text()};
  // whole() may return nothing, in which case all the output arrives through read(); whatever it
  // does hand over must not be delivered a second time.
  auto w = prolog.reader->whole();
  std::string out = w ? std::string(*w) : "";
  uint8_t buf[16];
  for (;;) {
    auto r = prolog.reader->read(buf, sizeof buf);
    if (!r) return {out, r.error().text()};
    if (*r == 0) return {out, ""};
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
}

// Rewrites after stretches that pass through untouched: the lexical state must have followed the
// untouched bytes, and the output and the error are the same however it is read.
TEST(XmlSkippingReader, RewritesAfterUntouchedStretches) {
  auto pair = [](int c) {
    std::string s = "\xEE\x80\x80";
    char32_t v = 0xE100 + static_cast<char32_t>(c);
    s += static_cast<char>(0xE0 | (v >> 12));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
    return s;
  };
  struct Case {
    std::string doc, out, error;
  };
  // In the first row the ">" inside quotes must not end the tag: only then is the \x01 after it
  // known to be text and turned into a pair, whereas in an attribute value it is an error. U+E000
  // is likewise doubled in text but not in a tag name. Columns count bytes, not characters: in
  // "<a>", é, U+FFFE the error is at column 6 because é takes two bytes.
  const Case cases[] = {
      {"<a b='x>y' c=\"&#65;>\">\x01</a>", "<a b='x>y' c=\"&#65;>\">" + pair(1) + "</a>", ""},
      {"<a b='\x01'>", "<a b='", "character U+0001 not allowed in XML 1.0 at line 1, column 7"},
      {"<?xml version=\"1.1\"?><a b='&#x1;'>\x01</a>", "<?xml version=\"1.0\"?><a b='" + pair(1) + "'>" + pair(1) + "</a>", ""},
      {"<?pi a>\r\nb?>\r", "<?pi a>\nb?>" + pair(0xD), ""},
      {"<![CDATA[a]b]]\r]]]>\r", "<![CDATA[a]b]]\n]]]>" + pair(0xD), ""},
      {"<a\r\nb='1\r2'>\r\n</a\r>", "<a\nb='1\n2'>" + pair(0xD) + "\n</a\n>", ""},
      {"<a\xEE\x80\x80><b>\xEE\x80\x80</b>", "<a\xEE\x80\x80><b>\xEE\x80\x80\xEE\x80\x80</b>", ""},
      {"<a>\xC3\xA9<!-- x --><!DOCTYPE [>]>\xE2\x82\xAC</a>", "<a>\xC3\xA9\xE2\x82\xAC</a>", ""},
      {"<a>\xC3\xA9\xEF\xBF\xBE</a>", "<a>\xC3\xA9", "character U+FFFE not allowed in XML 1.0 at line 1, column 6"},
      {"<a>x</a>\xC3", "<a>x</a>", "invalid UTF-8 at line 1, column 9"},
  };
  for (const auto& c : cases) {
    // Both ways of reading must give the same output and the same error for a document.
    for (auto read : {preRead, preReadWhole}) {
      auto [out, err] = read(c.doc);
      EXPECT_EQ(out, c.out) << c.doc;
      EXPECT_EQ(err, c.error) << c.doc;
    }
  }
}

TEST(XmlPrologAttributes, ReturnsVersionAndItsPosition) {
  auto a = xml::parseXmlPrologAttributes("<?xml  version='1.1' encoding='utf-8'?>");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->version, "1.1");
  // The position is that of the first character inside the quotes: 5 bytes of "<?xml", 2 spaces, 7
  // of "version", then "=" and the quote make 16.
  EXPECT_EQ(a->versionPos, 16u);
}

TEST(XmlRestore, EscapePairs) {
  // A doubled marker gives one U+E000, and the marker followed by U+E11F gives 0x1F. The literal
  // is split before the "b" because b is a hexadecimal digit and would otherwise join the escape
  // in front of it.
  auto ok = xml::restoreXmlText("a\xEE\x80\x80\xEE\x80\x80" "b\xEE\x80\x80\xEE\x84\x9F");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "a\xEE\x80\x80" "b\x1f");
  EXPECT_FALSE(xml::restoreXmlText("a\xEE\x80\x80"));                 // dangling marker
  EXPECT_FALSE(xml::restoreXmlText("\xEE\x80\x80\xEE\x84\x89"));      // tab never travels as a pair
  EXPECT_FALSE(xml::restoreXmlText("\xEE\x80\x80x"));
  EXPECT_EQ(*xml::restoreXmlText("\xEE\x84\x80"), "\xEE\x84\x80");    // U+E100 alone is text
}

}  // namespace
}  // namespace tovrax::plist
