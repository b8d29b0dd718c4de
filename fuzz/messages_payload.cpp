// Message payloads: keyed archives of any shape resolve, give a preview or a title, or nothing;
// shared and cyclic objects end quickly (the run's time limit catches a blow-up).
#include <cstdlib>

#include "extractors/link_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovrax::ByteView in(data, size);
  (void)tovrax::extractors::decodeKeyedArchive(in);
  auto preview = tovrax::extractors::linkPreviewFromPayload(in);
  if (preview && preview->title.empty() && preview->url.empty()) std::abort();
  if (!preview) (void)tovrax::extractors::richTitleFromPayload(in);
  return 0;
}
