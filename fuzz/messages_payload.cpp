// Message payloads: keyed archives of any shape resolve, give a preview or a title, or nothing.
// Shared and cyclic objects resolve once each: the resolved graph never has more distinct nodes
// than the document has bytes (and the smoke run's time limit catches a walk that blows up).
#include <cstdlib>
#include <unordered_set>

#include "extractors/link_preview.h"

namespace {
size_t distinctNodes(const tovrax::plist::ValuePtr& v, std::unordered_set<const tovrax::plist::Value*>& seen) {
  if (!v || !seen.insert(v.get()).second) return 0;
  size_t n = 1;
  for (const auto& c : v->isDict() ? v->values() : v->items()) n += distinctNodes(c, seen);
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovrax::ByteView in(data, size);
  std::unordered_set<const tovrax::plist::Value*> seen;
  if (distinctNodes(tovrax::extractors::decodeKeyedArchive(in), seen) > size + 1) std::abort();
  auto preview = tovrax::extractors::linkPreviewFromPayload(in);
  if (preview && preview->title.empty() && preview->url.empty()) std::abort();
  if (!preview) (void)tovrax::extractors::richTitleFromPayload(in);
  return 0;
}
