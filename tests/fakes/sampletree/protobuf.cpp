/*
 * Appends protocol-buffer fields to one growing buffer, each as a key followed by its payload, and
 * compresses finished bytes in one pass. Nested messages are complete buffers copied in as
 * length-prefixed bytes.
 */
#include "protobuf.h"

#include <bit>
#include <cstdlib>

#include <zlib.h>

namespace tovrax::sampletree {

// Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02, and 0 is still one byte.
void ProtoWriter::putVarint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

// The wire type sits in the low three bits: field 2 with wire type 2 gives 0x12.
void ProtoWriter::key(uint64_t field, int wire) { putVarint(field << 3 | static_cast<uint64_t>(wire)); }

ProtoWriter& ProtoWriter::varint(uint64_t field, uint64_t v) {
  key(field, 0);
  putVarint(v);
  return *this;
}

ProtoWriter& ProtoWriter::bytes(uint64_t field, ByteView v) {
  key(field, 2);
  putVarint(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

ProtoWriter& ProtoWriter::text(uint64_t field, std::string_view v) {
  return bytes(field, ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

ProtoWriter& ProtoWriter::fixed32(uint64_t field, uint32_t v) {
  key(field, 5);
  for (int i = 0; i < 4; i++) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

ProtoWriter& ProtoWriter::float32(uint64_t field, float v) { return fixed32(field, std::bit_cast<uint32_t>(v)); }

ProtoWriter& ProtoWriter::raw(ByteView v) {
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

namespace {

Bytes deflateWith(ByteView data, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // deflateBound covers the worst case, so a single Z_FINISH call must reach the stream's end.
  Bytes out(deflateBound(&zs, data.size()) + 32);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

// Adding 16 to the window bits makes zlib write a gzip wrapper.
Bytes gzipBytes(ByteView data) { return deflateWith(data, 16 + MAX_WBITS); }
Bytes zlibBytes(ByteView data) { return deflateWith(data, MAX_WBITS); }

}  // namespace tovrax::sampletree
