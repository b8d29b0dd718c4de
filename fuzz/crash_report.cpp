// Fuzzes the crash-report formatter: any bytes, as a report pulled from a device, come back as the
// classic crash-log text or as themselves, without a crash.
#include <cstdint>
#include <string_view>

#include "workbench/crash_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  (void)tovrax::workbench::formatCrashReportText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
