#include "device/framing.h"

#include <gtest/gtest.h>

#include <string>

#include "base/stream.h"

namespace tovrax {
namespace {

using plist::Value;

Bytes lengthPrefix(uint32_t n) {
  ByteWriter w;
  w.be32(n);
  return w.take();
}

TEST(PlistFramer, EncodeWritesTabIndentedXmlWithMatchingLength) {
  auto [a, b] = memoryPipe();
  auto msg = Value::dict({{"Request", "GetValue"}, {"Nested", Value::dict({{"Key", "Value"}})}});
  ASSERT_TRUE(PlistFramer::EncodeTree(*a, msg));
  uint8_t hdr[4];
  ASSERT_TRUE(readFull(*b, hdr));
  uint32_t n = Cursor(ByteView(hdr, 4)).be32();
  auto body = readExactly(*b, n);
  ASSERT_TRUE(body);
  std::string text = toString(*body);
  EXPECT_NE(text.find("<?xml version=\"1.0\""), std::string::npos);
  // One tab more per nesting level.
  size_t outer = text.find("\t<key>Nested</key>"), inner = text.find("\t<key>Key</key>");
  ASSERT_NE(outer, std::string::npos);
  ASSERT_NE(inner, std::string::npos);
  auto tabsBefore = [&](size_t pos) {
    size_t n = 0;
    while (pos > 0 && text[pos - 1] == '\t') --pos, ++n;
    return n + 1;
  };
  EXPECT_EQ(tabsBefore(inner), tabsBefore(outer) + 1);
  (void)a->close();
  uint8_t extra;
  EXPECT_EQ(b->read(std::span<uint8_t>(&extra, 1)).value_or(99), 0u) << "nothing after the frame";
}

TEST(PlistFramer, DecodeRoundTripsAMessage) {
  auto [a, b] = memoryPipe();
  ASSERT_TRUE(PlistFramer::EncodeTree(*a, Value::dict({{"Port", 49152}})));
  auto m = PlistFramer::DecodeMap(*b);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ((*m)->getUint("Port"), 49152u);
}

TEST(PlistFramer, LengthLimits) {
  struct Case {
    uint32_t length;
    bool accepted;
  } cases[] = {{0, true}, {kMaxPlistFrame, true}, {kMaxPlistFrame + 1, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto [a, b] = memoryPipe(kMaxPlistFrame + 64);
    Bytes frame = lengthPrefix(c.length);
    if (c.accepted) frame.resize(frame.size() + c.length, 'x');
    frame.push_back('!');  // a marker after the frame shows what Decode consumed
    ASSERT_TRUE(a->write(frame));
    auto body = PlistFramer::Decode(*b);
    if (c.accepted) {
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_EQ(body->size(), c.length);
    } else {
      ASSERT_FALSE(body);
      EXPECT_NE(body.error().text().find(std::to_string(c.length)), std::string::npos) << body.error().text();
    }
    uint8_t marker = 0;
    ASSERT_TRUE(readFull(*b, std::span<uint8_t>(&marker, 1)));
    EXPECT_EQ(marker, '!') << "refused frames must not read their body";
  }
}

TEST(PlistFramer, TruncatedStreamsFail) {
  Bytes full = lengthPrefix(5);
  for (char c : std::string("hello")) full.push_back(static_cast<uint8_t>(c));
  for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{6}, size_t{8}}) {
    SCOPED_TRACE(cut);
    auto [a, b] = memoryPipe();
    ASSERT_TRUE(a->write(ByteView(full.data(), cut)));
    (void)a->close();
    auto body = PlistFramer::Decode(*b);
    EXPECT_FALSE(body);
  }
}

TEST(PlistFramer, EmptyBodyDecodesButDoesNotUnmarshal) {
  auto [a, b] = memoryPipe();
  ASSERT_TRUE(a->write(lengthPrefix(0)));
  auto body = PlistFramer::Decode(*b);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->empty());
  plist::ValuePtr v;
  EXPECT_FALSE(unmarshalPlist(*body, v));
}

TEST(MarshalPlist, FormsAndUnknownForm) {
  auto tree = Value::dict({{"A", 1}});
  auto xml = marshalPlistTree(tree, PlistBodyXML);
  auto bin = marshalPlistTree(tree, PlistBodyBinary);
  ASSERT_TRUE(xml);
  ASSERT_TRUE(bin);
  EXPECT_EQ(toString(ByteView(*bin).first(8)), "bplist00");
  for (const Bytes& body : {*xml, *bin}) {
    plist::ValuePtr back;
    ASSERT_TRUE(unmarshalPlist(body, back));
    EXPECT_EQ(back->getUint("A"), 1u);
  }
  auto bad = marshalPlistTree(tree, static_cast<PlistBodyFormat>(2));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("2"), std::string::npos);
}

TEST(MarshalPlist, MapFromRecordLikeValues) {
  std::map<std::string, std::string> m{{"Key", "Value"}};
  auto body = marshalPlist(m, PlistBodyXML);
  ASSERT_TRUE(body);
  auto back = unmarshalPlistMap(*body);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->getString("Key"), "Value");
  auto notMap = unmarshalPlistMap(*marshalPlistTree(Value::array({1}), PlistBodyXML));
  EXPECT_FALSE(notMap);
}

}  // namespace
}  // namespace tovrax
