// Fuzzes the device's power-log file names: one name a line, grouped by day as the sync groups
// the crash-report area's listing, and each parsed as an archive name.
#include <cstdint>
#include <string>
#include <vector>

#include "powerlog/archive.h"
#include "powerlog/sync.h"
#include "tables/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = tovrax::tables::initAll("").has_value();
  if (!ready || size > 4096) return 0;
  auto names = tovrax::powerlog::splitName(std::string(reinterpret_cast<const char*>(data), size), '\n');
  for (const auto& n : names) (void)tovrax::powerlog::parsePowerLogName(n);
  (void)tovrax::powerlog::groupDevicePowerLogs(names);
  return 0;
}
