// Fuzzes a stored WeChat message: the first byte picks the type, the rest is the content blob
// (plain, Zstandard frames or a binary record), and a group message's sender split.
#include <cstdint>
#include <string>

#include "extractors/wechat/wechat.h"
#include "tables/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = tovrax::tables::initAll("").has_value();
  if (!ready || size < 1 || size > 1 << 16) return 0;
  namespace w = tovrax::extractors::wechat;
  static const int64_t kTypes[] = {1, 3, 34, 43, 47, 48, 49, 50, 10000, 10002, 9999};
  int64_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  tovrax::ByteView blob(data + 1, size - 1);
  auto c = w::messageContent(type, blob);
  (void)w::splitGroupSender(c.content);
  (void)w::longestHanRun(blob);
  return 0;
}
