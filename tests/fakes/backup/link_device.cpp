/*
 * Speaks the device's side of the backup link over one stream, mixing two framings. Messages are
 * property-list arrays written by send() and read by receive(), while file contents travel as raw
 * length-prefixed frames between a request and its status. A caller runs handshake() first and
 * then reads the host's request. Frames and messages share the stream, so each must be read or
 * written in its exact turn.
 */
#include "fakes/backup/link_device.h"

#include "backup/backup_protocol.h"
#include "device/framing.h"
#include "plist/plist.h"

namespace tovrax::fakes {
namespace proto = backup::proto;
using plist::Value;
using plist::ValuePtr;

namespace {
void be32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}
}  // namespace

Status LinkDevice::send(const ValuePtr& message) { return PlistFramer::EncodeTree(*s_, message); }

Result<ValuePtr> LinkDevice::receive() {
  Bytes body = TRY(PlistFramer::Decode(*s_));
  return plist::DecodePlistTree(body);
}

// A non-zero `helloCode` goes out as the error code of the hello reply, yet the method still
// returns success if the send worked.
Status LinkDevice::handshake(int64_t helloCode) {
  TRY(send(Value::array({proto::kVersionExchange, 300u, 0u})));
  ValuePtr reply = TRY(receive());
  if (!reply->isArray() || !reply->at(1) || reply->at(1)->str() != proto::kVersionsOk)
    return fail("handshake: unexpected version reply");
  TRY(send(Value::array({proto::kDeviceReady})));
  ValuePtr hello = TRY(receiveRequest());
  if (hello->getString(proto::kKeyMessageName) != proto::kHello) return fail("handshake: expected the hello");
  return send(Value::array({proto::kProcessMessage,
                            Value::dict({{proto::kKeyErrorCode, Value::integer(helloCode)},
                                         {proto::kKeyProtocolVersion, 2.1}})}));
}

Result<ValuePtr> LinkDevice::receiveRequest() {
  ValuePtr m = TRY(receive());
  if (!m->isArray() || m->size() < 2 || !m->at(0)->isString() || m->at(0)->str() != proto::kProcessMessage ||
      !m->at(1)->isDict())
    return fail("expected a process message from the host");
  return m->at(1);
}

Result<LinkStatus> LinkDevice::receiveStatus() {
  ValuePtr m = TRY(receive());
  if (!m->isArray() || m->size() != 4 || m->at(0)->str() != proto::kStatusResponse || !m->at(1)->isInteger())
    return fail("expected a status response from the host");
  return LinkStatus{m->at(1)->bits(), m->at(2)->str(), m->at(3)};
}

Status LinkDevice::request(std::vector<ValuePtr> message) { return send(Value::array(std::move(message))); }

Status LinkDevice::sendFinalStatus(int64_t code, std::string_view description, ValuePtr content) {
  return send(Value::array(
      {proto::kFinalStatus,
       Value::dict({{proto::kKeyErrorCode, Value::integer(code)},
                    {proto::kKeyErrorDescription, description.empty() ? nullptr : Value::string(std::string(description))},
                    {proto::kKeyContent, content}})}));
}

Status LinkDevice::frameString(std::string_view s) {
  // The length prefix does not count itself: "ab" goes out as 00 00 00 02 61 62. An empty string
  // is four zero bytes, which ends a list of files.
  Bytes f(4 + s.size());
  be32(f.data(), static_cast<uint32_t>(s.size()));
  std::copy(s.begin(), s.end(), f.begin() + 4);
  return s_->write(f);
}

Status LinkDevice::block(uint8_t code, ByteView payload) {
  uint8_t h[5];
  // The length counts the code byte as well: 10 payload bytes give 11, an empty payload gives 1.
  be32(h, static_cast<uint32_t>(payload.size() + 1));
  h[4] = code;
  TRY(s_->write(ByteView(h, 5)));
  if (!payload.empty()) TRY(s_->write(payload));
  return ok();
}

Status LinkDevice::uploadFile(std::string_view deviceName, std::string_view hostName, ByteView data,
                              size_t blockSize) {
  TRY(frameString(deviceName));
  TRY(frameString(hostName));
  // `blockSize` must not be zero, or the loop would never advance. 2.5 MiB in blocks of 1 MiB goes
  // out as 1, 1 and 0.5 MiB; empty data sends just the end frame.
  for (size_t off = 0; off < data.size(); off += blockSize)
    TRY(block(proto::kCodeFileData, data.subspan(off, std::min(blockSize, data.size() - off))));
  return block(proto::kCodeSuccess, {});
}

Result<std::vector<DownloadedFile>> LinkDevice::readDownload(size_t cap) {
  std::vector<DownloadedFile> files;
  for (;;) {
    uint8_t h[4];
    TRY(readFull(*s_, h));
    uint32_t n = Cursor(ByteView(h, 4)).be32();
    if (n == 0) return files;
    if (n > 4096) return fail("download: name frame too long");
    DownloadedFile f;
    f.name = toString(TRY(readExactly(*s_, n)));
    for (;;) {
      uint8_t bh[5];
      TRY(readFull(*s_, bh));
      uint32_t len = Cursor(ByteView(bh, 4)).be32();
      // A length of 0 has no room for the code byte. The cap is checked before the payload is read
      // into memory.
      if (len == 0 || len - 1 > cap) return fail("download: bad block length");
      Bytes payload = TRY(readExactly(*s_, len - 1));
      if (bh[4] == proto::kCodeFileData) {
        // This is the length from the frame, so it is one more than the payload.
        f.frameLengths.push_back(len);
        f.data.insert(f.data.end(), payload.begin(), payload.end());
        if (f.data.size() > cap) return fail("download: file too large");
      } else if (bh[4] == proto::kCodeSuccess) {
        f.ok = true;
        break;
      } else if (bh[4] == proto::kCodeLocalError) {
        // The file stays in the result with `ok` false, so a caller can tell a refused file from
        // one that was not sent.
        f.error = toString(payload);
        break;
      } else {
        return fail("download: unknown block code " + std::to_string(bh[4]));
      }
    }
    files.push_back(std::move(f));
  }
}

}  // namespace tovrax::fakes
