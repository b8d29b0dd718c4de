// Fuzzes the WeChat contact blobs: the protocol-buffer scan and the name, phone and head-image
// fields read from it, and a room's member list with its display-name cleaning.
#include <cstdint>
#include <string>

#include "extractors/wechat/wechat.h"
#include "tables/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = tovrax::tables::initAll("").has_value();
  if (!ready || size > 1 << 16) return 0;
  namespace w = tovrax::extractors::wechat;
  tovrax::ByteView blob(data, size);
  (void)w::parseProtoStringFields(blob);
  (void)w::contactNameFields(blob);
  (void)w::contactPhoneNumbers(blob);
  (void)w::contactHeadImageURL(blob);
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)w::cleanDisplayText(w::decodeHtmlEntities(text));
  return 0;
}
