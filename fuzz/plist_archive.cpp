// Keyed-archive decoder: decode; every value must have a default text; when the decoded values can
// be archived again, the new archive must decode to the same texts.
#include <cstdlib>
#include <string>

#include "plist/archive.h"
#include "plist/archived_classes.h"

using namespace tovrax;
using namespace tovrax::plist;

// A smaller object budget than the default keeps blown-up graphs quick to reject; the guard is the same.
const UnarchiveLimits kLimits{.maxDepth = 256, .maxObjects = 1 << 16};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto values = unarchiveObjects(ByteView(data, size), kLimits);
  if (!values) {
    if (values.error().text().empty()) std::abort();
    return 0;
  }
  std::string text = archiveValueText(ArchiveValue(*values));
  auto bytes = archiveObject(ArchiveValue(*values));
  if (!bytes) return 0;  // a decoded record without an encoder, or a stored node
  auto again = unarchiveObjects(*bytes, kLimits);
  if (!again || again->size() != 1 || archiveValueText((*again)[0]) != text) std::abort();
  return 0;
}
