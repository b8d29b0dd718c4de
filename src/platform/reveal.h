// Showing a file or folder in the desktop's file manager.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tovrax::platform {

// The folder that the file manager is asked to show for `path`: the path itself when it is a
// folder, else the folder that holds it. Refuses relative and missing paths.
Result<std::string> revealTarget(const std::string& path);

// Opens the file manager on revealTarget(path) with `xdg-open FOLDER`, started from an argument
// vector and not waited for. Handing xdg-open a folder, never the file itself, keeps it from
// running or opening what the path names.
Status revealInFileManager(const std::string& path);

// Starts a program from an argument vector (searched in PATH), without a shell and without waiting;
// the child is reaped in the background.
Status startDetached(const std::vector<std::string>& argv);

}  // namespace tovrax::platform
