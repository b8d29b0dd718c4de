/*
 * Checks the JSON layer built on record descriptions: a struct lists its members in fields(), and
 * encoding and decoding follow that list. Device gathers many member kinds and options in one
 * record, so the encoding, round-trip, range and null tests share it; Common and Extra are
 * embedded in it to show how equal names are settled. Further tests cover bare values, times, a
 * type with its own text hooks, the escapes of the text writer and the depth limit of the parser.
 * Several failures are compared by message, so changing the wording breaks tests here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/log.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;

// Embedded in Device by value. Its version shares a JSON name with the one in Extra, so within
// Device it is hidden: neither written nor filled.
struct Common {
  std::string udid;
  int version = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("UDID", &Common::udid, {.json = "udid"}),
                      rec::field("Version", &Common::version, {.json = "version"})};
  }
};

// Embedded through a pointer that may be null, so its keys are written only when the object
// exists, and decoding creates it only when one of its keys turns up.
struct Extra {
  int version = 0;
  std::string note;
  static constexpr auto fields() {
    return std::tuple{rec::field("Version", &Extra::version, {.json = "version"}),
                      rec::field("Note", &Extra::note, {.json = "note", .jsonOmitEmpty = true})};
  }
};

// Field order matters twice: it is the order of the output, and among equally deep names the last
// declared wins, so Extra must stay after Common for the expected results to hold.
struct Device {
  std::string name;
  uint8_t slot = 0;
  int64_t size = 0;
  bool paired = false;
  double ratio = 0;
  Bytes cert;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  std::optional<int> battery;
  SysTime seen{};
  Common common;
  std::unique_ptr<Extra> extra;
  Json raw;
  std::string secret;
  uint64_t big = 0;
  // The name "-" keeps a member out in both directions, jsonText carries a number as a quoted
  // string, and embed lifts the keys of the inner record to this level.
  static constexpr auto fields() {
    return std::tuple{
        rec::field("Name", &Device::name, {.json = "name"}),
        rec::field("Slot", &Device::slot, {.json = "slot", .omitEmpty = true}),
        rec::field("Size", &Device::size, {.json = "size", .jsonText = true}),
        rec::field("Paired", &Device::paired, {.json = "paired"}),
        rec::field("Ratio", &Device::ratio, {.json = "ratio", .jsonOmitEmpty = true}),
        rec::field("Cert", &Device::cert, {.json = "cert", .omitEmpty = true}),
        rec::field("Tags", &Device::tags, {.json = "tags"}),
        rec::field("Counts", &Device::counts, {.json = "counts", .omitEmpty = true}),
        rec::field("Battery", &Device::battery, {.json = "battery", .omitEmpty = true}),
        rec::field("Seen", &Device::seen, {.json = "seen", .omitEmpty = true}),
        rec::field("Common", &Device::common, {.embed = true}),
        rec::field("Extra", &Device::extra, {.omitEmpty = true, .embed = true}),
        rec::field("Raw", &Device::raw, {.json = "raw", .omitEmpty = true}),
        rec::field("Secret", &Device::secret, {.json = "-"}),
        rec::field("Big", &Device::big, {.json = "big", .omitEmpty = true}),
    };
  }
};

TEST(Json, EncodesInDeclaredOrderWithOmitAndPromotion) {
  Device d;
  d.name = "iPhone";
  d.size = 1234;
  d.common.udid = "0001";
  d.common.version = 17;
  d.secret = "hunter2";
  EXPECT_EQ(json::dumps(json::encode(d)),
            R"({"name":"iPhone","size":"1234","paired":false,"tags":[],"seen":"1970-01-01T00:00:00Z",)"
            R"("udid":"0001"})")
      << "\"version\" belongs to Extra (declared last), which is null; a time point is never empty; the "
         "secret is never written";

  d.extra = std::make_unique<Extra>();
  d.extra->version = 3;
  d.slot = 2;
  d.cert = {1, 2, 3};
  d.battery = 0;
  Json j = json::encode(d);
  EXPECT_EQ(j["version"], 3) << "equally deep: the last declared wins";
  EXPECT_EQ(j["cert"], "AQID");
  EXPECT_EQ(j["battery"], 0) << "a present optional is not empty";
  EXPECT_FALSE(j.contains("note"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ratio, counts, raw and big are empty and left out; tags has no omit option and would be
  // written even when empty, as in the first half.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "slot", "size", "paired", "cert", "tags", "battery", "seen",
                                            "udid", "version"}));
}

TEST(Json, DecodesCaseInsensitivelyPreferringExactMatch) {
  // The keys differ only in case. An exact match must beat the case-insensitive one, although "A"
  // comes first in the text.
  struct Pair {
    std::string lower;
    std::string upper;
    static constexpr auto fields() {
      return std::tuple{rec::field("a", &Pair::lower), rec::field("A", &Pair::upper)};
    }
  };
  auto p = json::decode<Pair>(json::parse(R"({"A":"upper","a":"lower"})").value()).value();
  EXPECT_EQ(p.lower, "lower");
  EXPECT_EQ(p.upper, "upper");

  auto d = json::decode<Device>(json::parse(R"({"NAME":"x","Udid":"u","unknown":1,"Secret":"no"})").value()).value();
  EXPECT_EQ(d.name, "x");
  EXPECT_EQ(d.common.udid, "u");
  EXPECT_EQ(d.secret, "") << "a skipped field is never read";
  EXPECT_EQ(d.extra, nullptr) << "no key of Extra: it stays null";
}

TEST(Json, DecodeRoundTripsEveryKind) {
  Device d;
  d.name = "n";
  d.slot = 255;
  d.size = -5;
  d.paired = true;
  d.ratio = 0.25;
  d.cert = {0, 255};
  d.tags = {"a", "b"};
  d.counts = {{"x", 1}};
  d.battery = 80;
  // The 120 ns reveal a time format that stops at seconds, milliseconds or microseconds.
  d.seen = SysTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(120));
  d.common = {"udid", 16};
  d.extra = std::make_unique<Extra>(Extra{17, "hi"});
  d.raw = Json::parse(R"({"k":[1,"two"]})");
  // UINT64_MAX fits neither a signed 64-bit number nor, exactly, a double, so a detour through
  // either would show.
  d.big = UINT64_MAX;
  std::string text = json::encodeText(d);
  Device back = json::decodeText<Device>(text).value();
  // Comparing the second encoding with the first covers every written member without needing an
  // operator== on Device.
  EXPECT_EQ(json::encodeText(back), text);
  EXPECT_EQ(back.seen, d.seen);
  EXPECT_EQ(back.big, UINT64_MAX);
  ASSERT_TRUE(back.extra);
  EXPECT_EQ(back.extra->note, "hi");
  EXPECT_EQ(back.extra->version, 17);
  EXPECT_EQ(back.common.version, 0) << "the hidden Common.version is not filled from Extra's key";
}

TEST(Json, IntegerRangeIsCheckedNeverTruncated) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;
  } cases[] = {
      {R"({"slot":255})", true, ""},
      {R"({"slot":300})", false, "json: cannot unmarshal number 300 into field Device.slot of type uint8"},
      {R"({"slot":-1})", false, "json: cannot unmarshal number -1 into field Device.slot of type uint8"},
      {R"({"slot":1.5})", false, "json: cannot unmarshal number 1.5 into field Device.slot of type uint8"},
      {R"({"slot":"7"})", false, "json: cannot unmarshal string into field Device.slot of type uint8"},
      {R"({"big":18446744073709551615})", true, ""},
      {R"({"big":-1})", false, "json: cannot unmarshal number -1 into field Device.big of type uint64"},
      {R"({"counts":{"x":2147483648}})", false,
       "json: cannot unmarshal number 2147483648 into field Device.counts of type int32"},
      {R"({"paired":1})", false, "json: cannot unmarshal number 1 into field Device.paired of type bool"},
      {R"({"tags":"a"})", false, "json: cannot unmarshal string into field Device.tags of type []string"},
      {R"({"extra":{}, "Version":"x"})", false,
       "json: cannot unmarshal string into field Device.version of type int32"},
  };
  // In the last row "extra" is just an unknown key, because Extra is embedded. "Version" then
  // matches version without regard to case, and the error names the key as declared, not as it was
  // spelled in the text.
  for (const auto& c : cases) {
    // A new Device per row, so nothing decoded earlier can carry over.
    Device d;
    Status st = json::decodeInto(json::parse(c.text).value(), d);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_TRUE(st.error().is(json::errTypeMismatch));
    }
  }
  // -128 is the lowest int8_t and passes; 128 and -32769 are one step outside their types. 1e39
  // exceeds the largest float, about 3.4e38.
  EXPECT_EQ(json::decode<int8_t>(Json(-128)).value(), -128);
  EXPECT_FALSE(json::decode<int8_t>(Json(128)));
  EXPECT_FALSE(json::decode<int16_t>(Json(-32769)));
  EXPECT_FALSE(json::decode<float>(Json(1e39)));
}

TEST(Json, StringOptionReadsAndWritesText) {
  Device d;
  ASSERT_TRUE(json::decodeInto(json::parse(R"({"size":"-42"})").value(), d));
  EXPECT_EQ(d.size, -42);
  // With jsonText the number has to arrive as text and fill it completely: a bare 42, trailing
  // characters and other JSON inside the string are refused.
  for (const char* bad : {R"({"size":42})", R"({"size":"4x"})", R"({"size":"[1]"})"})
    EXPECT_FALSE(json::decodeInto(json::parse(bad).value(), d)) << bad;
}

TEST(Json, NullHandlingFollowsGo) {
  Device d;
  // The members are filled beforehand, since on a fresh Device a null that clears and a null that
  // does nothing would look the same.
  d.name = "keep";
  d.tags = {"x"};
  d.battery = 5;
  d.counts = {{"a", 1}};
  ASSERT_TRUE(json::decodeInto(json::parse(R"({"name":null,"tags":null,"battery":null,"counts":{"b":2}})").value(), d));
  EXPECT_EQ(d.name, "keep") << "null into a string has no effect";
  EXPECT_TRUE(d.tags.empty());
  EXPECT_FALSE(d.battery);
  EXPECT_EQ(d.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}})) << "decoding into a map keeps its entries";
}

TEST(Json, ArraysMapsAndFloats) {
  std::array<int, 3> arr{9, 9, 9};
  ASSERT_TRUE(json::decodeInto(Json::parse("[1]"), arr));
  // Elements missing from the text are set to zero, not left at 9.
  EXPECT_EQ(arr, (std::array<int, 3>{1, 0, 0}));
  std::map<int, std::string> byNum{{10, "ten"}, {9, "nine"}};
  // As text "10" sorts before "9", though the int map holds 9 first.
  EXPECT_EQ(json::dumps(json::encode(byNum)), R"({"10":"ten","9":"nine"})") << "keys are sorted as text";
  EXPECT_EQ(json::decode<decltype(byNum)>(Json::parse(R"({"-3":"x"})")).value().at(-3), "x");
  EXPECT_FALSE(json::decode<decltype(byNum)>(Json::parse(R"({"x":"y"})")));
  // Written at float precision; widened to double first, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(json::dumps(json::encode(0.1f)), "0.1");
  EXPECT_FALSE(json::tryEncode(std::nan("")));
  // tryEncode returns an error for a number JSON cannot express, while encode puts null in its
  // place and logs it. The capture must exist before that call to see the line.
  log::ScopedCapture cap;
  EXPECT_TRUE(json::encode(INFINITY).is_null());
  EXPECT_TRUE(cap.sink().contains("+Inf"));
}

TEST(Json, TimeIsRfc3339) {
  // Output is in UTC: 23:59:59.5 at +01:00 is 22:59:59.5Z. 2024 is a leap year, so February 29 is
  // accepted here and February 30 below is not.
  SysTime t = parseRfc3339("2024-02-29T23:59:59.5+01:00").value();
  EXPECT_EQ(formatRfc3339(t), "2024-02-29T22:59:59.5Z");
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00+0100",
                          "2024-01-01T00:00:00.Z", "x"})
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  EXPECT_FALSE(json::decode<SysTime>(Json("yesterday")));
}

// Has no fields(); its two hook methods make it travel as a JSON string such as "17.4".
struct Version {
  int major = 0, minor = 0;
  Result<std::string> MarshalText() const { return std::to_string(major) + "." + std::to_string(minor); }
  Status UnmarshalText(std::string_view s) {
    // sscanf needs a terminated string, which a string_view does not promise, hence the copy. A
    // result other than 2 means that a number is missing.
    if (std::sscanf(std::string(s).c_str(), "%d.%d", &major, &minor) != 2) return fail("bad version");
    return ok();
  }
};

TEST(Json, TextHooks) {
  EXPECT_EQ(json::encode(Version{17, 4}), "17.4");
  EXPECT_EQ(json::decode<Version>(Json("16.2")).value().minor, 2);
  auto bad = json::decode<Version>(Json("x"));
  ASSERT_FALSE(bad);
  // The error of the hook comes through unchanged, without a "json: " prefix.
  EXPECT_EQ(bad.error().text(), "bad version");
  EXPECT_FALSE(json::decode<Version>(Json(3)));
}

TEST(Json, DumpsEscapesForScriptsAndHtml) {
  Json j = {{"t", "a\u2028b\u2029<x>&"}};
  EXPECT_EQ(json::dumps(j), R"({"t":"a\u2028b\u2029\u003cx\u003e\u0026"})");
  // U+2028 and U+2029 end a line in older JavaScript, so they stay escaped even with escapeHtml
  // off; only <, > and & follow the option.
  EXPECT_EQ(json::dumps(j, {.escapeHtml = false}), R"({"t":"a\u2028b\u2029<x>&"})");
  EXPECT_EQ(json::dumps(Json("bad\xff")), "\"bad\xef\xbf\xbd\"") << "invalid UTF-8 becomes U+FFFD";
  EXPECT_EQ(json::parse(json::dumps(j)).value(), j);
}

TEST(Json, ParseErrorsAndDepthLimit) {
  EXPECT_EQ(json::parse("  ").error().text(), "unexpected end of JSON input");
  auto r = json::parse("{\"a\":");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u);
  EXPECT_FALSE(json::parse(std::string(5000, '[') + std::string(5000, ']')));
  // The same 5000 brackets inside a string are no nesting, so a depth check that merely counts
  // characters would fail here.
  EXPECT_TRUE(json::parse("[\"" + std::string(5000, '[') + "\"]"));
}

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Json, NestingBeyondTheLimitIsNeverBuilt) {
  // The limit itself is still allowed; one level more is refused.
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth)));
  auto deeper = json::parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(deeper.error().is(json::errTooDeep));
  // Far deeper than the stack could copy or free by recursion.
  EXPECT_TRUE(json::parse(nested(200000)).error().is(json::errTooDeep));
  EXPECT_TRUE(json::parse("{\"a\":" + nested(200000) + "}").error().is(json::errTooDeep));

  // Cut instead of refused: members and elements holding too deep a value are left out.
  bool cut = false;
  // The outer object is level 1, args level 2 and its first element level 3; the [1] inside that
  // is level 4 and cut, leaving [[],2]. A cut value drops out whole, with no null in its place.
  auto j = json::parseCut(R"({"id":1,"args":[[[1]],2],"deep":{"x":[[]]},"k":"v"})", 3, cut);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_TRUE(cut);
  EXPECT_EQ(j->dump(), R"({"id":1,"args":[[],2],"deep":{"x":[]},"k":"v"})");
  // With limit 1 only the outer array may remain, and the parser has to pass over 200000 levels to
  // reach the 1 after them.
  j = json::parseCut("[" + nested(200000) + ",1]", 1, cut);
  ASSERT_TRUE(j);
  EXPECT_TRUE(cut);
  EXPECT_EQ(j->dump(), "[1]");
  // cut is still true from the call before, so this also checks that parseCut sets it back to
  // false.
  j = json::parseCut(R"({"a":[1]})", 3, cut);
  EXPECT_FALSE(cut);
  EXPECT_EQ(j->dump(), R"({"a":[1]})");
  EXPECT_FALSE(json::parseCut("[1,", 3, cut)) << "malformed text is still an error";
}

}  // namespace
}  // namespace tovrax
