// Fuzzes DTX messages as a device sends them: the buffer decoder, and the stream reader over the same
// bytes; a decoded unfragmented message is encoded again and must decode to the same numbers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dtx/message.h"

namespace {

using namespace tovrax;

class BufferStream : public Stream {
 public:
  explicit BufferStream(ByteView in) : in_(in) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status write(ByteView) override { return ok(); }
  Status close() override { return ok(); }
  Status setReadDeadline(TimePoint) override { return ok(); }
  Status setWriteDeadline(TimePoint) override { return ok(); }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  BufferStream s(input);
  for (int i = 0; i < 8; ++i)
    if (!dtx::readDtxMessage(s)) break;
  auto d = dtx::decodeDtxMessage(input);
  if (!d || d->message.IsFragment()) return 0;
  const dtx::DtxMessage& m = d->message;
  (void)m.StringDebug();
  size_t start = 48 + (m.HasAuxiliary() ? m.payloadHeader.auxiliaryLength : 0);
  ByteView payload = ByteView(m.encoded).subspan(start, m.PayloadLength());
  dtx::DtxAuxiliary aux;
  for (const auto& e : m.auxiliary.entries)
    if (e.valueType == 2 || e.valueType == 3 || e.valueType == 10) aux.entries.push_back({10, {}, e.valueType, e.value});
  auto again = dtx::encodeDtxMessage(m.identifier, m.conversationIndex, m.channelCode, m.expectsReply,
                                     m.payloadHeader.messageType, payload, aux);
  if (!again) return 0;
  auto back = dtx::decodeDtxMessage(*again);
  if (!back || back->message.identifier != m.identifier || back->message.channelCode != m.channelCode ||
      back->message.PayloadLength() != m.PayloadLength())
    std::abort();
  return 0;
}
