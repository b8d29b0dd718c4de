/*
 * Plays the device's side of one service-discovery handshake. It checks the connection preface,
 * sends its settings, acknowledges three client messages and then writes the service directory on
 * the root channel. A reader gathers data frames by stream until a whole XPC message is present,
 * and a small helper frames the replies. A failed read or write ends the handshake with that
 * error.
 */
#include "fakes/rsd/rsd_peer.h"

#include "device/http2.h"
#include "device/http2_protocol.h"
#include "device/rsd_protocol.h"
#include "device/xpc_protocol.h"

namespace tovrax::fakes {
namespace {

using namespace http2;

// Reads frames until `want` bytes of XPC data arrived on a stream; returns that stream's bytes.
class PeerReader {
 public:
  explicit PeerReader(Stream& s) : s_(s), f_(s) {}
  Result<xpc::Message> readMessage(uint32_t* streamOut) {
    for (;;) {
      // A message can span several frames and a frame can hold more than one message. Buffers are
      // therefore searched before the next read, so a complete message left over is returned
      // without waiting for more input.
      for (auto& [id, buf] : pending_) {
        if (buf.size() < xpc::kWrapperHeaderSize) continue;
        Cursor c(buf);
        c.skip(8);
        // The length sits 8 bytes into the header and excludes the header: a value of 40 means
        // kWrapperHeaderSize + 40 bytes in total.
        uint64_t len = c.le64();
        if (buf.size() < xpc::kWrapperHeaderSize + len) continue;
        Bytes msg(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(xpc::kWrapperHeaderSize + len));
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(msg.size()));
        // The XPC parser reads from a stream, so the message goes through a memory pipe. It is
        // written in full before parsing starts on the same thread, so the pipe needs room for all
        // of it.
        auto [a, b] = memoryPipe(msg.size() + 16);
        TRY(writeAll(*a, msg));
        a->close();
        *streamOut = id;
        return xpc::readXpcMessage(*b);
      }
      Frame fr = TRY(f_.readFrame());
      // Payloads of other frame types, such as settings, are dropped.
      if (fr.type == kTypeData) pending_[fr.streamId].insert(pending_[fr.streamId].end(), fr.payload.begin(), fr.payload.end());
    }
  }
  Framer& framer() { return f_; }

 private:
  Stream& s_;
  Framer f_;
  std::map<uint32_t, Bytes> pending_;
};

Status sendMessage(Framer& f, uint32_t stream, uint32_t flags, const std::optional<xpc::Dict>& body) {
  auto m = TRY(xpc::encodeXpcMessage(flags, 0, body));
  TRY(f.writeData(stream, m.header));
  if (!m.body.empty()) TRY(f.writeData(stream, m.body));
  return ok();
}

}  // namespace

xpc::Dict rsdAnswer(const std::string& deviceId, const std::map<std::string, xpc::Value>& services) {
  xpc::Dict svc(services.begin(), services.end());
  return xpc::Dict{{rsd::kMessageTypeKey, xpc::Value(rsd::kHandshakeAnswer)},
                   {rsd::kPropertiesKey, xpc::Value(xpc::Dict{{rsd::kDeviceIdKey, xpc::Value(deviceId)}})},
                   {rsd::kServicesKey, xpc::Value(std::move(svc))}};
}

xpc::Value rsdService(const std::string& port) {
  return xpc::Value(xpc::Dict{{rsd::kPortKey, xpc::Value(port)}, {"Properties", xpc::Value(xpc::Dict{})}});
}

Status serveRsdHandshake(Stream& s, const xpc::Dict& answer) {
  // The preface is plain bytes, not a frame, so it must be consumed before the reader starts
  // parsing frames.
  Bytes preface = TRY(readExactly(s, kConnectionPreface.size()));
  if (toString(preface) != kConnectionPreface) return fail("rsd peer: bad preface");
  PeerReader r(s);
  TRY(r.framer().writeSettings(std::vector<uint32_t>{kSettingsMaxConcurrentStreams, 100}));
  uint32_t stream = 0;
  // hello on 1, reply-channel opening on 3, follow-up on 1: each answered with an empty message.
  for (int i = 0; i < 3; ++i) {
    // Stream numbers are not checked; each reply goes to whichever stream the message came in on.
    TRY(r.readMessage(&stream));
    TRY(sendMessage(r.framer(), stream, xpc::kFlagAlwaysSet, xpc::Dict{}));
  }
  return sendMessage(r.framer(), http2::kRootChannel, xpc::kFlagAlwaysSet, answer);
}

}  // namespace tovrax::fakes
