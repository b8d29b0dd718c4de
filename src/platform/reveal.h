// Showing a file or folder in the desktop's file manager.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tovrax::platform {

// The folder that the file manager is asked to show for `path`: the path itself when it is a
// folder, else the folder that holds it. Refuses relative and missing paths.
Result<std::string> revealTarget(const std::string& path);

// Opens the file manager on revealTarget(path) with `xdg-open FOLDER`, started from an argument
// vector. Handing xdg-open a folder, never the file itself, keeps it from running or opening what
// the path names. xdg-open hands the folder on and ends at once, or ends with a failure when the
// desktop has no file manager ("no method available"): that failure, within kRevealGrace, is the
// answer; a tool still running after it is taken as showing the folder and reaped in the background.
inline constexpr std::chrono::milliseconds kRevealGrace{5000};
// The page event by which the services that show folders tell of that failure, with the folder's
// path for the user to open another way: {"path": folder}.
inline constexpr const char* kRevealFailedEvent = "fileExplorerFailed";
Status revealInFileManager(const std::string& path);

// Starts a program from an argument vector (searched in PATH) and waits up to `grace` for it: an
// exit status other than 0 within that time is the failure; later it is reaped in the background.
Status startChecked(const std::vector<std::string>& argv, std::chrono::milliseconds grace);

// Starts a program from an argument vector (searched in PATH), without a shell and without waiting;
// the child is reaped in the background.
Status startDetached(const std::vector<std::string>& argv);

}  // namespace tovrax::platform
