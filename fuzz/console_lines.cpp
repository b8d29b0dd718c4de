// Console line handling of device log text: the first line is cut out, the filters are applied and
// the process/parent pair is looked for; a pair found is two runs of digits, neither "0".
#include <cstdlib>
#include <string>

#include "workbench/console_lines.h"

using namespace tovrax::workbench;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string line = firstLineOf(text);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  (void)lineMatchesFilters(line, text.substr(0, 3), text.size() > 3 ? text.substr(3, 2) : "");
  if (auto pair = parentPairOf(line)) {
    for (const auto* id : {&pair->first, &pair->second})
      if (id->empty() || *id == "0" || id->find_first_not_of("0123456789") != std::string::npos) std::abort();
  }
  return 0;
}
