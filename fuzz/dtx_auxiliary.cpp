// Fuzzes the auxiliary argument list of DTX messages; writable entries are written and read again.
#include <cstdint>
#include <cstdlib>

#include "dtx/auxiliary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrax;
  dtx::DtxAuxiliary a = dtx::decodeDtxAuxiliary(ByteView(data, size));
  (void)a.String();
  dtx::DtxAuxiliary out;
  for (const auto& e : a.entries)
    if (e.valueType == 2 || e.valueType == 3 || e.valueType == 10) out.entries.push_back({10, {}, e.valueType, e.value});
  auto bytes = out.ToBytes();
  if (!bytes) std::abort();
  if (dtx::decodeDtxAuxiliary(*bytes).entries.size() != out.entries.size()) std::abort();
  return 0;
}
