#include "base/bytes.h"

namespace tovrax {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

enum class B64Form { strict, loose, raw };

Result<Bytes> b64Decode(std::string_view s, B64Form form) {
  const bool loose = form == B64Form::loose;
  Bytes out;
  out.reserve(s.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t chars = 0;  // data characters seen
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (loose && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) continue;
    if (c == '=' && form != B64Form::raw) {
      ++pad;
      continue;
    }
    if (pad) return fail("illegal base64 data at input byte " + std::to_string(i));
    int v = b64Val(c);
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    ++chars;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  size_t tail = chars % 4;
  if (tail == 1) return fail("illegal base64 data at input byte " + std::to_string(s.size()));
  if (form == B64Form::strict) {
    size_t wantPad = tail ? 4 - tail : 0;
    if (pad != wantPad) return fail("illegal base64 data at input byte " + std::to_string(s.size()));
  } else if (pad > 2) {
    return fail("illegal base64 data at input byte " + std::to_string(s.size()));
  }
  return out;
}

}  // namespace

std::string toHex(ByteView b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<Bytes> fromHex(std::string_view s) {
  if (s.size() % 2) return fail("invalid hex: odd length");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigitValue(s[2 * i]), lo = hexDigitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex byte at offset " + std::to_string(2 * i));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(ByteView b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = b.size() - i) {
    uint32_t v = uint32_t(b[i]) << 16 | (rest == 2 ? uint32_t(b[i + 1]) << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view s) { return b64Decode(s, B64Form::strict); }
Result<Bytes> base64DecodeLoose(std::string_view s) { return b64Decode(s, B64Form::loose); }
Result<Bytes> base64DecodeRaw(std::string_view s) { return b64Decode(s, B64Form::raw); }

bool Cursor::need(size_t n) {
  if (!ok_) return false;
  if (data_.size() - pos_ >= n) return true;
  setFailure("unexpected EOF at offset " + std::to_string(base_ + pos_) + ": need " + std::to_string(n) +
                 " bytes, " + std::to_string(data_.size() - pos_) + " left",
             true);
  return false;
}

void Cursor::setFailure(std::string text, bool truncated) {
  if (!ok_) return;
  ok_ = false;
  truncated_ = truncated;
  failAt_ = base_ + pos_;
  failText_ = std::move(text);
}

void Cursor::fail(std::string_view what) {
  setFailure(std::string(what) + " at offset " + std::to_string(base_ + pos_), false);
}

Status Cursor::status() const {
  if (ok_) return ::tovrax::ok();
  Error e = truncated_ ? Error(failText_, errUnexpectedEOF) : Error(failText_);
  e.attach(CursorError{failAt_});
  return ::tovrax::fail(std::move(e));
}

uint64_t Cursor::beN(size_t width) {
  if (width < 1 || width > 8) {
    fail("unsupported integer width " + std::to_string(width));
    return 0;
  }
  if (!need(width)) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += width;
  return v;
}

uint64_t Cursor::leN(size_t width) {
  if (width < 1 || width > 8) {
    fail("unsupported integer width " + std::to_string(width));
    return 0;
  }
  if (!need(width)) return 0;
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | data_[pos_ + i];
  pos_ += width;
  return v;
}

double Cursor::beF64() { uint64_t u = be64(); double d; std::memcpy(&d, &u, 8); return d; }
double Cursor::leF64() { uint64_t u = le64(); double d; std::memcpy(&d, &u, 8); return d; }
float Cursor::beF32() { uint32_t u = be32(); float f; std::memcpy(&f, &u, 4); return f; }
float Cursor::leF32() { uint32_t u = le32(); float f; std::memcpy(&f, &u, 4); return f; }

ByteView Cursor::bytes(size_t n) {
  if (!need(n)) return {};
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

Cursor Cursor::sub(size_t n) {
  size_t start = base_ + pos_;
  ByteView v = bytes(n);
  Cursor c(v);
  c.base_ = start;
  if (!ok_) c.setFailure(failText_, truncated_);
  return c;
}

void Cursor::seek(size_t pos) {
  if (!ok_) return;
  if (pos > data_.size()) {
    setFailure("seek to offset " + std::to_string(base_ + pos) + " beyond end " + std::to_string(base_ + data_.size()),
               true);
    return;
  }
  pos_ = pos;
}

void ByteWriter::patchBe32(size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) buf_.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void ByteWriter::patchLe32(size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) buf_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace tovrax
