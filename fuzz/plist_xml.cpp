// XML property-list reader: parse; when it parses, write the tree and parse it again, and the two
// trees must hold the same values. The alternative writers run too (output not compared), and the
// tree must also survive the GNUstep text form where that form can hold it.
#include <cstdlib>

#include "plist/plist.h"
#include "plist_forms_common.h"

using namespace tovrax;
using namespace tovrax::plist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string version;
  auto tree = readXmlPlist(ByteView(data, size), &version);
  if (!tree) {
    if (!tree.error().is(errPlistNotRecognized) && !tree.error().is(errPlistMalformed)) std::abort();
    return 0;
  }
  if (version != "1.0" && version != "1.1") std::abort();
  Bytes out;
  BytesSink sink(out);
  // Raw control characters read in 1.0 need 1.1 references on the way out.
  auto st = writeXmlPlist(sink, *tree, "\t", version, 0);
  if (!st) {
    out.clear();
    st = writeXmlPlist(sink, *tree, "\t", "1.1", 0);
  }
  if (!st) {
    if (fuzzcheck::hasUnwritableDate(*tree)) return 0;
    std::abort();
  }
  std::string v2;
  auto again = readXmlPlist(out, &v2);
  if (!again || !fuzzcheck::same(*tree, *again)) std::abort();
  if (!fuzzcheck::hasUidLikeDict(*tree) && !fuzzcheck::hasEmptyStringInArray(*tree)) {
    Bytes text;
    BytesSink textSink(text);
    if (!writeTextPlist(textSink, *tree, "", PlistFormat::GNUstep)) std::abort();
    PlistFormat f;
    auto fromText = readTextPlist(text, &f);
    if (!fromText || !fuzzcheck::same(*tree, *fromText)) std::abort();
  }
  for (int style : {1, 2}) {
    Bytes alt;
    BytesSink altSink(alt);
    (void)writeXmlPlist(altSink, *tree, "", "", style);
  }
  return 0;
}
