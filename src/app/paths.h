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

// Joins two path parts with one separator and cleans the result ("a//b/" -> "a/b", "." parts
// dropped, ".." folded where possible); an empty part is skipped.
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanPath(std::string_view p);

// Creates the folder and its parents; new folders get `mode`. Existing folders are left alone.
Status makeDirs(const std::string& path, unsigned mode);

// Writes the file under a temporary name in the same folder, flushes it and renames it over
// `path`, so a reader never sees it half-written. The file gets `mode`.
Status writeFileAtomically(const std::string& path, std::string_view data, unsigned mode);

// Reads a whole file of at most `cap` bytes.
Result<std::string> readWholeFile(const std::string& path, size_t cap);

// "open x: no such file or directory" from errno, lower-case as the lower layers print it.
Error errnoError(std::string_view context, int err);

}  // namespace tovrax::app
