/*
 * Picks single fields out of protocol-buffer bytes. One scan loop decodes each key and hands
 * varint, length-delimited and four-byte fields to a visitor; the four public functions differ
 * only in what their visitor matches and whether it stops. Byte results point into the caller's
 * data, which must outlive them.
 */
#include "readers/proto.h"

namespace tovrax::readers {

namespace {

constexpr int kMaxVarintBytes = 10;

// Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. On failure out is
// untouched, though pos may have moved.
bool readVarint(ByteView d, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < kMaxVarintBytes; i++) {
    if (pos >= d.size()) return false;
    uint8_t b = d[pos++];
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return false;  // ten bytes and the last still says more follow
}

// Walks the fields; visit(number, wireType, payload, varint) answers true to stop.
template <class Visit>
void scan(ByteView d, Visit visit) {
  size_t pos = 0;
  while (pos < d.size()) {
    uint64_t key;
    if (!readVarint(d, pos, key)) return;
    // The low three bits are the wire type: key 0x0A is field 1, type 2.
    uint64_t number = key >> 3;
    switch (key & 7) {
      case 0: {
        uint64_t v;
        if (!readVarint(d, pos, v)) return;
        if (visit(number, 0, ByteView{}, v)) return;
        break;
      }
      // Eight-byte fields are stepped over without a visit.
      case 1:
        if (d.size() - pos < 8) return;
        pos += 8;
        break;
      case 5:
        if (d.size() - pos < 4) return;
        if (visit(number, 5, d.subspan(pos, 4), 0)) return;
        pos += 4;
        break;
      case 2: {
        uint64_t len;
        if (!readVarint(d, pos, len)) return;
        // Compared with what remains, because pos + len could wrap for a huge len.
        if (len > d.size() - pos) return;
        if (visit(number, 2, d.subspan(pos, size_t(len)), 0)) return;
        pos += size_t(len);
        break;
      }
      default:
        return;
    }
  }
}

}  // namespace

std::optional<ByteView> protoBytesField(ByteView data, uint64_t field) {
  std::optional<ByteView> out;
  scan(data, [&](uint64_t n, int wt, ByteView p, uint64_t) {
    if (n != field || wt != 2) return false;
    out = p;
    return true;
  });
  return out;
}

std::vector<ByteView> protoBytesFields(ByteView data, uint64_t field) {
  std::vector<ByteView> out;
  scan(data, [&](uint64_t n, int wt, ByteView p, uint64_t) {
    if (n == field && wt == 2) out.push_back(p);
    return false;
  });
  return out;
}

std::optional<uint64_t> protoVarintField(ByteView data, uint64_t field) {
  std::optional<uint64_t> out;
  scan(data, [&](uint64_t n, int wt, ByteView, uint64_t v) {
    if (n != field || wt != 0) return false;
    out = v;
    return true;
  });
  return out;
}

std::optional<uint32_t> protoFixed32Field(ByteView data, uint64_t field) {
  std::optional<uint32_t> out;
  scan(data, [&](uint64_t n, int wt, ByteView p, uint64_t) {
    if (n != field || wt != 5) return false;
    // Scan has already checked that four bytes are there.
    out = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
  });
  return out;
}

}  // namespace tovrax::readers
