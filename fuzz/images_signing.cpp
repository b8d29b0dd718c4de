// Fuzzes the image signing service's reply parser and the ticket property list inside it: the input
// is what the service sends. A reply that parses is written again and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plist/plist.h"
#include "services/personalize.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = parseSigningResponse(ByteView(data, size));
  if (!r) return 0;
  plist::ValuePtr dict;
  (void)plist::DecodePlistBytes(asBytes(r->PlistText), dict);
  auto plain = [](const std::string& s) {
    return s.find("STATUS=") == std::string::npos && s.find("MESSAGE=") == std::string::npos &&
           s.find("REQUEST_STRING=") == std::string::npos;
  };
  if (!plain(r->Message) || !plain(r->PlistText) || r->Message.find('&') != std::string::npos) return 0;
  std::string again = "STATUS=" + std::to_string(r->Status) + "&MESSAGE=" + r->Message + "&REQUEST_STRING=" + r->PlistText;
  auto back = parseSigningResponse(asBytes(again));
  if (!back || back->Status != r->Status || back->Message != r->Message || back->PlistText != r->PlistText) std::abort();
  return 0;
}
