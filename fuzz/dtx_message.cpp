// Fuzzes DTX messages as a device sends them: the buffer decoder, and the stream reader over the same
// bytes; a decoded unfragmented message is encoded again and must decode to the same numbers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dtx/message.h"
#include "fuzz_stream.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  fuzz::InputStream s(input);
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
