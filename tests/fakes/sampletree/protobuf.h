// A small protocol-buffer writer for sample data: fields appended in the order they are given, and
// the gzip and zlib wrappers the device stores such documents in.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace tovrax::sampletree {

class ProtoWriter {
 public:
  ProtoWriter& varint(uint64_t field, uint64_t v);
  ProtoWriter& bytes(uint64_t field, ByteView v);
  ProtoWriter& text(uint64_t field, std::string_view v);
  ProtoWriter& message(uint64_t field, const ProtoWriter& m) { return bytes(field, m.data()); }
  ProtoWriter& fixed32(uint64_t field, uint32_t v);
  ProtoWriter& float32(uint64_t field, float v);
  // Raw bytes appended as they are (a truncated or hand-made field).
  ProtoWriter& raw(ByteView v);
  const Bytes& data() const { return out_; }

 private:
  void key(uint64_t field, int wire);
  void putVarint(uint64_t v);
  Bytes out_;
};

Bytes gzipBytes(ByteView data);
Bytes zlibBytes(ByteView data);

}  // namespace tovrax::sampletree
