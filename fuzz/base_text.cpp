// Small text forms read from outside: base64, hex and RFC 3339 times. Whatever parses must write back
// to something that parses to the same value.
#include <cstdlib>

#include "base/bytes.h"
#include "base/timefmt.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = asText(ByteView(data, size));
  for (auto decode : {base64Decode, base64DecodeLoose})
    if (auto b = decode(text)) {
      auto back = base64Decode(base64Encode(*b));
      if (!back || *back != *b) std::abort();
    }
  if (auto b = fromHex(text))
    if (fromHex(toHex(*b)).value() != *b) std::abort();
  if (auto t = parseRfc3339(text)) {
    auto back = parseRfc3339(formatRfc3339(*t));
    if (!back || *back != *t) std::abort();
  }
  Cursor c(text);
  while (c.ok() && !c.atEnd()) c.skip(c.u8() % 8);
  return 0;
}
