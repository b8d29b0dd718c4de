// OpenStep/GNUstep text reader: parse; when it parses, write the tree in the form found and parse it
// again: the trees must hold the same values, and writing that second tree must change nothing more.
#include <cstdlib>

#include "plist/plist.h"
#include "plist_forms_common.h"

using namespace tovrax;
using namespace tovrax::plist;

namespace {
Result<Bytes> write(const ValuePtr& tree, PlistFormat f, const char* indent) {
  Bytes out;
  BytesSink sink(out);
  TRY(writeTextPlist(sink, tree, indent, f));
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlistFormat f = PlistFormat::Auto;
  auto tree = readTextPlist(ByteView(data, size), &f);
  if (!tree) {
    if (!tree.error().is(errPlistMalformed)) std::abort();
    return 0;
  }
  if (f != PlistFormat::OpenStep && f != PlistFormat::GNUstep) std::abort();
  auto out = write(*tree, f, f == PlistFormat::GNUstep ? "" : "\t");
  if (!out) {
    if (fuzzcheck::hasUnwritableDate(*tree)) return 0;
    std::abort();
  }
  PlistFormat f2;
  auto again = readTextPlist(*out, &f2);
  if (!again) std::abort();
  if (!fuzzcheck::hasUidLikeDict(*tree) && !fuzzcheck::same(*tree, *again)) std::abort();
  auto out2 = write(*again, f, "");
  if (!out2) std::abort();
  PlistFormat f3;
  auto third = readTextPlist(*out2, &f3);
  if (!third || !fuzzcheck::same(*again, *third)) std::abort();
  (void)write(*tree, f == PlistFormat::GNUstep ? PlistFormat::OpenStep : PlistFormat::GNUstep, "  ");
  return 0;
}
