// Byte images of the binary form, the reader's trailer and object checks, and hostile documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plist/binary.h"
#include "plist/plist.h"

namespace tovrax::plist {
namespace {

Bytes encode(const ValuePtr& v) {
  auto r = EncodePlistBytes(v, PlistFormat::Binary);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : Bytes{};
}

std::string hexOf(ByteView b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

struct Trailer {
  uint8_t offsetSize, refSize;
  uint64_t count, top, tableOffset;
};
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
Trailer trailerOf(const Bytes& doc) {
  const uint8_t* t = doc.data() + doc.size() - 32;
  return {t[6], t[7], be(t + 8, 8), be(t + 16, 8), be(t + 24, 8)};
}
void putBe(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Builds a document from raw objects: header, objects, 1-byte (or wider) offsets, trailer.
Bytes buildDoc(const std::vector<Bytes>& objects, uint64_t top = 0, uint8_t refSize = 1, uint8_t offsetSize = 1) {
  Bytes doc = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint64_t> offsets;
  for (const Bytes& o : objects) {
    offsets.push_back(doc.size());
    doc.insert(doc.end(), o.begin(), o.end());
  }
  uint64_t table = doc.size();
  for (uint64_t off : offsets) {
    doc.resize(doc.size() + offsetSize);
    putBe(doc.data() + doc.size() - offsetSize, off, offsetSize);
  }
  uint8_t t[32] = {};
  t[6] = offsetSize;
  t[7] = refSize;
  putBe(t + 8, objects.size(), 8);
  putBe(t + 16, top, 8);
  putBe(t + 24, table, 8);
  doc.insert(doc.end(), t, t + 32);
  return doc;
}

Result<ValuePtr> decode(const Bytes& doc) { return readBinaryPlist(doc); }

// The reader's error text, or "" when the document was read.
std::string readError(const Bytes& doc) {
  auto r = decode(doc);
  if (r) return "";
  EXPECT_TRUE(r.error().is(errPlistMalformed)) << r.error().text();
  auto* p = r.error().as<PlistFormatError>();
  EXPECT_TRUE(p && p->format == "binary");
  return r.error().text();
}

TEST(BinaryWriter, EmptyDictionaryIs42Bytes) {
  Bytes b = encode(Value::emptyDict());
  EXPECT_EQ(hexOf(b),
            "62 70 6C 69 73 74 30 30 D0 08 "
            "00 00 00 00 00 00 01 01 00 00 00 00 00 00 00 01 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09");
}

TEST(BinaryWriter, SharesEqualScalarsButNotBooleans) {
  Bytes b = encode(Value::dict({{"b", 1}, {"a", 1}}));
  // dictionary, "a", "b", one shared integer
  EXPECT_EQ(trailerOf(b).count, 4u);
  EXPECT_EQ(hexOf(ByteView(b).subspan(8, 11)), "D2 01 02 03 03 51 61 51 62 10 01");

  Bytes t = encode(Value::array({true, true, true}));
  EXPECT_EQ(trailerOf(t).count, 4u);
  // every reference points to the last true object (index 3)
  EXPECT_EQ(hexOf(ByteView(t).subspan(8, 7)), "A3 03 03 03 09 09 09");
}

TEST(BinaryWriter, DataWithEqualCrcButDifferentBytesStaysTwoObjects) {
  Bytes x = {'p', 'l', 'u', 'm', 'l', 'e', 's', 's'}, y = {'b', 'u', 'c', 'k', 'e', 'r', 'o', 'o'};
  ASSERT_EQ(crc32Ieee(x), crc32Ieee(y));
  Bytes b = encode(Value::array({x, y, x}));
  EXPECT_EQ(trailerOf(b).count, 3u);
  auto back = decode(b);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->at(0)->bytes(), x);
  EXPECT_EQ((*back)->at(1)->bytes(), y);
  EXPECT_EQ((*back)->at(2)->bytes(), x);
}

TEST(BinaryWriter, ReferenceSizeFollowsObjectCount) {
  for (auto [n, want] : std::vector<std::pair<int, int>>{{254, 1}, {255, 2}}) {
    std::vector<ValuePtr> items;
    for (int i = 0; i < n; ++i) items.push_back(Value::string("s" + std::to_string(i)));
    // n strings plus the array itself
    Bytes b = encode(Value::array(std::move(items)));
    EXPECT_EQ(trailerOf(b).count, static_cast<uint64_t>(n + 1));
    EXPECT_EQ(trailerOf(b).refSize, want) << n + 1 << " objects";
  }
}

TEST(BinaryWriter, ObjectByteImages) {
  struct Case {
    ValuePtr v;
    std::string hex;       // the root object's bytes
    ValuePtr back = nullptr;  // what reads back, when not v
  } cases[] = {
      // Integers up to 4 bytes, and 8-byte ones with the top bit clear, read back unsigned.
      {Value::integer(255), "10 FF", Value::unsignedInteger(255)},
      {Value::integer(256), "11 01 00", Value::unsignedInteger(256)},
      {Value::integer(-1), "13 FF FF FF FF FF FF FF FF"},
      {Value::unsignedInteger(uint64_t{1} << 63), "14 00 00 00 00 00 00 00 00 80 00 00 00 00 00 00 00"},
      {Value::unsignedInteger(0xFFFFFFFFull), "12 FF FF FF FF"},
      {Value::integer(int64_t{1} << 32), "13 00 00 00 01 00 00 00 00", Value::unsignedInteger(uint64_t{1} << 32)},
      {Value::string("a"), "51 61"},
      {Value::string("\xC3\xA9"), "61 00 E9"},
      {Value::string("abcdefghijklmno"), "5F 10 0F 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F"},
      {Value::string("\xF0\x9F\x98\x80"), "62 D8 3D DE 00"},  // surrogate pair
      {Value::string("a\xFF"), "62 00 61 FF FD", Value::string("a\xEF\xBF\xBD")},  // invalid UTF-8: U+FFFD
      {Value::boolean(false), "08"},
      {Value::real(1.5, false), "22 3F C0 00 00"},
      {Value::real(1.5), "23 3F F8 00 00 00 00 00 00"},
      {Value::date(Date::fromUnix(978307200 + 1, 500000000)), "33 3F F8 00 00 00 00 00 00"},
      {Value::data(Bytes{1, 2, 3}), "43 01 02 03"},
      {Value::uid(7), "80 07"},
      {Value::uid(0x1234), "81 12 34"},
      {Value::uid(0x10000), "83 00 01 00 00"},
  };
  for (const auto& c : cases) {
    Bytes b = encode(c.v);
    Trailer t = trailerOf(b);
    ASSERT_EQ(t.count, 1u);
    EXPECT_EQ(hexOf(ByteView(b).subspan(8, t.tableOffset - 8)), c.hex);
    auto back = decode(b);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(equalTrees(*back, c.back ? c.back : c.v)) << c.hex;
  }
}

TEST(BinaryRoundTrip, KeepsEveryKind) {
  auto shared = Value::array({"x", uint64_t{2}});
  auto tree = Value::dict({
      {"str", "h\xC3\xA9llo"},
      {"neg", -5},
      {"big", uint64_t{0xFFFFFFFFFFFFFFFF}},
      {"narrow", Value::real(0.25, false)},
      {"wide", 0.1},
      {"yes", true},
      {"uid", PlistUID{300}},
      {"data", Bytes{0, 255}},
      {"date", Date::fromUnix(-1, 250000000)},
      {"empty", Value::array({})},
      {"one", shared},
      {"two", shared},
  });
  auto back = decode(encode(tree));
  ASSERT_TRUE(back) << back.error().text();
  // Sorted on output; compare entry by entry.
  for (size_t i = 0; i < tree->size(); ++i) {
    const std::string& k = tree->keys()[i];
    EXPECT_TRUE(equalTrees((*back)->get(k), tree->values()[i])) << k;
  }
  EXPECT_EQ((*back)->get("date")->dateValue(), Date::fromUnix(-1, 250000000));
  EXPECT_FALSE((*back)->get("big")->isSigned());
  EXPECT_TRUE((*back)->get("neg")->isSigned());
}

TEST(BinaryReader, AcceptsAnyVersionByte) {
  Bytes b = encode(Value::string("ok"));
  b[7] = 'Z';
  auto r = decode(b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->str(), "ok");
}

TEST(BinaryReader, TrailerChecks) {
  // A valid two-object document: ["a"] -> objects A1 01, 51 61.
  const Bytes good = buildDoc({{0xA1, 0x01}, {0x51, 0x61}});
  ASSERT_EQ(readError(good), "");
  const size_t T = good.size() - 32;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    const char* want;  // substring of the error
  } cases[] = {
      {"too short", [](Bytes& d) { d.resize(39); }, "too short"},
      {"bad magic", [](Bytes& d) { d[0] = 'X'; }, "bad header"},
      {"zero objects", [T](Bytes& d) { putBe(d.data() + T + 8, 0, 8); }, "object count is zero"},
      {"zero offset size", [T](Bytes& d) { d[T + 6] = 0; }, "offset size is zero"},
      {"zero reference size", [T](Bytes& d) { d[T + 7] = 0; }, "reference size is zero"},
      {"table at the trailer", [T](Bytes& d) { putBe(d.data() + T + 24, T, 8); }, "is not before the trailer"},
      {"table in the header", [T](Bytes& d) { putBe(d.data() + T + 24, 8, 8); }, "lies in the header"},
      {"gap before the trailer", [T](Bytes& d) { putBe(d.data() + T + 8, 1, 8); }, "bytes left between"},
      {"table into the trailer", [T](Bytes& d) { putBe(d.data() + T + 8, 3, 8); }, "runs into the trailer"},
      {"count overflows", [T](Bytes& d) { putBe(d.data() + T + 8, ~uint64_t{0}, 8); d[T + 6] = 2; },
       "runs into the trailer"},
      {"top beyond count", [T](Bytes& d) { putBe(d.data() + T + 16, 2, 8); }, "top object 2"},
      {"offset past table", [T](Bytes& d) { d[T - 1] = static_cast<uint8_t>(T - 2); }, "not before the offset table"},
      {"top in header", [T](Bytes& d) { d[T - 2] = 3; }, "outside the object area"},
  };
  for (const auto& c : cases) {
    Bytes d = good;
    c.mutate(d);
    EXPECT_NE(readError(d).find(c.want), std::string::npos) << c.name << ": " << readError(d);
  }
}

TEST(BinaryReader, TrailerChecksRunInOrder) {
  // Start from an all-zero trailer and mend one field at a time: each step reports the next rule.
  Bytes d = buildDoc({{0xA1, 0x01}, {0x51, 0x61}});
  const size_t T = d.size() - 32;
  const Bytes good(d.begin() + static_cast<ptrdiff_t>(T), d.end());
  std::fill(d.begin() + static_cast<ptrdiff_t>(T), d.end(), 0);
  struct Step {
    size_t from, len;  // trailer bytes to restore after this step's check
    const char* want;
  } steps[] = {
      {8, 8, "object count is zero"},
      {6, 1, "offset size is zero"},
      {7, 1, "reference size is zero"},
      {16, 8, "lies in the header"},  // the table offset is still 0 (top object 0 restored with it)
      {24, 8, ""},
  };
  for (const auto& s : steps) {
    std::string err = readError(d);
    if (*s.want)
      EXPECT_NE(err.find(s.want), std::string::npos) << s.want << ": " << err;
    std::copy(good.begin() + static_cast<ptrdiff_t>(s.from), good.begin() + static_cast<ptrdiff_t>(s.from + s.len),
              d.begin() + static_cast<ptrdiff_t>(T + s.from));
  }
  EXPECT_EQ(readError(d), "");
}

TEST(BinaryReader, RefusesMoreObjectsThanReferencesCanAddress) {
  std::vector<Bytes> objs(256, Bytes{0x09});
  objs[0] = {0xA0};
  Bytes d = buildDoc(objs, 0, 1, 2);
  EXPECT_NE(readError(d).find("256 objects cannot be addressed with 1-byte references"), std::string::npos);
  EXPECT_EQ(readError(buildDoc(objs, 0, 2, 2)), "");
}

TEST(BinaryReader, ObjectChecks) {
  struct Case {
    const char* name;
    std::vector<Bytes> objects;
    const char* want;  // error substring, or "" when it must read
  } cases[] = {
      {"null marker", {{0x00}}, "unexpected marker 0x0"},
      {"fill marker", {{0x0F}}, "unexpected marker 0xf"},
      {"unknown type", {{0x70}}, "unexpected marker 0x70"},
      {"real of 2 bytes", {{0x21, 0, 0}}, "illegal real size 2"},
      {"integer of 32 bytes", {{0x15, 0, 0}}, "illegal integer size 32"},
      {"UID of 9 bytes", {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, "illegal UID size 9"},
      {"integer past the end", {{0x13, 1, 2}}, ""},  // reads into the offset table and trailer: inside the document
      {"data past the table", {{0x45, 1, 2}}, "do not fit"},
      {"data count overflows", {{0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}}, "do not fit"},
      {"UTF-16 count overflows", {{0x6F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1}}, "do not fit"},
      {"count marker not integer", {{0x4F, 0x51}}, "has marker 0x51, not an integer"},
      {"array references past table", {{0xA3, 0}}, "run past the offset table"},
      {"reference beyond count", {{0xA1, 5}}, "object reference 5"},
      {"key not a string", {{0xD1, 1, 1}, {0x10, 1}}, "key 0 is not a string"},
      {"array contains itself", {{0xA1, 0}}, "contains itself: 0x8 > 0x8"},
  };
  for (const auto& c : cases) {
    std::string err = readError(buildDoc(c.objects));
    if (*c.want == 0)
      EXPECT_EQ(err, "") << c.name;
    else
      EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
  }
}

TEST(BinaryReader, SelfReferenceNamesTheChainOfContainers) {
  // dict {"k": [dict]}: 0 = dict at 8, 1 = "k", 2 = array -> 0
  Bytes d = buildDoc({{0xD1, 1, 2}, {0x51, 'k'}, {0xA1, 0}});
  EXPECT_NE(readError(d).find("container at 0x8 contains itself: 0x8 > 0xd > 0x8"), std::string::npos)
      << readError(d);
}

TEST(BinaryReader, ReadsScalarEncodingsOfOtherWriters) {
  struct Case {
    const char* name;
    Bytes object;
    ValuePtr want;
  } cases[] = {
      {"8-bit string E9", {0x51, 0xE9}, Value::string("\xC3\xA9")},
      {"UTF-16 unpaired surrogate", {0x62, 0xD8, 0x00, 0x00, 0x41}, Value::string("\xEF\xBF\xBD" "A")},
      {"4-byte integer is unsigned", {0x12, 0xFF, 0xFF, 0xFF, 0xFF}, Value::unsignedInteger(0xFFFFFFFF)},
      {"8-byte negative is signed", {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, Value::integer(-2)},
      {"16-byte keeps low word", {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFD}, Value::integer(-3)},
      {"16-byte positive", {0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}, Value::unsignedInteger(9)},
      {"3-byte UID", {0x82, 1, 2, 3}, Value::uid(0x010203)},
      {"date with any low nibble", {0x30, 0, 0, 0, 0, 0, 0, 0, 0}, Value::date(Date::fromUnix(978307200))},
      {"count in a 2-byte integer", {0x4F, 0x11, 0x00, 0x01, 0xAB}, Value::data(Bytes{0xAB})},
  };
  for (const auto& c : cases) {
    auto r = decode(buildDoc({c.object}));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_TRUE(equalTrees(*r, c.want)) << c.name;
  }
}

TEST(BinaryReader, DictionaryKeepsTheFirstOfRepeatedKeys) {
  // {"a": 1, "a": 2} -> 0 dict, 1 "a", 2 1, 3 2
  auto r = decode(buildDoc({{0xD2, 1, 1, 2, 3}, {0x51, 'a'}, {0x10, 1}, {0x10, 2}}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)->size(), 1u);
  EXPECT_EQ((*r)->get("a")->bits(), 1u);
}

TEST(BinaryReader, ObjectReferencedTwiceIsOneNode) {
  auto r = decode(buildDoc({{0xA2, 1, 1}, {0x51, 'x'}}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->at(0).get(), (*r)->at(1).get());
}

TEST(BinaryReader, OffsetsNamedByManyIndexesAreBuiltOnce) {
  // Index 0: the root, an array of references to indexes 2..1999; index 1: "x"; indexes 2..1999
  // all name one offset: an array of 1000 references to "x". Built once and shared, not 1998 times.
  const uint64_t n = 2000;
  Bytes doc = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  doc.insert(doc.end(), {0xAF, 0x11, 0x07, 0xCE});  // 1998 elements
  for (uint64_t i = 2; i < n; ++i) doc.insert(doc.end(), {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  uint64_t xOff = doc.size();
  doc.insert(doc.end(), {0x51, 'x'});
  uint64_t arrOff = doc.size();
  doc.insert(doc.end(), {0xAF, 0x11, 0x03, 0xE8});
  for (int i = 0; i < 1000; ++i) doc.insert(doc.end(), {0x00, 0x01});
  uint64_t table = doc.size();
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t off = i == 0 ? 8 : i == 1 ? xOff : arrOff;
    doc.insert(doc.end(), {static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off)});
  }
  uint8_t t[32] = {};
  t[6] = 2;
  t[7] = 2;
  putBe(t + 8, n, 8);
  putBe(t + 24, table, 8);
  doc.insert(doc.end(), t, t + 32);
  auto r = decode(doc);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)->size(), 1998u);
  EXPECT_EQ((*r)->at(0).get(), (*r)->at(1997).get());
  EXPECT_EQ((*r)->at(5)->size(), 1000u);
}

TEST(BinaryReader, DeepNestingIsMalformedNotAStackOverflow) {
  // Each array refers to the next object; 100000 levels.
  const size_t levels = 100000;
  Bytes doc = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  for (size_t i = 0; i < levels; ++i) {
    doc.push_back(0xA1);
    for (int k = 3; k >= 0; --k) doc.push_back(static_cast<uint8_t>((i + 1) >> (8 * k)));
  }
  doc.push_back(0x09);
  uint64_t table = doc.size();
  for (size_t i = 0; i <= levels; ++i)
    for (int k = 3; k >= 0; --k) doc.push_back(static_cast<uint8_t>((8 + 5 * i) >> (8 * k)));
  uint8_t t[32] = {};
  t[6] = 4;
  t[7] = 4;
  putBe(t + 8, levels + 1, 8);
  putBe(t + 24, table, 8);
  doc.insert(doc.end(), t, t + 32);
  EXPECT_NE(readError(doc).find("nested deeper than"), std::string::npos);

  // Just inside the cap reads, and writes back.
  ValuePtr v = Value::boolean(true);
  for (size_t i = 0; i < kMaxBinaryPlistDepth; ++i) v = Value::array({v});
  auto r = decode(encode(v));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(equalTrees(*r, v));
}

TEST(BinaryWriter, SinkFailureIsReturned) {
  struct Failing : ByteSink {
    Status write(ByteView) override { return fail("disk full"); }
  } sink;
  PlistEncoder enc(sink, PlistFormat::Binary);
  auto st = enc.Encode(Value::string("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
}

}  // namespace
}  // namespace tovrax::plist
