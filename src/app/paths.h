// Where the program keeps its own files: the product folder `~/tovrax` with the settings file
// and the `logs` folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrax::app {

inline constexpr std::string_view kProductFolderName = "tovrax";
inline constexpr std::string_view kLogFolderName = "logs";
inline constexpr std::string_view kSettingsFileName = "config.yaml";

// Folders the program creates for itself hold settings and state: owner only.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// The current user's home folder: $HOME when set, else the user database's entry.
Result<std::string> homeDir();
// `~/tovrax` (not created).
Result<std::string> productDir();

}  // namespace tovrax::app
