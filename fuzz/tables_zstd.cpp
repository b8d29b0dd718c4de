// Fuzzes the chat-message decoder: the input is a stored message blob. Blobs that decode are
// compressed again and must decode back to the same bytes.
#include <zstd.h>

#include <cstdint>
#include <cstdlib>

#include "tables/zstd_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrax;
  static auto decoder = std::move(*tables::ZstdDecoder::create({}, 1 << 20));
  auto out = decoder->decodeAll(ByteView(data, size));
  if (!out) return 0;
  Bytes again(ZSTD_compressBound(out->size()));
  size_t n = ZSTD_compress(again.data(), again.size(), out->data(), out->size(), 1);
  if (ZSTD_isError(n)) abort();
  again.resize(n);
  auto back = decoder->decodeAll(again);
  if (!back || *back != *out) abort();
  return 0;
}
