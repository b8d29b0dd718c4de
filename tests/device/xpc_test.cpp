#include "device/xpc.h"

#include <gtest/gtest.h>

#include "device/xpc_protocol.h"

namespace tovrax::xpc {
namespace {

Bytes hex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ') clean.push_back(c);
  return fromHex(clean).value();
}

Bytes encoded(const Value& v) {
  ByteWriter w;
  EXPECT_TRUE(encodeXpcObject(w, v));
  return w.data();
}

Result<Value> decoded(const Bytes& b) {
  Cursor c(b);
  return decodeXpcObject(c);
}

TEST(XpcCodec, ObjectByteImages) {
  struct Case { const char* name; Value v; const char* bytes; };
  const Case cases[] = {
      {"empty text", Value(std::string()), "00900000 01000000 00000000"},
      {"abcd", Value("abcd"), "00900000 05000000 61626364 00000000"},
      {"abc", Value("abc"), "00900000 04000000 61626300"},
      {"true", Value(true), "00200000 01000000"},
      {"int64 -1", Value(int64_t{-1}), "00300000 FFFFFFFF FFFFFFFF"},
      {"empty dictionary", Value(Dict{}), "00F00000 04000000 00000000"},
      {"empty array", Value(Array{}), "00E00000 00000000 00000000"},
      {"null", Value(), "00100000"},
      {"data of 5", Value(Bytes{1, 2, 3, 4, 5}), "00800000 05000000 01020304 05000000"},
      {"data of 8", Value(Bytes(8, 7)), "00800000 08000000 07070707 07070707"},
      {"3-byte key", Value(Dict{{"abc", Value()}}), "00F00000 0C000000 01000000 61626300 00100000"},
      {"4-byte key", Value(Dict{{"abcd", Value()}}), "00F00000 10000000 01000000 61626364 00000000 00100000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(encoded(c.v)), toHex(hex(c.bytes))) << c.name;
    auto back = decoded(hex(c.bytes));
    ASSERT_TRUE(back) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, c.v) << c.name;
  }
}

TEST(XpcCodec, SequencesBecomeArrays) {
  Value v(std::vector<std::string>{"a", "b", "c"});
  auto* arr = v.get<Array>();
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(arr->size(), 3u);
  EXPECT_EQ(*(*arr)[2].get<std::string>(), "c");
  auto back = decoded(encoded(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(XpcCodec, DecodingQuirks) {
  // NULs are trimmed from both ends of a string.
  auto s = decoded(hex("00900000 04000000 00610000"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->get<std::string>(), "a");
  // Any non-zero byte is true.
  auto b = decoded(hex("00200000 02000000"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->get<bool>(), true);
  // One nanosecond before the epoch.
  auto d = decoded(hex("00700000 FFFFFFFF FFFFFFFF"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get<Date>()->time_since_epoch().count(), -1);
  // A repeated key keeps the later value.
  auto dup = decoded(hex("00F00000 00000000 02000000 6B000000 00300000 01000000 00000000 6B000000 00300000 02000000 00000000"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup->find("k")->get<int64_t>(), 2);
}

TEST(XpcCodec, FileTransferSize) {
  struct Case { const char* name; const char* bytes; bool ok; uint64_t size; };
  const Case cases[] = {
      {"with s", "00A00100 07000000 00000000 00F00000 00000000 01000000 73000000 00400000 2A000000 00000000", true, 42},
      {"without s", "00A00100 07000000 00000000 00F00000 04000000 00000000", true, 0},
      {"s as int64", "00A00100 07000000 00000000 00F00000 00000000 01000000 73000000 00300000 2A000000 00000000", true, 0},
      {"followed by a string", "00A00100 07000000 00000000 00900000 01000000 00000000", false, 0},
  };
  for (const auto& c : cases) {
    auto v = decoded(hex(c.bytes));
    ASSERT_EQ(bool(v), c.ok) << c.name;
    if (!c.ok) continue;
    auto* ft = v->get<FileTransfer>();
    ASSERT_NE(ft, nullptr) << c.name;
    EXPECT_EQ(ft->transferId, 7u);
    EXPECT_EQ(ft->size, c.size) << c.name;
  }
}

TEST(XpcCodec, RefusedObjects) {
  auto unknown = decoded(hex("00600000"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(errUnknownType));
  EXPECT_NE(unknown.error().text().find("0x6000"), std::string::npos);
  // A count that the remaining bytes cannot hold is refused before anything is allocated.
  auto huge = decoded(hex("00E00000 00000000 FFFFFFFF"));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is(errMalformed));
  // Truncated content is a read error.
  EXPECT_FALSE(decoded(hex("00900000 09000000 6162")));
  // Nesting beyond the cap fails cleanly rather than exhausting the stack.
  Bytes deep;
  for (int i = 0; i < 10000; ++i) {
    auto a = hex("00E00000 00000000 01000000");
    deep.insert(deep.end(), a.begin(), a.end());
  }
  auto nested = decoded(deep);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().is(errMalformed));
  // The host never writes file transfers.
  ByteWriter w;
  auto st = encodeXpcObject(w, Value(Dict{{"f", Value(FileTransfer{1, 2})}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errUnsupportedType));
  EXPECT_NE(st.error().text().find("\"f\""), std::string::npos);
  EXPECT_EQ(w.size(), 0u);
}

Result<Message> readMessage(const Bytes& wire) {
  auto [a, b] = memoryPipe(1 << 20);
  EXPECT_TRUE(writeAll(*a, wire));
  a->close();
  return readXpcMessage(*b);
}

TEST(XpcMessage, ByteImages) {
  auto withBody = encodeXpcMessage(1, 0, Dict{});
  ASSERT_TRUE(withBody);
  EXPECT_EQ(toHex(withBody->header), toHex(hex("920BB029 01000000 14000000 00000000 00000000 00000000 42371342 05000000")));
  EXPECT_EQ(toHex(withBody->body), toHex(hex("00F00000 04000000 00000000")));
  auto noBody = encodeXpcMessage(0x201, 0, std::nullopt);
  ASSERT_TRUE(noBody);
  EXPECT_EQ(toHex(noBody->header), toHex(hex("920BB029 01020000 00000000 00000000 00000000 00000000")));
  EXPECT_TRUE(noBody->body.empty());
}

TEST(XpcMessage, RoundTripOverAStream) {
  Dict body{{"MessageType", Value("Handshake")}, {"Version", Value(uint64_t{1})}};
  auto [a, b] = memoryPipe(1 << 20);
  ASSERT_TRUE(writeXpcMessage(*a, kFlagAlwaysSet, 9, body));
  ASSERT_TRUE(writeXpcMessage(*a, 0x201, 10, std::nullopt));
  auto m1 = readXpcMessage(*b);
  ASSERT_TRUE(m1) << m1.error().text();
  EXPECT_EQ(m1->flags, kFlagAlwaysSet);
  EXPECT_EQ(m1->messageId, 9u);
  ASSERT_TRUE(m1->body);
  EXPECT_EQ(*m1->body, body);
  // A header-only message consumes exactly its 24 bytes.
  auto m2 = readXpcMessage(*b);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->messageId, 10u);
  EXPECT_FALSE(m2->body);
}

TEST(XpcMessage, RefusedHeaders) {
  const Bytes good = hex("920BB029 01000000 14000000 00000000 00000000 00000000 42371342 05000000 00F00000 04000000 00000000");
  struct Case { const char* name; size_t at; uint8_t value; const Sentinel* want; };
  const Case cases[] = {
      {"wrapper magic one bit off", 0, 0x93, &errBadMagic},
      {"payload magic", 24, 0x43, &errBadMagic},
      {"version 4", 28, 4, &errUnsupportedVersion},
      {"version 6", 28, 6, &errUnsupportedVersion},
      {"body length 7", 8, 7, &errMalformed},
      {"body length 1", 8, 1, &errMalformed},
  };
  for (const auto& c : cases) {
    Bytes wire = good;
    wire[c.at] = c.value;
    auto m = readMessage(wire);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().is(*c.want)) << c.name << ": " << m.error().text();
  }
  // Roots other than a dictionary.
  for (const char* root : {"00E00000 00000000 00000000", "00900000 01000000 00000000", "00100000"}) {
    Bytes obj = hex(root);
    ByteWriter w;
    w.le32(kWrapperMagic).le32(1).le64(8 + obj.size()).le64(0).le32(kPayloadMagic).le32(5).bytes(obj);
    auto m = readMessage(w.data());
    ASSERT_FALSE(m) << root;
    EXPECT_NE(m.error().text().find("not a dictionary"), std::string::npos);
  }
  // A truncated body is a read error.
  Bytes shortWire(good.begin(), good.end() - 4);
  EXPECT_FALSE(readMessage(shortWire));
}

}  // namespace
}  // namespace tovrax::xpc
