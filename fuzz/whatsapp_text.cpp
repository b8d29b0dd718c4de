// Fuzzes the WhatsApp text rules on names, message texts, group-event JSON and addresses as a chat
// database holds them; a trimmed text trims to itself and a cleaned name has no outer spaces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extractors/whatsapp/whatsapp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  namespace w = tovrax::extractors::whatsapp;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string name = w::cleanWhatsAppName(text);
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
  std::string trimmed = w::trimWhatsAppText(text);
  if (w::trimWhatsAppText(trimmed) != trimmed) std::abort();
  (void)w::groupSubjectFromJSON(text);
  if (w::jidUser(text).size() > text.size()) std::abort();
  return 0;
}
