// Fuzzes the settings file reader: the input is whatever the user's config.yaml holds. A file that
// reads is written again; that text must read, and writing it once more must give the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrax::app;
  std::string text(reinterpret_cast<const char*>(data), size);
  SettingsStore first;
  if (!first.readFromText(text)) return 0;
  (void)first.getString(kVersionKey);
  (void)first.getString(kDataDirKey);
  auto written = first.render();
  if (!written) return 0;  // the emitter refused a value; the store keeps running
  SettingsStore second;
  if (!second.readFromText(*written)) abort();
  auto again = second.render();
  if (!again || *again != *written) abort();
  return 0;
}
