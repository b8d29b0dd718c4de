#include "dtx/message.h"

#include <lz4.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "dtx/dtx_protocol.h"

namespace tovrax::dtx {

namespace p = protocol;

namespace {

Error decodeError(std::string text, bool outOfSync, bool incomplete) {
  return Error::withPayload(text, DtxDecodeError{text, outOfSync, incomplete});
}
Error incompleteError(const char* what) { return decodeError(std::string("dtx: incomplete message: ") + what, false, true); }
Error malformedError(std::string what) { return decodeError("dtx: malformed message: " + what, false, false); }

std::string hex4(ByteView b) { return toHex(b.first(std::min<size_t>(4, b.size()))); }

Error badMagic(ByteView b) { return decodeError("dtx: bad magic " + hex4(b) + ", stream out of sync", true, false); }

bool magicOk(ByteView b) { return b.size() >= 4 && Cursor(b.first(4)).be32() == p::kMagicBE; }

// The header fields every form shares.
void readHeaderFields(ByteView h, DtxMessage& m) {
  Cursor c(h);
  c.skip(8);
  m.fragmentIndex = c.le16();
  m.fragmentCount = c.le16();
  m.length = c.le32();
  m.identifier = c.le32();
  m.conversationIndex = c.le32();
  m.channelCode = c.le32();
  m.expectsReply = c.le32() == 1;
}

DtxPayloadHeader readPayloadHeader(ByteView b) {
  Cursor c(b);
  DtxPayloadHeader ph;
  ph.messageType = c.le32();
  ph.auxiliaryLength = c.le32();
  ph.totalLength = c.le32();
  ph.flags = c.le32();
  return ph;
}

// Size checks shared by both decoders; they run before anything is allocated.
Status checkHeader(const DtxMessage& m) {
  if (m.length > kDtxMaxMessageLength)
    return fail(malformedError("length " + std::to_string(m.length) + " exceeds the limit"));
  if (m.fragmentCount > 1) {
    if (m.fragmentCount > kDtxMaxFragmentCount)
      return fail(malformedError("fragment count " + std::to_string(m.fragmentCount) + " exceeds the limit"));
    if (m.fragmentIndex >= m.fragmentCount)
      return fail(malformedError("fragment index " + std::to_string(m.fragmentIndex) + " not below its count"));
  }
  return ok();
}

Status checkPayloadHeader(const DtxMessage& m) {
  const DtxPayloadHeader& ph = m.payloadHeader;
  if (ph.auxiliaryLength > 0 && ph.auxiliaryLength < p::kAuxiliaryHeaderLength)
    return fail(malformedError("auxiliary length " + std::to_string(ph.auxiliaryLength) + " below its header"));
  if (ph.totalLength < ph.auxiliaryLength) return fail(malformedError("total length below the auxiliary length"));
  if (m.length < p::kPayloadHeaderLength || ph.totalLength > m.length - p::kPayloadHeaderLength)
    return fail(malformedError("sections reach past the message length"));
  return ok();
}

DtxValues fallbackBytes(ByteView b) { return DtxValues{DtxValue(Bytes(b.begin(), b.end()))}; }

// The payload values by message type. `logOthers`: the stream reader's debug line for an
// unreadable archive of a type other than 1 and 0x707.
DtxValues payloadValues(uint32_t type, ByteView payload, bool logOthers) {
  if (type == p::kTypeCompressed) {
    auto plain = decompressDtxPayload(payload);
    if (!plain) return fallbackBytes(payload);
    auto values = plist::unarchiveObjects(*plain);
    if (!values) return fallbackBytes(*plain);
    return std::move(*values);
  }
  auto values = plist::unarchiveObjects(payload);
  if (values) return std::move(*values);
  if (logOthers && type != p::kTypeObject)
    log::debug("dtx: payload is no keyed archive",
               {{"type", toString(static_cast<DtxMessageType>(type))}, {"err", values.error()}});
  return fallbackBytes(payload);
}

Result<Bytes> readSection(Stream& in, size_t n) { return readExactly(in, n); }

}  // namespace

std::string toString(DtxMessageType t) {
  switch (static_cast<uint32_t>(t)) {
    case p::kTypeAck: return std::string(p::kTypeNameAck);
    case p::kTypeObject: return std::string(p::kTypeNameObject);
    case p::kTypeMethodInvocation: return std::string(p::kTypeNameMethodInvocation);
    case p::kTypeResponse: return std::string(p::kTypeNameResponse);
    case p::kTypeError: return std::string(p::kTypeNameError);
    case p::kTypeCompressed: return std::string(p::kTypeNameCompressed);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "type 0x%x", static_cast<unsigned>(t));
  return buf;
}

std::string DtxPayloadHeader::String() const {
  return "type=" + toString(type()) + " aux=" + std::to_string(auxiliaryLength) + " total=" +
         std::to_string(totalLength) + " flags=" + std::to_string(flags);
}

std::string DtxAuxiliaryHeader::String() const {
  return "marker=" + std::to_string(marker) + " entries=" + std::to_string(entriesLength);
}

std::string DtxMessage::String() const {
  return "i" + std::to_string(identifier) + "." + std::to_string(conversationIndex) + (expectsReply ? "e" : "") +
         " c" + std::to_string(channelCode) + " t=" + toString(payloadHeader.type()) + " len=" + std::to_string(length) +
         " aux=" + std::to_string(payloadHeader.auxiliaryLength) + " payload=" + std::to_string(PayloadLength());
}

std::string DtxMessage::StringDebug() const {
  std::string out = "c" + std::to_string(channelCode) + " i" + std::to_string(identifier) + "." +
                    std::to_string(conversationIndex) + ", " + payloadHeader.String();
  if (PayloadLength() != 0 && !payload.empty()) out += ", payload=" + plist::archiveValueText(payload[0]);
  if (payloadHeader.auxiliaryLength > 0) out += ", " + auxiliaryHeader.String() + ", " + auxiliary.String();
  return out;
}

Result<DtxAuxiliaryHeader> readDtxAuxiliaryHeader(ByteView in) {
  if (in.size() < p::kAuxiliaryHeaderLength) return fail(incompleteError("auxiliary header"));
  Cursor c(in);
  DtxAuxiliaryHeader h;
  h.marker = c.le32();
  h.reserved = c.le32();
  h.entriesLength = c.le32();
  h.reserved2 = c.le32();
  return h;
}

Result<DtxMessage> readDtxMessage(Stream& in) {
  Bytes header(p::kHeaderLength);
  TRY(readFull(in, header));
  if (!magicOk(header)) return fail(badMagic(header));
  DtxMessage m;
  readHeaderFields(header, m);
  TRY(checkHeader(m));
  if (m.IsFirstFragment()) {
    m.raw = std::move(header);
    return m;
  }
  if (m.fragmentCount > 1) {
    m.raw = TRY(readSection(in, m.length));
    return m;
  }
  Bytes ph(p::kPayloadHeaderLength);
  TRY(readFull(in, ph));
  m.payloadHeader = readPayloadHeader(ph);
  TRY(checkPayloadHeader(m));
  if (m.payloadHeader.auxiliaryLength > 0) {
    Bytes ah(p::kAuxiliaryHeaderLength);
    TRY(readFull(in, ah));
    m.auxiliaryHeader = TRY(readDtxAuxiliaryHeader(ah));
    if (uint64_t{m.auxiliaryHeader.entriesLength} + p::kAuxiliaryHeaderLength > m.payloadHeader.auxiliaryLength)
      return fail(malformedError("auxiliary entries reach past their section"));
    Bytes entries = TRY(readSection(in, m.auxiliaryHeader.entriesLength));
    m.auxiliary = decodeDtxAuxiliary(entries);
  }
  uint32_t n = m.PayloadLength();
  if (n == 0) return m;
  Bytes payload = TRY(readSection(in, n));
  m.payload = payloadValues(m.payloadHeader.messageType, payload, true);
  return m;
}

Result<DecodedDtxMessage> decodeDtxMessage(ByteView in) {
  if (in.size() < 4) return fail(incompleteError("magic"));
  if (!magicOk(in)) return fail(badMagic(in));
  if (in.size() < p::kHeaderLength) return fail(incompleteError("header"));
  uint32_t headerLength = Cursor(in.subspan(4, 4)).le32();
  if (headerLength != p::kHeaderLength) return fail("dtx: header length field " + toHex(in.subspan(4, 4)) + " is not 32");
  DtxMessage m;
  readHeaderFields(in, m);
  TRY(checkHeader(m));
  size_t end = size_t{p::kHeaderLength} + m.length;
  if (m.IsFirstFragment()) {
    m.raw.assign(in.begin(), in.begin() + p::kHeaderLength);
    return DecodedDtxMessage{std::move(m), in.subspan(p::kHeaderLength)};
  }
  if (m.fragmentCount > 1) {
    if (in.size() < end) return fail(incompleteError("fragment body"));
    m.raw.assign(in.begin() + p::kHeaderLength, in.begin() + end);
    return DecodedDtxMessage{std::move(m), in.subspan(end)};
  }
  if (in.size() < 48) return fail(incompleteError("payload header"));
  m.payloadHeader = readPayloadHeader(in.subspan(32, 16));
  TRY(checkPayloadHeader(m));
  uint32_t auxLen = m.payloadHeader.auxiliaryLength;
  if (auxLen > 0) {
    if (in.size() < 64) return fail(incompleteError("auxiliary header"));
    m.auxiliaryHeader = TRY(readDtxAuxiliaryHeader(in.subspan(48, 16)));
    if (in.size() < size_t{48} + auxLen) return fail(incompleteError("auxiliary entries"));
    m.auxiliary = decodeDtxAuxiliary(in.subspan(64, auxLen - p::kAuxiliaryHeaderLength));
  }
  if (in.size() < end) return fail(incompleteError("payload"));
  m.encoded.assign(in.begin(), in.begin() + end);
  if (m.PayloadLength() != 0) m.payload = decodeDtxPayload(m.encoded, m);
  return DecodedDtxMessage{std::move(m), in.subspan(end)};
}

DtxValues decodeDtxPayload(ByteView encoded, const DtxMessage& m) {
  size_t start = 48 + (m.HasAuxiliary() ? m.payloadHeader.auxiliaryLength : 0);
  if (start > encoded.size()) return {};
  ByteView payload = encoded.subspan(start, std::min<size_t>(encoded.size() - start, m.PayloadLength()));
  return payloadValues(m.payloadHeader.messageType, payload, false);
}

Result<Bytes> encodeDtxMessage(int64_t identifier, int64_t conversationIndex, int64_t channelCode, bool expectsReply,
                               uint32_t messageType, ByteView payload, const DtxAuxiliary& aux) {
  Bytes entries = TRY(aux.ToBytes());
  uint64_t a = entries.size();
  uint64_t s = a > 0 ? a + p::kAuxiliaryHeaderLength : 0;
  uint64_t len = p::kPayloadHeaderLength + s + payload.size();
  if (len > kDtxMaxMessageLength) return fail("dtx: message of " + std::to_string(len) + " bytes exceeds the limit");
  ByteWriter w(p::kHeaderLength + len);
  w.le32(p::kMagicLE).le32(p::kHeaderLength).le16(0).le16(1).le32(static_cast<uint32_t>(len));
  w.le32(static_cast<uint32_t>(identifier)).le32(static_cast<uint32_t>(conversationIndex));
  w.le32(static_cast<uint32_t>(channelCode)).u8(expectsReply ? 1 : 0).zeros(3);
  w.le32(messageType).le32(static_cast<uint32_t>(s)).le32(static_cast<uint32_t>(s + payload.size())).le32(0);
  if (a > 0) {
    w.le32(p::kAuxiliaryMarker).le32(0).le32(static_cast<uint32_t>(a)).le32(0);
    w.bytes(entries);
  }
  w.bytes(payload);
  return w.take();
}

Bytes buildDtxAck(const DtxMessage& m) {
  ByteWriter w(48);
  w.le32(p::kMagicLE).le32(p::kHeaderLength).le16(0).le16(1).le32(p::kPayloadHeaderLength);
  w.le32(m.identifier).le32(m.conversationIndex + 1).le32(m.channelCode).le32(0);
  w.zeros(16);
  return w.take();
}

Result<Bytes> decompressDtxPayload(ByteView in) {
  auto tagIs = [&](size_t at, std::string_view tag) {
    return in.size() >= at + tag.size() && asText(in.subspan(at, tag.size())) == tag;
  };
  size_t pos = 0;
  if (in.size() >= 4 && !tagIs(0, p::kBlockPrefix) && in.size() >= 8 && tagIs(4, p::kBlockPrefix)) pos = 4;
  Bytes out;
  for (;;) {
    if (in.size() - pos < 4) return out;
    if (tagIs(pos, p::kBlockEnd)) return out;
    if (tagIs(pos, p::kBlockStored)) {
      if (in.size() - pos < 8) return fail("dtx: compressed payload: stored block header cut short");
      uint32_t n = Cursor(in.subspan(pos + 4, 4)).le32();
      if (in.size() - pos - 8 < n) return fail("dtx: compressed payload: stored block cut short");
      if (out.size() + n > kDtxMaxMessageLength) return fail("dtx: compressed payload: output exceeds the limit");
      out.insert(out.end(), in.begin() + pos + 8, in.begin() + pos + 8 + n);
      pos += 8 + size_t{n};
      continue;
    }
    if (tagIs(pos, p::kBlockLz4)) {
      if (in.size() - pos < 12) return fail("dtx: compressed payload: block header cut short");
      Cursor c(in.subspan(pos + 4, 8));
      uint32_t d = c.le32();
      uint32_t csize = c.le32();
      size_t avail = in.size() - pos - 12;
      if (avail < csize)
        return fail("dtx: compressed payload: block of " + std::to_string(csize) + " bytes, " + std::to_string(avail) +
                    " available");
      if (out.size() + d > kDtxMaxMessageLength || d > static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE) ||
          csize > static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE))
        return fail("dtx: compressed payload: output exceeds the limit");
      size_t have = out.size();
      out.resize(have + d);
      // Everything decoded so far lies right before the block's output: LZ4 uses it as history.
      size_t dictSize = std::min<size_t>(have, 64 * 1024);
      const char* dict = reinterpret_cast<const char*>(out.data() + have - dictSize);
      int got = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(in.data() + pos + 12),
                                              reinterpret_cast<char*>(out.data() + have), static_cast<int>(csize),
                                              static_cast<int>(d), dict, static_cast<int>(dictSize));
      if (got < 0) return fail("dtx: compressed payload: lz4: corrupt block at offset " + std::to_string(pos));
      if (static_cast<uint32_t>(got) != d)
        return fail("dtx: compressed payload: lz4 block gave " + std::to_string(got) + " bytes, " + std::to_string(d) +
                    " announced");
      pos += 12 + size_t{csize};
      continue;
    }
    return fail("dtx: compressed payload: unknown block tag " + toHex(in.subspan(pos, 4)) + " at offset " +
                std::to_string(pos));
  }
}

DtxFragmentAssembler::DtxFragmentAssembler(const DtxMessage& first) : first_(first) {}

bool DtxFragmentAssembler::AddFragment(const DtxMessage& f) {
  if (!first_.MessageIsFirstFragmentFor(f) || f.fragmentIndex >= f.fragmentCount) return false;
  uint64_t replaced = 0;
  if (auto it = fragments_.find(f.fragmentIndex); it != fragments_.end()) replaced = it->second.size();
  uint64_t total = bytes_ - replaced + f.raw.size();
  if (total > first_.length) return false;
  fragments_[f.fragmentIndex] = f.raw;
  bytes_ = total;
  return true;
}

bool DtxFragmentAssembler::HasFinished() const {
  return fragments_.size() + 1 == first_.fragmentCount && bytes_ == first_.length;
}

bool DtxFragmentAssembler::IsBroken() const {
  return fragments_.size() + 1 == first_.fragmentCount && bytes_ != first_.length;
}

Result<Bytes> DtxFragmentAssembler::Extract() const {
  if (!HasFinished()) return fail("dtx: fragments extracted before the message is complete");
  Bytes out;
  out.reserve(size_t{p::kHeaderLength} + first_.length);
  out.insert(out.end(), first_.raw.begin(), first_.raw.end());
  out.resize(p::kHeaderLength);
  out[8] = 0, out[9] = 0, out[10] = 1, out[11] = 0;
  for (const auto& [idx, body] : fragments_) out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace tovrax::dtx
