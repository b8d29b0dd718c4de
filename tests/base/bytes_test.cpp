/*
 * Checks the byte-level helpers on small fixed inputs: reading with Cursor, writing with
 * ByteWriter, and the hex and Base64 text forms. The Cursor tests read fields in sequence, so an
 * expected value depends on how far the earlier reads moved. Failures are looked at through ok()
 * and status() after the reads, since a failed read returns an empty or zero value instead of
 * stopping the test.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace tovrax {
namespace {

TEST(Cursor, ReadsFieldsInBothOrders) {
  // The bytes count up from 1, so a wrong order or position shows in the value: le16 reads 04 05
  // as 0x0504. The reads take 1+2+2+4+4+2 = 15 bytes, which is why atEnd() holds.
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  Cursor c{ByteView(data)};
  EXPECT_EQ(c.u8(), 0x01);
  EXPECT_EQ(c.be16(), 0x0203);
  EXPECT_EQ(c.le16(), 0x0504);
  EXPECT_EQ(c.be32(), 0x06070809u);
  EXPECT_EQ(c.le32(), 0x0d0c0b0au);
  EXPECT_EQ(c.beN(2), 0x0e0fu);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c.atEnd());

  Cursor d{ByteView(data)};
  EXPECT_EQ(d.be64(), 0x0102030405060708ull);
  d.seek(0);
  EXPECT_EQ(d.le64(), 0x0807060504030201ull);
  EXPECT_EQ(d.leN(3), 0x0b0a09u);
}

TEST(Cursor, ErrorIsStickyAndCarriesOffset) {
  const uint8_t data[] = {0, 0, 0, 5, 'a', 'b'};
  Cursor c{ByteView(data)};
  uint32_t len = c.be32();
  std::string s = c.str(len);  // only two of five bytes are there
  uint16_t after = c.be16();
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(s, "");
  EXPECT_EQ(after, 0);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.remaining(), 0u);
  Status st = c.status();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errUnexpectedEOF));
  ASSERT_NE(st.error().as<CursorError>(), nullptr);
  EXPECT_EQ(st.error().as<CursorError>()->offset, 4u);
  EXPECT_EQ(st.error().text(), "unexpected EOF at offset 4: need 5 bytes, 2 left");
}

TEST(Cursor, OwnFailureAndSubCursorOffsets) {
  const uint8_t data[] = {'b', 'p', 'x', 1, 2, 3};
  Cursor c{ByteView(data)};
  c.skip(3);
  // The sub-cursor covers offsets 3 and 4 and moves the outer cursor on to 5. That is why both the
  // inner overrun and the outer fail() report offset 5.
  Cursor inner = c.sub(2);
  EXPECT_EQ(inner.be16(), 0x0102);
  inner.u8();
  EXPECT_EQ(inner.status().error().as<CursorError>()->offset, 5u) << "offsets stay absolute";
  EXPECT_TRUE(c.ok()) << "a sub-cursor's failure is its own";
  c.fail("bad magic");
  c.fail("second failure is not kept");
  EXPECT_EQ(c.status().error().text(), "bad magic at offset 5");
  EXPECT_FALSE(c.status().error().is(errUnexpectedEOF));
}

TEST(Cursor, HugeLengthDoesNotWrap) {
  const uint8_t data[] = {1, 2, 3};
  Cursor c{ByteView(data)};
  c.skip(1);
  // With a plain pos + n check, 1 + SIZE_MAX would wrap to 0 and pass as in range.
  c.bytes(SIZE_MAX);
  EXPECT_FALSE(c.ok());
  Cursor d{ByteView(data)};
  d.seek(4);
  EXPECT_FALSE(d.ok());
}

TEST(ByteWriter, WritesAndPatches) {
  ByteWriter w;
  w.be32(0).le16(0x0201).u8(0xff).str("ok").beN(0x010203, 3);
  // 4 + 2 + 1 + 2 + 3 bytes make 12, so the zero written at offset 0 becomes 0000000c.
  w.patchBe32(0, static_cast<uint32_t>(w.size()));
  EXPECT_EQ(toHex(w.view()), "0000000c0102ff6f6b010203");
  Cursor c(w.view());
  EXPECT_EQ(c.be32(), 12u);
  EXPECT_EQ(c.le16(), 0x0201);
  ByteWriter f;
  f.beF64(1.5).leF32(-2.0f);
  Cursor fc(f.view());
  EXPECT_EQ(fc.beF64(), 1.5);
  EXPECT_EQ(fc.leF32(), -2.0f);
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(toHex(asBytes(std::string_view("\x00\xab\x10", 3))), "00ab10");
  EXPECT_EQ(fromHex("00AB10").value(), (Bytes{0x00, 0xab, 0x10}));
  EXPECT_FALSE(fromHex("abc"));
  EXPECT_FALSE(fromHex("zz"));
}

TEST(Base64, KnownVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
    EXPECT_EQ(toString(base64Decode(c.encoded).value()), c.plain);
  }
  // Strict decoding refuses missing padding, data after padding and line breaks. The loose form
  // below skips whitespace and does without padding, but a lone character holds 6 bits, too few
  // for a byte.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm$v", "Zg==Zg=="}) EXPECT_FALSE(base64Decode(bad)) << bad;
  EXPECT_EQ(toString(base64DecodeLoose("Zm9v\n YmFy\n").value()), "foobar");
  EXPECT_EQ(toString(base64DecodeLoose("Zg").value()), "f");
  EXPECT_FALSE(base64DecodeLoose("Z"));
}

TEST(Base64, RawFormTakesNoPadding) {
  EXPECT_EQ(toString(base64DecodeRaw("").value()), "");
  EXPECT_EQ(toString(base64DecodeRaw("Zg").value()), "f");
  EXPECT_EQ(toString(base64DecodeRaw("Zm8").value()), "fo");
  EXPECT_EQ(toString(base64DecodeRaw("Zm9vYmFy").value()), "foobar");
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zm9 v", "Zm$v"}) EXPECT_FALSE(base64DecodeRaw(bad)) << bad;
}

}  // namespace
}  // namespace tovrax
