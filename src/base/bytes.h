// Byte strings, a bounds-checked reader with a sticky error, and a writer of fixed-width integers.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovrax {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view asText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(ByteView b) { return std::string(asText(b)); }

// The value of one hex digit (either case), or -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hex, two digits a byte.
std::string toHex(ByteView b);
// Accepts upper and lower case; fails on odd length or a non-hex character.
Result<Bytes> fromHex(std::string_view s);

// Standard base64 alphabet with padding (as Go's encoding/json writes byte strings).
std::string base64Encode(ByteView b);
// Strict: standard alphabet, padding required, no other characters.
Result<Bytes> base64Decode(std::string_view s);
// Lenient: skips ASCII white space and accepts missing padding (the data of text documents).
Result<Bytes> base64DecodeLoose(std::string_view s);
// Unpadded ("raw"): standard alphabet, no "=" at all, no other characters.
Result<Bytes> base64DecodeRaw(std::string_view s);

// Where a Cursor failed, for callers that want the number.
struct CursorError {
  size_t offset;
};

// Reads fields from a byte view. Every read is bounds-checked; the first failure is kept and every
// later read yields zero/empty, so a run of fields is read and checked once with ok()/status().
// The view must outlive the Cursor and what bytes()/rest() return.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(ByteView data) : data_(data) {}
  explicit Cursor(std::string_view data) : data_(asBytes(data)) {}

  uint8_t u8() { return take<uint8_t, 1>(false); }
  uint16_t be16() { return take<uint16_t, 2>(true); }
  uint16_t le16() { return take<uint16_t, 2>(false); }
  uint32_t be32() { return take<uint32_t, 4>(true); }
  uint32_t le32() { return take<uint32_t, 4>(false); }
  uint64_t be64() { return take<uint64_t, 8>(true); }
  uint64_t le64() { return take<uint64_t, 8>(false); }
  // Big-endian unsigned integer of 1..8 bytes (other widths fail).
  uint64_t beN(size_t width);
  uint64_t leN(size_t width);
  double beF64();
  float beF32();
  double leF64();
  float leF32();

  // n bytes as a view into the data (empty on failure).
  ByteView bytes(size_t n);
  Bytes copy(size_t n) {
    ByteView v = bytes(n);
    return Bytes(v.begin(), v.end());
  }
  std::string str(size_t n) { return toString(bytes(n)); }
  // Everything left; the cursor is at the end afterwards.
  ByteView rest() { return bytes(remaining()); }
  // A cursor over the next n bytes (this one moves past them). Its pos() and seek() count within
  // those bytes; the offsets in its error texts count from the start of the outer data.
  Cursor sub(size_t n);

  void skip(size_t n) { (void)bytes(n); }
  // Moves to a position within this cursor's bytes (at most size(); beyond is a failure).
  void seek(size_t pos);

  size_t pos() const { return pos_; }
  size_t size() const { return data_.size(); }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool atEnd() const { return remaining() == 0; }
  // At least n bytes remain (no failure is recorded).
  bool has(size_t n) const { return ok_ && data_.size() - pos_ >= n; }
  ByteView data() const { return data_; }

  bool ok() const { return ok_; }
  // ok(), or the first failure: "unexpected EOF at offset 12: need 4 bytes, 2 left" (errUnexpectedEOF)
  // or the text given to fail(), with the offset added.
  Status status() const;
  // Records a failure of the caller's own (bad magic, bad length) at the current position;
  // only the first failure is kept.
  void fail(std::string_view what);

 private:
  template <class U, size_t N>
  U take(bool big) {
    if (!need(N)) return 0;
    const uint8_t* p = data_.data() + pos_;
    pos_ += N;
    U v = 0;
    for (size_t i = 0; i < N; ++i) v = static_cast<U>(v | (static_cast<U>(p[big ? i : N - 1 - i]) << (8 * (N - 1 - i))));
    return v;
  }
  bool need(size_t n);
  void setFailure(std::string text, bool truncated);

  ByteView data_;
  size_t pos_ = 0;
  size_t base_ = 0;  // absolute offset of data_[0], for sub-cursors
  bool ok_ = true;
  bool truncated_ = false;
  size_t failAt_ = 0;
  std::string failText_;
};

// Appends fixed-width integers and bytes to a growing buffer.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

  ByteWriter& u8(uint8_t v) { buf_.push_back(v); return *this; }
  ByteWriter& be16(uint16_t v) { return put(v, 2, true); }
  ByteWriter& le16(uint16_t v) { return put(v, 2, false); }
  ByteWriter& be32(uint32_t v) { return put(v, 4, true); }
  ByteWriter& le32(uint32_t v) { return put(v, 4, false); }
  ByteWriter& be64(uint64_t v) { return put(v, 8, true); }
  ByteWriter& le64(uint64_t v) { return put(v, 8, false); }
  ByteWriter& beN(uint64_t v, size_t width) { return put(v, width, true); }
  ByteWriter& leN(uint64_t v, size_t width) { return put(v, width, false); }
  ByteWriter& beF64(double v) { uint64_t u; std::memcpy(&u, &v, 8); return be64(u); }
  ByteWriter& leF64(double v) { uint64_t u; std::memcpy(&u, &v, 8); return le64(u); }
  ByteWriter& beF32(float v) { uint32_t u; std::memcpy(&u, &v, 4); return be32(u); }
  ByteWriter& leF32(float v) { uint32_t u; std::memcpy(&u, &v, 4); return le32(u); }
  ByteWriter& bytes(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); return *this; }
  ByteWriter& str(std::string_view s) { return bytes(asBytes(s)); }
  ByteWriter& zeros(size_t n) { buf_.insert(buf_.end(), n, 0); return *this; }

  // Overwrites earlier bytes (for lengths known only later); the range must already exist.
  void patchBe32(size_t at, uint32_t v);
  void patchLe32(size_t at, uint32_t v);

  size_t size() const { return buf_.size(); }
  const Bytes& data() const { return buf_; }
  ByteView view() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  ByteWriter& put(uint64_t v, size_t n, bool big) {
    for (size_t i = 0; i < n; ++i) {
      size_t shift = big ? 8 * (n - 1 - i) : 8 * i;
      buf_.push_back(static_cast<uint8_t>(v >> shift));
    }
    return *this;
  }
  Bytes buf_;
};

}  // namespace tovrax
