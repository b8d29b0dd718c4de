// Socket bytes from the page through the message meter: any bytes are followed without a crash, and
// the verdict does not depend on how the bytes were split into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shell/socket_limit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint64_t limit = uint64_t(data[0]) * 64;  // small limits, so that refusals are reached
  size_t chunk = size_t(data[1] % 17) + 1;
  data += 2;
  size -= 2;
  tovrax::shell::MessageMeter whole(limit), split(limit);
  whole.feed(data, size);
  for (size_t i = 0; i < size; i += chunk) split.feed(data + i, size - i < chunk ? size - i : chunk);
  if (whole.refused() != split.refused()) std::abort();
  return 0;
}
