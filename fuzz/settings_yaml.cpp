// Fuzzes the settings file reader: the input is whatever the user's config.yaml holds. A file that
// reads is written again; that text must read. Writing normalizes once (broken UTF-8 becomes
// U+FFFD), so from the second write on the text must stay the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/settings.h"

namespace {

std::string rewrite(const std::string& text) {
  tovrax::app::SettingsStore store;
  if (!store.readFromText(text)) abort();  // our own output must read back
  auto out = store.render();
  if (!out) abort();
  return *out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrax::app;
  std::string text(reinterpret_cast<const char*>(data), size);
  SettingsStore first;
  if (!first.readFromText(text)) return 0;
  (void)first.getString(kVersionKey);
  (void)first.getString(kDataDirKey);
  auto written = first.render();
  if (!written) return 0;  // refused rather than written unreadable
  std::string second = rewrite(*written);
  if (rewrite(second) != second) abort();
  return 0;
}
