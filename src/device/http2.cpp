#include "device/http2.h"

#include <cstdio>

#include "base/log.h"
#include "device/http2_protocol.h"

namespace tovrax::http2 {
namespace {

std::string flagsText(uint8_t f) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", f);
  return buf;
}

}  // namespace

void StreamBuffer::append(ByteView b) {
  if (off > 0 && off == data.size()) {
    data.clear();
    off = 0;
  } else if (off > (1u << 16) && off * 2 > data.size()) {
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(off));
    off = 0;
  }
  data.insert(data.end(), b.begin(), b.end());
}

size_t StreamBuffer::take(std::span<uint8_t> dst) {
  size_t n = std::min(dst.size(), size());
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(off), n, dst.begin());
  off += n;
  if (off == data.size()) {
    data.clear();
    off = 0;
  }
  return n;
}

Result<Frame> Framer::readFrame() {
  uint8_t h[kFrameHeaderSize];
  TRY(readFull(s_, h));
  Cursor c(ByteView(h, sizeof h));
  Frame f;
  f.length = static_cast<uint32_t>(c.beN(3));
  f.type = c.u8();
  f.flags = c.u8();
  f.streamId = c.be32() & 0x7FFFFFFF;
  // The buffer grows with what arrives, so a peer announcing a large frame and sending little
  // costs no more than it sent.
  constexpr size_t kStep = 64 * 1024;
  buf_.clear();
  while (buf_.size() < f.length) {
    size_t have = buf_.size();
    size_t want = std::min<size_t>(f.length - have, kStep);
    buf_.resize(have + want);
    if (auto st = readFull(s_, std::span<uint8_t>(buf_.data() + have, want)); !st) {
      Error e(std::string(errFrameRead.text) + " of " + std::to_string(f.length) + " bytes: " + st.error().text(),
              errFrameRead);
      return fail(wrap("http2", std::move(e)));
    }
  }
  f.payload = buf_;
  return f;
}

Status Framer::writeFrame(uint8_t type, uint8_t flags, uint32_t streamId, ByteView payload) {
  if (payload.size() > kMaxFramePayload)
    return fail("http2: frame payload of " + std::to_string(payload.size()) + " bytes is too long");
  ByteWriter h(kFrameHeaderSize);
  h.beN(payload.size(), 3).u8(type).u8(flags).be32(streamId & 0x7FFFFFFF);
  TRY(s_.write(h.view()));
  if (!payload.empty()) TRY(s_.write(payload));
  return ok();
}

Status Framer::writeSettings(std::span<const uint32_t> pairs) {
  if (pairs.size() % 2 != 0) return fail(errOddSettings);
  ByteWriter p;
  for (size_t i = 0; i < pairs.size(); i += 2) p.be16(static_cast<uint16_t>(pairs[i])).be32(pairs[i + 1]);
  return writeFrame(kTypeSettings, 0, 0, p.view());
}

Status Framer::writeSettingsAck() { return writeFrame(kTypeSettings, kFlagAck, 0, {}); }

Status Framer::writeWindowUpdate(uint32_t streamId, uint32_t increment) {
  ByteWriter p;
  p.be32(increment & 0x7FFFFFFF);
  return writeFrame(kTypeWindowUpdate, 0, streamId, p.view());
}

Status Framer::writeEmptyHeaders(uint32_t streamId) { return writeFrame(kTypeHeaders, kFlagEndHeaders, streamId, {}); }

Status Framer::writeData(uint32_t streamId, ByteView data) { return writeFrame(kTypeData, 0, streamId, data); }

Result<std::unique_ptr<RemoteXpcConnection>> RemoteXpcConnection::connect(StreamPtr stream) {
  Stream& s = *stream;
  TRY_CTX("remote xpc: write preface", s.write(asBytes(kConnectionPreface)));
  std::unique_ptr<RemoteXpcConnection> c(new RemoteXpcConnection(std::move(stream)));
  const uint32_t settings[] = {kSettingsMaxConcurrentStreams, kStartupMaxConcurrentStreams, kSettingsInitialWindowSize,
                               kStartupInitialWindowSize};
  TRY_CTX("remote xpc: write settings", c->framer_.writeSettings(settings));
  TRY_CTX("remote xpc: write window update", c->framer_.writeWindowUpdate(0, kStartupConnectionWindowIncrement));
  Frame f = TRY_CTX("remote xpc: read first frame", c->framer_.readFrame());
  if (f.type == kTypeSettings && !(f.flags & kFlagAck))
    TRY_CTX("remote xpc: acknowledge settings", c->framer_.writeSettingsAck());
  return c;
}

Status RemoteXpcConnection::close() { return stream_->close(); }

StreamBuffer* RemoteXpcConnection::bufferFor(uint32_t id) {
  if (id == kRootChannel) return &buf1_;
  if (id == kReplyChannel) return &buf3_;
  auto it = others_.find(id);
  return it == others_.end() ? nullptr : &it->second;
}

Result<size_t> RemoteXpcConnection::sendOnStream(ByteView data, uint32_t id) {
  if (id != kRootChannel && id != kReplyChannel)
    return fail("http2: stream " + std::to_string(id) + " cannot carry xpc messages");
  std::lock_guard lk(writeMu_);
  auto& flag = id == kRootChannel ? opened1_ : opened3_;
  bool expected = false;
  if (flag.compare_exchange_strong(expected, true)) TRY(framer_.writeEmptyHeaders(id));
  TRY(framer_.writeData(id, data));
  return data.size();
}

Result<size_t> RemoteXpcConnection::receiveFromStream(std::span<uint8_t> dst, uint32_t id) {
  std::lock_guard lk(readMu_);
  for (;;) {
    StreamBuffer* b = bufferFor(id);
    if (!b) return fail(Error("http2: no buffer for stream " + std::to_string(id), errNoStream));
    if (!b->empty() || dst.empty()) return b->take(dst);
    TRY(pumpFrame());
  }
}

Status RemoteXpcConnection::pumpFrame() {
  Frame f = TRY(framer_.readFrame());
  log::debug("http2 frame", {{"type", int(f.type)}, {"stream", f.streamId}, {"flags", flagsText(f.flags)},
                             {"len", f.length}});
  switch (f.type) {
    case kTypeData: {
      ByteView body = f.payload;
      if (f.flags & kFlagPadded) {
        // The pad length byte and the padding are not data.
        if (body.empty() || body[0] >= body.size())
          return fail(Error("http2: padding exceeds data frame on stream " + std::to_string(f.streamId), errProtocol));
        body = body.subspan(1, body.size() - 1 - body[0]);
      }
      StreamBuffer* b = bufferFor(f.streamId);
      if (!b) {
        std::lock_guard wl(writeMu_);
        b = &others_[f.streamId];
      }
      bool unopened = f.streamId != kRootChannel && f.streamId != kReplyChannel && !openedByUs_.count(f.streamId);
      if (unopened) {
        if (unopenedBytes_ + body.size() > kMaxUnopenedStreamBytes)
          return fail(Error("http2: too much data for unopened stream " + std::to_string(f.streamId), errProtocol));
        unopenedBytes_ += body.size();
      }
      b->append(body);
      if (f.length != 0) {
        std::lock_guard wl(writeMu_);
        TRY(framer_.writeWindowUpdate(0, f.length));
        TRY(framer_.writeWindowUpdate(f.streamId, f.length));
      }
      return ok();
    }
    case kTypeRstStream:
      return fail(Error(std::string(errStreamReset.text) + ": stream " + std::to_string(f.streamId), errStreamReset));
    case kTypeSettings:
      if (f.flags & kFlagAck) return ok();
      {
        std::lock_guard wl(writeMu_);
        return framer_.writeSettingsAck();
      }
    case kTypePing:
      if (f.flags & kFlagAck) return ok();
      {
        // Peers drop connections whose pings go unanswered.
        Bytes opaque(f.payload.begin(), f.payload.end());
        std::lock_guard wl(writeMu_);
        return framer_.writeFrame(kTypePing, kFlagAck, 0, opaque);
      }
    case kTypeGoAway:
      return fail(errConnectionClosed);
    default:
      return ok();
  }
}

Status RemoteXpcConnection::openFileStream(uint32_t id) {
  std::lock_guard rl(readMu_);
  std::lock_guard wl(writeMu_);
  others_.try_emplace(id);
  openedByUs_[id] = true;
  return framer_.writeEmptyHeaders(id);
}

Status RemoteXpcConnection::writeStreamData(uint32_t id, ByteView data) {
  std::lock_guard wl(writeMu_);
  return framer_.writeData(id, data);
}

Status RemoteXpcConnection::copyFileStream(Stream& out, uint32_t id, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return fail("http2: file stream size " + std::to_string(size) + " too large");
  std::lock_guard lk(readMu_);
  uint64_t left = size;
  Bytes chunk;
  while (left > 0) {
    StreamBuffer* b = bufferFor(id);
    if (!b) return fail(Error("http2: no buffer for stream " + std::to_string(id), errNoStream));
    if (b->empty()) {
      TRY(pumpFrame());
      continue;
    }
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(left, b->size())));
    b->take(chunk);
    TRY(out.write(chunk));
    left -= chunk.size();
  }
  if (size == 0 && !bufferFor(id)) return fail(Error("http2: no buffer for stream " + std::to_string(id), errNoStream));
  return ok();
}

namespace {
// Collects what copyFileStream writes.
class BytesSink : public Stream {
 public:
  explicit BytesSink(Bytes& b) : b_(b) {}
  Result<size_t> read(std::span<uint8_t>) override { return 0; }
  Status write(ByteView d) override {
    b_.insert(b_.end(), d.begin(), d.end());
    return ok();
  }
  Status close() override { return ok(); }
  Status setReadDeadline(TimePoint) override { return ok(); }
  Status setWriteDeadline(TimePoint) override { return ok(); }

 private:
  Bytes& b_;
};
}  // namespace

Result<Bytes> RemoteXpcConnection::readFileStream(uint32_t id, int64_t size, Bytes* partial) {
  if (size < 0) return fail("http2: negative file stream size " + std::to_string(size));
  Bytes out;
  out.reserve(static_cast<size_t>(std::min<int64_t>(size, 1 << 20)));
  BytesSink sink(out);
  if (auto st = copyFileStream(sink, id, static_cast<uint64_t>(size)); !st) {
    if (partial) *partial = std::move(out);
    return fail(st.error());
  }
  return out;
}

Result<size_t> RemoteXpcStream::read(std::span<uint8_t> buf) { return conn_.receiveFromStream(buf, id_); }

Status RemoteXpcStream::write(ByteView data) {
  TRY(conn_.sendOnStream(data, id_));
  return ok();
}

Status RemoteXpcStream::setReadDeadline(TimePoint t) { return conn_.underlying().setReadDeadline(t); }
Status RemoteXpcStream::setWriteDeadline(TimePoint t) { return conn_.underlying().setWriteDeadline(t); }

}  // namespace tovrax::http2
