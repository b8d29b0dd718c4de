#include "extractors/chat_export/export_common.h"

#include <ctime>

#include "app/catalogue.h"
#include "base/files.h"
#include "db/paths.h"
#include "export/names.h"

namespace tovrax::extractors::chatexport::detail {

namespace fs = std::filesystem;

app::ResultEnvelope localizedFailure(std::string_view id) {
  app::ResultEnvelope e;
  e.status = 1;
  e.data = app::Localize(id);
  e.error = app::Localize(id);
  return e;
}

std::string formatWord(std::string_view format) {
  std::string out(exporter::trimSpace(format));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::optional<fs::path> fileUnderRoot(const fs::path& root, std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  std::string clean = cleanPath(rel);
  if (clean == "." || clean.starts_with("..") || clean.starts_with("/")) return std::nullopt;
  return db::isPathInsideRoot(root, clean);
}

Result<std::string> copyUnderRoot(exporter::ExportMediaFolder& media, const fs::path& root, std::string_view rel,
                                  std::string_view sub) {
  auto src = fileUnderRoot(root, rel);
  if (!src) return std::string();
  return media.Copy(sub, src->filename().string(), root, src->string());
}

std::string nowText() { return exporter::formatDateTime(static_cast<int64_t>(std::time(nullptr))); }

}  // namespace tovrax::extractors::chatexport::detail
