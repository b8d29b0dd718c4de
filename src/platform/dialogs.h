// The desktop's own file and folder dialogs (GTK's native file chooser). Each call blocks the
// calling worker until the user answers; the dialog itself runs on the main thread, one at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tovrax::platform {

struct FileFilter {
  std::string displayName;
  std::string pattern;  // e.g. "*.json"
};

struct DialogOptions {
  std::string title;
  std::string defaultName;       // save dialogs
  bool canCreateFolders = false;
  std::vector<FileFilter> filters;
};

// The chosen path, or none when the user cancelled.
Result<std::optional<std::string>> saveFileDialog(const DialogOptions& o);
Result<std::optional<std::string>> openFileDialog(const DialogOptions& o);
Result<std::optional<std::string>> openDirectoryDialog(const DialogOptions& o);
// The chosen paths; empty when cancelled.
Result<std::vector<std::string>> openMultipleFilesDialog(const DialogOptions& o);

// Called with every path the user picks in any dialog (the window lets the page load such files).
void setPickedPathObserver(void (*observer)(const std::string& path));

}  // namespace tovrax::platform
