// The save and folder dialogs of the exports, behind a seam so that tests answer them, and the
// dialog-driven save steps that every export format shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/envelope.h"
#include "base/error.h"
#include "platform/dialogs.h"

namespace tovrax::exporter {

struct XlsxSheet;

// What the exports ask of the desktop. The default answers with the window's native dialogs.
class ExportDialogs {
 public:
  virtual ~ExportDialogs() = default;
  // The chosen path, none when the user cancelled.
  virtual Result<std::optional<std::string>> saveFile(const platform::DialogOptions& options);
  virtual Result<std::optional<std::string>> chooseFolder(const platform::DialogOptions& options);
};

// The dialogs in use; null restores the native ones. Tests install a fake for their duration.
void setExportDialogs(ExportDialogs* dialogs);
ExportDialogs& exportDialogs();

// The save dialog for a format key ("csv", "txt", "json", "sql", "xlsx", ...): translated title and
// filter, pattern "*." + key. Answers the path, "" when cancelled. The dialog proposes the default
// name with the extension; the native dialog adds none, so one is appended when the chosen name
// lacks it (the media folder beside the file is named after the file without it), and when a file
// of that full name exists, which the dialog never offered for replacing, "_1", "_2", ... go
// before the extension.
Result<std::string> chooseExportPath(std::string_view defaultName, std::string_view format);
// The same with explicit catalogue ids for title and filter and the extension of the pattern.
Result<std::string> chooseChatExportPath(std::string_view defaultName, std::string_view titleID,
                                         std::string_view filterID, std::string_view extension);
// The folder dialog with a translated title; "" when cancelled.
Result<std::string> chooseExportFolder(std::string_view titleID);

// Asks for a path (title and filter already translated; pattern like "*.vcf") and writes the
// content there unchanged. Cancel: the empty success; a dialog or write error: TranslateError.
app::ResultEnvelope saveBytesWithDialog(std::string_view defaultName, std::string_view title,
                                        std::string_view filterName, std::string_view filterPattern,
                                        std::string_view content);
// Asks for an .xlsx path and writes the workbook there.
app::ResultEnvelope saveSpreadsheetWithDialog(std::string_view defaultName, const std::vector<XlsxSheet>& sheets);

// The path with ext (".csv") appended unless its file name already ends with it (any case).
std::string withExtension(std::string_view path, std::string_view ext);

}  // namespace tovrax::exporter
