// Attributed bodies of the messages database: any blob gives a text no longer than the blob.
#include <cstdlib>

#include "extractors/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = tovrax::extractors::attributedBodyText(tovrax::ByteView(data, size));
  if (text.size() > size) std::abort();
  (void)tovrax::extractors::stripObjectChars(text);
  return 0;
}
