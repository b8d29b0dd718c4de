#include "fakes/services/install_stream.h"

#include <zlib.h>

#include <cstring>

#include "device/framing.h"

namespace tovrax::fakes {

namespace {

Status readEntries(Stream& s, InstallStream& out, const InstallStreamLimits& limits) {
  uint64_t total = 0, kept = 0;
  for (;;) {
    uint8_t sig[4];
    if (auto st = readFull(s, sig); !st) return fail(wrap("install stream: signature", std::move(st).error()));
    if (std::memcmp(sig, "PK\x01\x02", 4) == 0) {
      out.endMarker = true;
      return ok();
    }
    if (std::memcmp(sig, "PK\x03\x04", 4) != 0) return fail("install stream: not a local file header");
    if (out.entries.size() >= limits.maxEntries) return fail("install stream: too many entries");
    uint8_t h[26];
    if (auto st = readFull(s, h); !st) return fail(wrap("install stream: header", std::move(st).error()));
    Cursor c(ByteView(h, sizeof h));
    InstallStreamEntry e;
    e.versionNeeded = c.le16();
    e.flags = c.le16();
    e.method = c.le16();
    e.dosTime = c.le16();
    e.dosDate = c.le16();
    e.crc = c.le32();
    e.compressedSize = c.le32();
    e.size = c.le32();
    uint16_t nameLen = c.le16(), extraLen = c.le16();
    auto name = readExactly(s, nameLen);
    if (!name) return fail(wrap("install stream: name", std::move(name).error()));
    e.name = toString(*name);
    auto extra = readExactly(s, extraLen);
    if (!extra) return fail(wrap("install stream: extra field", std::move(extra).error()));
    e.extra = std::move(*extra);
    if (e.method != 0) return fail("install stream: " + e.name + " is not stored");
    if (e.compressedSize != e.size) return fail("install stream: " + e.name + " has two sizes");
    total += e.size;
    if (total > limits.maxTotal) return fail("install stream: more data than allowed");
    if (limits.keep && !limits.keep(e.name)) e.dataKept = false;
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t left = e.size;
    uint8_t buf[32768];
    while (left > 0) {
      size_t n = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
      if (auto st = readFull(s, std::span<uint8_t>(buf, n)); !st)
        return fail(wrap("install stream: data of " + e.name, std::move(st).error()));
      crc = crc32(crc, buf, static_cast<uInt>(n));
      if (e.dataKept && e.data.size() + n <= limits.keepPerEntry && kept + n <= limits.keepTotal) {
        e.data.insert(e.data.end(), buf, buf + n);
        kept += n;
      } else {
        e.dataKept = false;
      }
      left -= n;
    }
    if (!e.dataKept) {
      kept -= e.data.size();
      e.data.clear();
    }
    e.crcOfData = static_cast<uint32_t>(crc);
    if (e.crcOfData != e.crc) return fail("install stream: CRC-32 of " + e.name + " does not match");
    out.entries.push_back(std::move(e));
  }
}

// A stream over bytes in memory.
class ViewStream : public Stream {
 public:
  explicit ViewStream(ByteView b) : b_(b) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status write(ByteView) override { return ok(); }
  Status close() override { return ok(); }
  Status setReadDeadline(TimePoint) override { return ok(); }
  Status setWriteDeadline(TimePoint) override { return ok(); }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

}  // namespace

Result<InstallStream> readInstallStream(Stream& s, InstallStreamLimits limits) {
  InstallStream out;
  out.request = TRY_CTX("install stream: request", PlistFramer::DecodeMap(s));
  TRY(readEntries(s, out, limits));
  return out;
}

Result<InstallStream> parseInstallEntries(ByteView bytes, InstallStreamLimits limits) {
  ViewStream s(bytes);
  InstallStream out;
  TRY(readEntries(s, out, limits));
  return out;
}

}  // namespace tovrax::fakes
