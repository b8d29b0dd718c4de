// Fuzzes the emoticon replacement of message texts: any text, never a crash, and text without an
// opening bracket comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tables/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrax;
  static bool built = tables::initAll({}).has_value();
  if (!built) abort();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = tables::emojiReplacer().replace(in);
  if (in.find('[') == std::string_view::npos && out != in) abort();
  return 0;
}
