// Fuzzes the shell-style name patterns of the detailed listing: pattern and name from the input.
#include <cstdint>
#include <string_view>

#include "services/afc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t split = in.find('\n');
  std::string_view pattern = in.substr(0, split), name = split == std::string_view::npos ? "" : in.substr(split + 1);
  if (name.size() > 255) return 0;  // one entry name
  (void)tovrax::afc::matchPattern(pattern, name);
  return 0;
}
