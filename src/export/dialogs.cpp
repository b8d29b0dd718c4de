#include "export/dialogs.h"

#include <atomic>

#include "app/catalogue.h"
#include "base/files.h"
#include "export/names.h"
#include "export/xlsx.h"

namespace tovrax::exporter {

namespace {

namespace fs = std::filesystem;

std::atomic<ExportDialogs*> gDialogs{nullptr};

struct FormatTexts {
  std::string_view title, filter;
};

FormatTexts textsOf(std::string_view format) {
  if (format == "sql") return {"export_sql_title", "export_sql_filter"};
  if (format == "txt") return {"export_txt_title", "export_txt_filter"};
  if (format == "json") return {"export_json_title", "export_json_filter"};
  return {"export_csv_title", "export_csv_filter"};
}

// "*.csv" -> ".csv"; a pattern without one fixed extension gives none.
std::string_view patternExtension(std::string_view pattern) {
  size_t star = pattern.rfind('*');
  std::string_view ext = pattern.substr(star == std::string_view::npos ? 0 : star + 1);
  if (ext.size() < 2 || ext.front() != '.' || ext.find_first_of("*?[") != std::string_view::npos) return {};
  return ext;
}

Result<std::string> askSave(std::string_view defaultName, std::string title, std::string filterName,
                            std::string pattern) {
  const std::string_view ext = patternExtension(pattern);
  platform::DialogOptions o;
  o.title = std::move(title);
  // The dialog proposes the final name, so that its own overwrite question names the real file.
  o.defaultName = ext.empty() || defaultName.empty() ? std::string(defaultName) : withExtension(defaultName, ext);
  o.canCreateFolders = true;
  o.filters.push_back({std::move(filterName), pattern});
  auto chosen = exportDialogs().saveFile(o);
  if (!chosen) return fail(std::move(chosen).error());
  if (!*chosen || (*chosen)->empty()) return std::string();
  if (ext.empty()) return **chosen;
  std::string path = withExtension(**chosen, ext);
  if (path == **chosen) return path;
  // The user confirmed the name without its extension: a file under the full name was never shown
  // for replacing, so the export takes a free name beside it instead.
  fs::path p(path);
  TakenNames none;
  return (p.parent_path() / freeFileName(p.parent_path(), p.filename().string(), none)).string();
}

}  // namespace

Result<std::optional<std::string>> ExportDialogs::saveFile(const platform::DialogOptions& options) {
  return platform::saveFileDialog(options);
}

Result<std::optional<std::string>> ExportDialogs::chooseFolder(const platform::DialogOptions& options) {
  return platform::openDirectoryDialog(options);
}

void setExportDialogs(ExportDialogs* dialogs) { gDialogs.store(dialogs); }

ExportDialogs& exportDialogs() {
  static ExportDialogs native;
  ExportDialogs* d = gDialogs.load();
  return d ? *d : native;
}

std::string withExtension(std::string_view path, std::string_view ext) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() >= ext.size()) {
    std::string_view tail = name.substr(name.size() - ext.size());
    bool same = true;
    for (size_t i = 0; i < ext.size(); i++) {
      char a = tail[i], b = ext[i];
      if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
      same = same && a == b;
    }
    if (same) return std::string(path);
  }
  return std::string(path) + std::string(ext);
}

Result<std::string> chooseExportPath(std::string_view defaultName, std::string_view format) {
  FormatTexts t = textsOf(format);
  return askSave(defaultName, app::Localize(t.title), app::Localize(t.filter), "*." + std::string(format));
}

Result<std::string> chooseChatExportPath(std::string_view defaultName, std::string_view titleID,
                                         std::string_view filterID, std::string_view extension) {
  return askSave(defaultName, app::Localize(titleID), app::Localize(filterID), "*." + std::string(extension));
}

Result<std::string> chooseExportFolder(std::string_view titleID) {
  platform::DialogOptions o;
  o.title = app::Localize(titleID);
  o.canCreateFolders = true;
  auto chosen = exportDialogs().chooseFolder(o);
  if (!chosen) return fail(std::move(chosen).error());
  return *chosen ? **chosen : std::string();
}

app::ResultEnvelope saveBytesWithDialog(std::string_view defaultName, std::string_view title,
                                        std::string_view filterName, std::string_view filterPattern,
                                        std::string_view content) {
  auto path = askSave(defaultName, std::string(title), std::string(filterName), std::string(filterPattern));
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  if (auto st = writeFileAtomic(*path, content, 0644); !st) return app::TranslateError(st.error());
  return app::success(*path);
}

app::ResultEnvelope saveSpreadsheetWithDialog(std::string_view defaultName, const std::vector<XlsxSheet>& sheets) {
  auto path = askSave(defaultName, app::Localize("export_xlsx_title"), app::Localize("export_xlsx_filter"), "*.xlsx");
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  if (auto st = writeXLSX(*path, sheets); !st) return app::TranslateError(st.error());
  return app::success(*path);
}

}  // namespace tovrax::exporter
