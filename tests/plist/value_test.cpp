// The value tree: builders and accessors, dictionary normalisation and sorting, identity keys,
// character sets, and the entry points' form recognition.
#include "plist/value.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "plist/plist.h"

namespace tovrax::plist {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PlistDict, SortsKeysByUnsignedBytesShorterPrefixFirst) {
  auto d = Value::dict({{"b", 1}, {"B", 2}, {"a", 3}, {"ab", 4}, {"\xC3\xA9", 5}});
  std::vector<std::string> got;
  for (uint32_t i : d->sortedOrder()) got.push_back(d->keys()[i]);
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
  EXPECT_TRUE(d->less(1, 0));
  EXPECT_FALSE(d->less(0, 0));

  auto owned = std::make_shared<Value>(*d);
  owned->sortKeys();
  EXPECT_EQ(owned->keys(), got);
  EXPECT_EQ(owned->get("ab")->asInt(), 4);  // values moved with their keys
  owned->swap(0, 1);
  EXPECT_EQ(owned->keys()[0], "a");
  EXPECT_EQ(owned->values()[0]->asInt(), 3);
}

TEST(PlistDict, BuildKeepsFirstPositionAndLastValue) {
  auto d = buildPlistDict({"a", "b", "a"}, {Value::integer(1), Value::integer(2), Value::integer(3)});
  EXPECT_EQ(d->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->values()[0]->asInt(), 3);
  EXPECT_EQ(d->values()[1]->asInt(), 2);
}

TEST(PlistDict, CollapseUidDict) {
  struct Case {
    const char* name;
    ValuePtr dict;
    bool lax;
    std::optional<uint64_t> uid;  // nullopt: stays the dictionary
  } cases[] = {
      {"integer", Value::dict({{"CF$UID", 7}}), false, 7},
      {"negative integer keeps its bits", Value::dict({{"CF$UID", -1}}), false, ~uint64_t{0}},
      {"string, strict", Value::dict({{"CF$UID", "7"}}), false, std::nullopt},
      {"string, lax", Value::dict({{"CF$UID", "7"}}), true, 7},
      {"string at 2^64, lax", Value::dict({{"CF$UID", "18446744073709551616"}}), true, std::nullopt},
      {"signed string, lax", Value::dict({{"CF$UID", "+7"}}), true, std::nullopt},
      {"second key", Value::dict({{"CF$UID", 7}, {"x", 1}}), false, std::nullopt},
      {"other key", Value::dict({{"UID", 7}}), false, std::nullopt},
      {"real", Value::dict({{"CF$UID", 7.0}}), true, std::nullopt},
  };
  for (const auto& c : cases) {
    ValuePtr r = collapseUidDict(c.dict, c.lax);
    if (c.uid) {
      ASSERT_TRUE(r->isUid()) << c.name;
      EXPECT_EQ(r->asUid(), *c.uid) << c.name;
    } else {
      EXPECT_EQ(r, c.dict) << c.name;
    }
  }
}

TEST(PlistValue, BuildersAndAccessors) {
  auto reply = Value::dict({
      {"Status", "Complete"},
      {"Count", 3},
      {"Big", uint64_t{1} << 63},
      {"Neg", -2},
      {"Flag", true},
      {"Inner", Value::dict({{"Name", "x"}})},
      {"List", Value::array({1, "two", 3.5})},
  });
  EXPECT_EQ(reply->getString("Status"), "Complete");
  EXPECT_EQ(reply->getString("Missing", "none"), "none");
  EXPECT_EQ(reply->getUint("Count"), 3u);
  EXPECT_EQ(reply->get("Big")->asUint(), uint64_t{1} << 63);
  EXPECT_EQ(reply->get("Big")->asInt(), std::nullopt);  // does not fit
  EXPECT_EQ(reply->get("Neg")->asUint(), std::nullopt);
  EXPECT_EQ(reply->getInt("Neg"), -2);
  EXPECT_TRUE(reply->getBool("Flag"));
  EXPECT_EQ(reply->getString("Count"), "");  // wrong kind: the default
  ASSERT_NE(reply->getPath({"Inner", "Name"}), nullptr);
  EXPECT_EQ(reply->getPath({"Inner", "Name"})->asString(), "x");
  EXPECT_EQ(reply->getPath({"Inner", "Nope", "Deeper"}), nullptr);
  EXPECT_EQ(reply->get("List")->at(1)->asString(), "two");
  EXPECT_EQ(reply->get("List")->at(9), nullptr);
  EXPECT_EQ(reply->get("List")->at(2)->asReal(), 3.5);
  EXPECT_EQ(Value::string("x")->get("k"), nullptr);
  ValuePtr absent;
  auto sparse = Value::dict({{"A", 1}, {"Absent", absent}, {"L", Value::array({absent, 2})}});
  EXPECT_EQ(sparse->keys(), (std::vector<std::string>{"A", "L"}));
  EXPECT_EQ(sparse->get("L")->size(), 1u);
  EXPECT_EQ(Value::integer(1)->typeName(), "integer");
  EXPECT_EQ(Value::emptyDict()->typeName(), "dictionary");
}

TEST(PlistValue, IdentityKeysAreTyped) {
  IdentityKeyHash h;
  auto same = [&](const ValuePtr& a, const ValuePtr& b) {
    IdentityKey ka = a->identity(), kb = b->identity();
    if (ka == kb) {
      EXPECT_EQ(h(ka), h(kb));
    }
    return ka == kb;
  };
  EXPECT_TRUE(same(Value::string("a"), Value::string("a")));
  EXPECT_FALSE(same(Value::string("a"), Value::data(bytesOf("a"))));
  EXPECT_TRUE(same(Value::integer(5), Value::integer(5)));
  EXPECT_FALSE(same(Value::integer(5), Value::unsignedInteger(5)));
  EXPECT_FALSE(same(Value::integer(5), Value::uid(5)));
  EXPECT_FALSE(same(Value::real(0.5), Value::real(0.5, false)));
  EXPECT_TRUE(same(Value::real(0.1, false), Value::real(static_cast<float>(0.1), false)));
  EXPECT_FALSE(same(Value::date(Date{1, 0, 0}), Value::date(Date{1, 0, 3600})));
  EXPECT_TRUE(same(Value::data(bytesOf("plumless")), Value::data(bytesOf("plumless"))));
  EXPECT_FALSE(same(Value::data(bytesOf("plumless")), Value::data(bytesOf("buckeroo"))));
  EXPECT_EQ(h(Value::data(bytesOf("plumless"))->identity()), h(Value::data(bytesOf("buckeroo"))->identity()));
  EXPECT_FALSE(same(Value::emptyDict(), Value::emptyDict()));
  auto a = Value::array({});
  EXPECT_TRUE(same(a, a));
}

TEST(PlistCharSet, BitsAndMapping) {
  constexpr PlistCharSet set = PlistCharSet("az").addRange('0', '9').add(0xFF);
  EXPECT_TRUE(set.ContainsByte('a'));
  EXPECT_FALSE(set.ContainsByte('b'));
  EXPECT_TRUE(set.Contains(U'5'));
  EXPECT_TRUE(set.Contains(0xFF));
  EXPECT_FALSE(set.Contains(0x1FF));  // outside 0..255, even though its low byte is in the set
  EXPECT_EQ(set.Map(U'z'), 'z');
  EXPECT_EQ(set.Map(U'é'), -1);
  EXPECT_EQ(set.word(0), uint64_t{0x3FF} << 48);  // '0'..'9' are 48..57
  EXPECT_EQ(set.word(3), uint64_t{1} << 63);
}

TEST(PlistErrors, TextsAndPayloads) {
  Error nr = plistNotRecognizedError("XML", Error("no root"));
  EXPECT_EQ(nr.text(), "plist: input is not in XML property-list form: no root");
  EXPECT_TRUE(nr.is(errPlistNotRecognized));
  Error m = plistMalformedError("binary", Error("bad trailer"), 12);
  EXPECT_EQ(m.text(), "plist: malformed binary property list: bad trailer");
  ASSERT_NE(m.as<PlistFormatError>(), nullptr);
  EXPECT_EQ(m.as<PlistFormatError>()->position, 12);
  EXPECT_EQ(plistMalformedError("").text(), "plist: malformed property list");
  EXPECT_EQ(plistUnsupportedTypeError("complex").text(), "plist: unsupported type complex");
  // Still found through wrapping.
  EXPECT_TRUE(wrap("read reply", m).is(errPlistMalformed));
}

// ---- entry points ----

TEST(PlistEntryPoints, FormRecognition) {
  Bytes bin = *EncodePlistBytes(Value::dict({{"k", 1}}));
  Bytes broken = bin;
  broken[bin.size() - 1] = 0xFF;  // offset-table offset beyond the trailer
  Bytes short40 = bytesOf("bplist00");
  short40.resize(40, ' ');
  struct Case {
    const char* name;
    Bytes in;
    PlistFormat format;
    const char* errorFormat;  // format name of the expected error, or null for success
  } cases[] = {
      {"empty input", {}, PlistFormat::Auto, ""},
      {"binary", bin, PlistFormat::Binary, nullptr},
      {"broken binary is not retried", broken, PlistFormat::Auto, "binary"},
      // Read as text: a lone OpenStep string.
      {"40 bytes starting bplist0 are not binary", short40, PlistFormat::OpenStep, nullptr},
  };
  for (const auto& c : cases) {
    ValuePtr out;
    auto [format, st] = DecodePlistBytes(c.in, out);
    EXPECT_EQ(format, c.format) << c.name;
    if (!c.errorFormat) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is(errPlistMalformed)) << c.name << ": " << st.error().text();
    const auto* p = st.error().as<PlistFormatError>();
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->format, c.errorFormat) << c.name << ": " << st.error().text();
  }
  ValuePtr out;
  auto [f, st] = DecodePlistBytes(Bytes{}, out);
  EXPECT_TRUE(st.error().is(errPlistEmptyInput));
}

TEST(PlistEntryPoints, FormatIsKeptWhenConversionFails) {
  Bytes bin = *EncodePlistBytes(Value::dict({{"k", "text"}}));
  std::map<std::string, int> dest;
  auto [format, st] = DecodePlistBytes(bin, dest);
  EXPECT_EQ(format, PlistFormat::Binary);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errPlistTypeMismatch));
}

TEST(PlistEntryPoints, EncoderChecksFormatAndVersionBeforeWriting) {
  struct Case {
    PlistFormat format;
    std::string version;
    int style;
    const Sentinel* err;  // null: writes a document
  } cases[] = {
      {PlistFormat::Xml, "1.2", 0, &errPlistXmlVersion},
      {PlistFormat::Xml, "1.0 ", 0, &errPlistXmlVersion},
      {PlistFormat::Xml, "1.1", 0, nullptr},
      {static_cast<PlistFormat>(9), "1.0", 0, &errPlistBadFormat},
      {PlistFormat::Auto, "1.2", 0, nullptr},
  };
  for (const auto& c : cases) {
    Bytes out;
    BytesSink sink(out);
    PlistEncoder enc(sink, c.format);
    enc.xmlVersion = c.version;
    enc.xmlStyle = c.style;
    Status st = enc.Encode(Value::dict({{"a", 1}}));
    if (c.err) {
      ASSERT_FALSE(st) << c.version;
      EXPECT_TRUE(st.error().is(*c.err)) << st.error().text();
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_TRUE(st) << c.version << ": " << st.error().text();
      EXPECT_FALSE(out.empty());
    }
  }
  Bytes out;
  BytesSink sink(out);
  ASSERT_TRUE(PlistEncoder(sink).Encode(Value::string("x")));
  EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "bplist00");
}

TEST(PlistEntryPoints, LaxAfterOpenStepOnly) {
  struct Reply {
    int64_t n = 0;
    static constexpr auto fields() { return std::tuple{rec::field("N", &Reply::n)}; }
  };
  Reply r;
  auto [format, st] = DecodePlistBytes(bytesOf("{ N = 42; }"), r);
  EXPECT_EQ(format, PlistFormat::OpenStep);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.n, 42);

  // A GNUstep document can type its values, so its strings stay strings.
  Bytes gnustep = bytesOf("{ N = \"42\"; M = <*I1>; }");
  PlistDecoder dec(gnustep);
  Status s2 = dec.Decode(r);
  EXPECT_EQ(dec.format, PlistFormat::GNUstep);
  EXPECT_FALSE(dec.lax);
  ASSERT_FALSE(s2);
  EXPECT_TRUE(s2.error().is(errPlistTypeMismatch));
}

}  // namespace
}  // namespace tovrax::plist
