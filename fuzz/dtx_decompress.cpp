// Fuzzes the LZ4 block payloads of compressed DTX messages.
#include <cstdint>
#include <cstdlib>

#include "dtx/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrax;
  auto out = dtx::decompressDtxPayload(ByteView(data, size));
  if (out && out->size() > dtx::kDtxMaxMessageLength) std::abort();
  return 0;
}
