// Packet framing and the file-system operations of the file-service client.
#include <cstring>

#include "services/afc.h"

namespace tovrax {

namespace afc {

std::string_view statusName(uint64_t code) {
  switch (code) {
    case kStatusUnknownError: return "unknown";
    case kStatusOpHeaderInvalid: return "operation header invalid";
    case kStatusNoResources: return "no resources";
    case kStatusReadError: return "read error";
    case kStatusWriteError: return "write error";
    case kStatusUnknownPacketType: return "unknown packet type";
    case kStatusInvalidArg: return "invalid argument";
    case kStatusObjectNotFound: return "object not found";
    case kStatusObjectIsDir: return "object is a directory";
    case kStatusPermDenied: return "permission denied";
    case kStatusServiceNotConnected: return "service not connected";
    case kStatusOpTimeout: return "operation timed out";
    case kStatusTooMuchData: return "too much data";
    case kStatusEndOfData: return "end of data";
    case kStatusOpNotSupported: return "operation not supported";
    case kStatusObjectExists: return "object exists";
    case kStatusObjectBusy: return "object busy";
    case kStatusNoSpaceLeft: return "no space left";
    case kStatusOpWouldBlock: return "operation would block";
    case kStatusIoError: return "input/output error";
    case kStatusOpInterrupted: return "operation interrupted";
    case kStatusOpInProgress: return "operation in progress";
    case kStatusInternalError: return "internal error";
    case kStatusMuxError: return "multiplexer error";
    case kStatusNoMem: return "out of memory";
    case kStatusNotEnoughData: return "not enough data";
    case kStatusDirNotEmpty: return "directory not empty";
    default: return {};
  }
}

}  // namespace afc

std::string afcErrorText(uint64_t code) {
  std::string_view name = afc::statusName(code);
  if (!name.empty()) return "afc: " + std::string(name);
  return "afc: status code " + std::to_string(code);
}

Error afcStatusError(uint64_t code) { return Error::withPayload(afcErrorText(code), AfcError{code}); }

bool isAfcCode(const Error& err, uint64_t code) {
  const AfcError* e = err.as<AfcError>();
  return e && e->Code == code;
}

namespace {

void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

uint64_t getLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

void appendLe64(Bytes& b, uint64_t v) {
  uint8_t tmp[8];
  putLe64(tmp, v);
  b.insert(b.end(), tmp, tmp + 8);
}

void appendText(Bytes& b, std::string_view s, bool zero) {
  b.insert(b.end(), s.begin(), s.end());
  if (zero) b.push_back(0);
}

Bytes pathData(std::string_view path, bool zero) {
  Bytes b;
  b.reserve(path.size() + 1);
  appendText(b, path, zero);
  return b;
}

// Reads and throws away n bytes.
Status discard(Stream& s, uint64_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    size_t step = n < sizeof scratch ? size_t(n) : sizeof scratch;
    TRY(readFull(s, std::span<uint8_t>(scratch, step)));
    n -= step;
  }
  return ok();
}

}  // namespace

Status writeAfcFrame(Stream& s, uint64_t number, uint64_t opcode, ByteView data, ByteView payload) {
  uint8_t header[afc::kHeaderSize];
  putLe64(header, afc::kMagic);
  putLe64(header + 8, afc::kHeaderSize + data.size() + payload.size());
  putLe64(header + 16, afc::kHeaderSize + data.size());
  putLe64(header + 24, number);
  putLe64(header + 32, opcode);
  if (auto r = s.write(ByteView(header, sizeof header)); !r) return fail(wrap("afc: write packet header", r.error()));
  if (!data.empty())
    if (auto r = s.write(data); !r) return fail(wrap("afc: write packet data", r.error()));
  if (!payload.empty())
    if (auto r = s.write(payload); !r) return fail(wrap("afc: write packet payload", r.error()));
  return ok();
}

Result<AfcHeader> parseAfcHeader(ByteView header, uint64_t maxLength) {
  if (header.size() < afc::kHeaderSize) return fail("afc: short packet header");
  uint64_t magic = getLe64(header.data());
  if (magic != afc::kMagic) return fail("afc: bad packet magic " + std::to_string(magic));
  AfcHeader h;
  h.entireLength = getLe64(header.data() + 8);
  h.thisLength = getLe64(header.data() + 16);
  h.number = getLe64(header.data() + 24);
  h.opcode = getLe64(header.data() + 32);
  if (h.thisLength < afc::kHeaderSize || h.thisLength > h.entireLength)
    return fail("afc: bad packet lengths: this length " + std::to_string(h.thisLength) + ", entire length " +
                std::to_string(h.entireLength));
  if (h.entireLength > maxLength)
    return fail("afc: packet too large: " + std::to_string(h.entireLength) + " bytes, limit " +
                std::to_string(maxLength));
  return h;
}

Status readAfcFrameInto(Stream& s, AfcFrame& f, uint64_t maxLength) {
  uint8_t header[afc::kHeaderSize];
  if (auto r = readFull(s, std::span<uint8_t>(header, sizeof header)); !r)
    return fail(wrap("afc: read packet header", r.error()));
  AfcHeader h = TRY(parseAfcHeader(ByteView(header, sizeof header), maxLength));
  f.number = h.number;
  f.opcode = h.opcode;
  // Resized, not cleared first: a buffer of the same size as last time is not filled again.
  f.data.resize(h.thisLength - afc::kHeaderSize);
  if (!f.data.empty())
    if (auto r = readFull(s, f.data); !r) return fail(wrap("afc: read packet data", r.error()));
  f.payload.resize(h.entireLength - h.thisLength);
  if (!f.payload.empty())
    if (auto r = readFull(s, f.payload); !r) return fail(wrap("afc: read packet payload", r.error()));
  return ok();
}

Result<AfcFrame> readAfcFrame(Stream& s, uint64_t maxLength) {
  AfcFrame f;
  TRY(readAfcFrameInto(s, f, maxLength));
  return f;
}

Result<AfcPacket> interpretAfcReply(AfcFrame frame) {
  if (frame.opcode == afc::kOpStatus) {
    if (frame.data.size() < 8) return fail("afc: status reply without a status code");
    uint64_t code = getLe64(frame.data.data());
    if (code != afc::kStatusSuccess) return fail(afcStatusError(code));
  }
  return AfcPacket{frame.opcode, std::move(frame.data), std::move(frame.payload)};
}

AfcClient::AfcClient(StreamPtr stream) : stream_(std::move(stream)) {}

AfcClient::~AfcClient() {
  if (stream_) (void)stream_->close();
}

Status AfcClient::Close() {
  if (!stream_) return ok();
  auto r = stream_->close();
  return r;
}

Status AfcClient::sendAfcPacket(uint64_t opcode, ByteView data, ByteView payload) {
  uint64_t number = counter_.fetch_add(1) + 1;
  // The whole packet goes out in one write: the device reads a byte stream either way, and a packet
  // arriving in one piece wakes it once instead of up to three times.
  size_t total = afc::kHeaderSize + data.size() + payload.size();
  if (total > afc::kHeaderSize + 2 * afc::kChunkSize) return writeAfcFrame(*stream_, number, opcode, data, payload);
  sendBuf_.resize(total);
  putLe64(sendBuf_.data(), afc::kMagic);
  putLe64(sendBuf_.data() + 8, total);
  putLe64(sendBuf_.data() + 16, afc::kHeaderSize + data.size());
  putLe64(sendBuf_.data() + 24, number);
  putLe64(sendBuf_.data() + 32, opcode);
  if (!data.empty()) std::memcpy(sendBuf_.data() + afc::kHeaderSize, data.data(), data.size());
  if (!payload.empty()) std::memcpy(sendBuf_.data() + afc::kHeaderSize + data.size(), payload.data(), payload.size());
  if (auto r = stream_->write(sendBuf_); !r) return fail(wrap("afc: write packet", r.error()));
  return ok();
}

Result<AfcPacket> AfcClient::readAfcPacket() { return interpretAfcReply(TRY(readAfcFrame(*stream_))); }

Result<AfcPacket> AfcClient::afcRoundTrip(uint64_t opcode, ByteView data, ByteView payload) {
  std::lock_guard lock(mu_);
  TRY(sendAfcPacket(opcode, data, payload));
  return readAfcPacket();
}

Status AfcClient::sendReadRequest(uint64_t handle, size_t size) {
  uint8_t req[16];
  putLe64(req, handle);
  putLe64(req + 8, size);
  return sendAfcPacket(afc::kOpFileRead, ByteView(req, sizeof req), {});
}

Status AfcClient::sendReadRequests(uint64_t handle, size_t size, size_t count) {
  // Laid out together and written at once: one wake-up of the device for the whole batch.
  constexpr size_t kPacket = afc::kHeaderSize + 16;
  Bytes batch(kPacket * count);
  for (size_t i = 0; i < count; i++) {
    uint8_t* p = batch.data() + i * kPacket;
    putLe64(p, afc::kMagic);
    putLe64(p + 8, kPacket);
    putLe64(p + 16, kPacket);
    putLe64(p + 24, counter_.fetch_add(1) + 1);
    putLe64(p + 32, afc::kOpFileRead);
    putLe64(p + 40, handle);
    putLe64(p + 48, size);
  }
  if (auto r = stream_->write(batch); !r) return fail(wrap("afc: write packet", r.error()));
  return ok();
}

Result<size_t> AfcClient::readReadReply(std::span<uint8_t> buf) {
  uint8_t header[afc::kHeaderSize];
  if (auto r = readFull(*stream_, std::span<uint8_t>(header, sizeof header)); !r)
    return fail(wrap("afc: read packet header", r.error()));
  AfcHeader h = TRY(parseAfcHeader(ByteView(header, sizeof header)));
  AfcFrame f;
  f.opcode = h.opcode;
  if (h.thisLength > afc::kHeaderSize) {
    f.data.resize(h.thisLength - afc::kHeaderSize);
    if (auto r = readFull(*stream_, f.data); !r) return fail(wrap("afc: read packet data", r.error()));
  }
  uint64_t payloadLen = h.entireLength - h.thisLength;
  if (h.opcode == afc::kOpStatus) {
    // A status reply: its payload (normally none) is not file data.
    if (auto r = discard(*stream_, payloadLen); !r) return fail(wrap("afc: read packet payload", r.error()));
    TRY(interpretAfcReply(std::move(f)));
    return size_t(0);
  }
  size_t n = payloadLen < buf.size() ? size_t(payloadLen) : buf.size();
  if (n > 0)
    if (auto r = readFull(*stream_, buf.first(n)); !r) return fail(wrap("afc: read packet payload", r.error()));
  if (auto r = discard(*stream_, payloadLen - n); !r) return fail(wrap("afc: read packet payload", r.error()));
  return n;
}

Result<size_t> AfcClient::readInto(uint64_t handle, std::span<uint8_t> buf) {
  std::lock_guard lock(mu_);
  TRY(sendReadRequest(handle, buf.size()));
  return readReadReply(buf);
}

// A device status error leaves the stream in step (its reply was read whole); any other failure
// of a reply means the stream can no longer be trusted.
static bool isDeviceStatus(const Error& e) { return e.as<AfcError>() != nullptr; }

Status AfcClient::readPipelined(uint64_t handle, size_t window, const ChunkSink& sink) {
  if (window == 0) window = 1;
  std::vector<uint8_t> buf(afc::kChunkSize);
  std::lock_guard lock(mu_);
  size_t inflight = window;
  size_t owed = 0;  // requests to send again, in batches of half the window
  const size_t batch = window >= 4 ? window / 2 : 1;
  bool more = true;  // false once the end, a device refusal or a sink failure was seen
  Status result = ok();
  TRY(sendReadRequests(handle, afc::kChunkSize, window));
  while (inflight > 0) {
    auto n = readReadReply(buf);
    inflight--;
    if (!n) {
      if (!isDeviceStatus(n.error())) return fail(n.error());
      if (more) result = fail(n.error());
      more = false;
      continue;
    }
    if (*n == 0) {
      more = false;
      continue;
    }
    if (!more) continue;  // answers to requests sent before the end was known
    if (auto r = sink(buf, *n); !r) {
      result = r;
      more = false;
      continue;
    }
    if (++owed >= batch) {
      TRY(sendReadRequests(handle, afc::kChunkSize, owed));
      inflight += owed;
      owed = 0;
    }
  }
  return result;
}

Status AfcClient::writePipelined(uint64_t handle, size_t window,
                                 const std::function<Result<size_t>(std::span<uint8_t>)>& source) {
  if (window == 0) window = 1;
  std::vector<uint8_t> buf(afc::kChunkSize);
  uint8_t h[8];
  putLe64(h, handle);
  std::lock_guard lock(mu_);
  size_t inflight = 0;
  Status result = ok();
  auto settleOne = [&]() -> Status {
    auto r = readAfcPacket();
    inflight--;
    if (!r) {
      if (!isDeviceStatus(r.error())) return fail(r.error());
      if (result) result = fail(r.error());
    }
    return ok();
  };
  while (result) {
    auto n = source(buf);
    if (!n) {
      result = fail(n.error());
      break;
    }
    if (*n == 0) break;
    TRY(sendAfcPacket(afc::kOpFileWrite, ByteView(h, sizeof h), ByteView(buf.data(), *n)));
    inflight++;
    if (inflight >= window) TRY(settleOne());
  }
  while (inflight > 0) TRY(settleOne());
  return result;
}

Result<std::vector<std::string>> AfcClient::List(std::string_view dir) {
  AfcPacket p = TRY(afcRoundTrip(afc::kOpReadDir, pathData(dir, false), {}));
  return afc::splitNulStrings(p.payload);
}

Status AfcClient::MkDir(std::string_view path) {
  TRY(afcRoundTrip(afc::kOpMakeDir, pathData(path, true), {}));
  return ok();
}

Status AfcClient::Remove(std::string_view path) {
  TRY(afcRoundTrip(afc::kOpRemovePath, pathData(path, false), {}));
  return ok();
}

Status AfcClient::RemoveAll(std::string_view path) {
  TRY(afcRoundTrip(afc::kOpRemovePathAndContents, pathData(path, false), {}));
  return ok();
}

Status AfcClient::Rename(std::string_view oldPath, std::string_view newPath) {
  Bytes d;
  appendText(d, oldPath, true);
  appendText(d, newPath, true);
  TRY(afcRoundTrip(afc::kOpRenamePath, d, {}));
  return ok();
}

Status AfcClient::MakeLink(uint64_t linkType, std::string_view target, std::string_view linkPath) {
  Bytes d;
  appendLe64(d, linkType);
  appendText(d, target, true);
  appendText(d, linkPath, true);
  TRY(afcRoundTrip(afc::kOpMakeLink, d, {}));
  return ok();
}

Status AfcClient::SetFileTime(std::string_view path, uint64_t timeValue) {
  Bytes d;
  appendLe64(d, timeValue);
  appendText(d, path, true);
  TRY(afcRoundTrip(afc::kOpSetFileTime, d, {}));
  return ok();
}

Result<AfcFileInfo> AfcClient::Stat(std::string_view path) {
  AfcPacket p = TRY(afcRoundTrip(afc::kOpGetFileInfo, pathData(path, false), {}));
  AfcFileInfo info;
  afc::parseAfcStatPairs(p.payload, info);
  info.Name = afc::statName(path);
  return info;
}

Result<AfcDeviceInfo> AfcClient::DeviceInfo() {
  AfcPacket p = TRY(afcRoundTrip(afc::kOpGetDeviceInfo, {}, {}));
  return afc::parseDeviceInfo(p.payload);
}

Result<AfcFile> AfcClient::Open(std::string_view path, uint64_t mode) {
  Bytes d;
  appendLe64(d, mode);
  appendText(d, path, true);
  AfcPacket p = TRY(afcRoundTrip(afc::kOpFileOpen, d, {}));
  if (p.data.size() < 8) return fail("afc: open reply without a file handle");
  return AfcFile(this, getLe64(p.data.data()));
}

Result<Bytes> AfcClient::ReadAll(std::string_view path) {
  AfcFile f = TRY(Open(path, afc::kModeReadOnly));
  Bytes out;
  for (;;) {
    size_t old = out.size();
    out.resize(old + afc::kChunkSize);
    auto n = f.Read(std::span<uint8_t>(out.data() + old, afc::kChunkSize));
    if (!n) {
      (void)f.Close();
      return fail(n.error());
    }
    out.resize(old + *n);
    if (*n == 0) break;
  }
  (void)f.Close();
  return out;
}

Status AfcClient::WriteAll(std::string_view path, ByteView data) {
  AfcFile f = TRY(Open(path, afc::kModeWriteTruncate));
  if (auto w = f.Write(data); !w) {
    (void)f.Close();
    return w;
  }
  return f.Close();
}

Status AfcClient::LockFile(std::string_view path, uint64_t operation) {
  AfcFile f = TRY(Open(path, afc::kModeReadOnly));
  Status r = f.Lock(operation);
  (void)f.Close();
  return r;
}

Result<size_t> AfcFile::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  if (buf.size() > afc::kChunkSize) buf = buf.first(afc::kChunkSize);
  return client_->readInto(handle_, buf);
}

Status AfcFile::Write(ByteView data, size_t* written) {
  size_t sent = 0;
  uint8_t h[8];
  putLe64(h, handle_);
  while (sent < data.size()) {
    size_t n = data.size() - sent < afc::kChunkSize ? data.size() - sent : afc::kChunkSize;
    auto r = client_->afcRoundTrip(afc::kOpFileWrite, ByteView(h, 8), data.subspan(sent, n));
    if (!r) {
      if (written) *written = sent;
      return fail(r.error());
    }
    sent += n;
  }
  if (written) *written = sent;
  return ok();
}

Status AfcFile::Truncate(uint64_t size) {
  Bytes d;
  appendLe64(d, handle_);
  appendLe64(d, size);
  TRY(client_->afcRoundTrip(afc::kOpFileSetSize, d, {}));
  return ok();
}

Status AfcFile::Lock(uint64_t operation) {
  Bytes d;
  appendLe64(d, handle_);
  appendLe64(d, operation);
  TRY(client_->afcRoundTrip(afc::kOpFileLock, d, {}));
  return ok();
}

Status AfcFile::Close() {
  Bytes d;
  appendLe64(d, handle_);
  TRY(client_->afcRoundTrip(afc::kOpFileClose, d, {}));
  return ok();
}

}  // namespace tovrax
