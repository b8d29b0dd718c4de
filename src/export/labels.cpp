#include "export/labels.h"

#include <cstdio>

#include "app/catalogue.h"

namespace tovrax::exporter {

std::string formatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  char buf[64];
  if (h > 0) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", (long long)h, (long long)m, (long long)s);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld", (long long)m, (long long)s);
  return buf;
}

std::string yesNoLabel(bool value) { return app::Localize(value ? "export_yes" : "export_no"); }

}  // namespace tovrax::exporter
