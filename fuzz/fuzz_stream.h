// A stream that yields the fuzz input in short reads and swallows what is written (or keeps it, for
// round trips).
#pragma once

#include <algorithm>
#include <cstring>

#include "base/stream.h"

namespace tovrax::fuzz {

class InputStream : public Stream {
 public:
  explicit InputStream(ByteView in) : in_(in) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // Short reads on purpose: readers must assemble what they need.
    size_t n = std::min({buf.size(), in_.size(), size_t(7 + in_.size() % 61)});
    if (n) std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    return n;
  }
  Status write(ByteView data) override {
    if (keepWrites) written.insert(written.end(), data.begin(), data.end());
    return ok();
  }
  Status close() override { return ok(); }
  Status setReadDeadline(TimePoint) override { return ok(); }
  Status setWriteDeadline(TimePoint) override { return ok(); }
  bool keepWrites = false;
  Bytes written;

 private:
  ByteView in_;
};

}  // namespace tovrax::fuzz
