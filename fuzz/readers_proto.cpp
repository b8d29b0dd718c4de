// The protocol-buffer scanners on any bytes: answers are views inside the input, the single-field
// scan agrees with the first of the repeated scan, and payloads scan again as nested messages.
#include <cstdlib>

#include "readers/proto.h"

using namespace tovrax;
using namespace tovrax::readers;

static void inside(ByteView outer, ByteView v) {
  if (v.data() < outer.data() || v.data() + v.size() > outer.data() + outer.size()) std::abort();
}

static void check(ByteView in, int depth) {
  for (uint64_t field = 0; field < 6; field++) {
    auto all = protoBytesFields(in, field);
    auto first = protoBytesField(in, field);
    if (first.has_value() != !all.empty()) std::abort();
    if (first && (first->data() != all[0].data() || first->size() != all[0].size())) std::abort();
    for (ByteView v : all) {
      inside(in, v);
      if (depth < 3) check(v, depth + 1);
    }
    (void)protoVarintField(in, field);
    (void)protoFixed32Field(in, field);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(ByteView(data, size), 0);
  return 0;
}
