// Copies on the host's file system (console-log and recording exports, crash-report copies) and the
// name cleaner for local copies of device files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace tovrax::workbench {

// Copies one file to `dst`. The bytes go to a temporary name beside `dst` that is renamed over it
// at the end, so a failed copy leaves an earlier file at `dst` as it was. The new file is 0644.
// Copies the user can make again from their source may skip the syncs (`AtomicFile::Sync::RenameOnly`).
Status copyFile(const std::string& src, const std::string& dst, AtomicFile::Sync sync = AtomicFile::Sync::Durable);
// copyFile to dstDir joined with the base name of src.
Status copyFileInto(const std::string& src, const std::string& dstDir);
// Copies the folder src and everything below it to dstParent joined with the base name of src,
// the new folders taking src's permission bits. Entries go in name order; a folder entry (not
// followed through links) is copied as a tree, anything else with copyFile, so a link is copied
// as the file it points to and a link to a folder fails. The first failure ends the walk.
Status copyDirTree(const std::string& src, const std::string& dstParent);
// The path with every character of its base name that does not belong in a local file name
// replaced by "_"; the folder part is kept as it is.
std::string sanitizeExportName(std::string_view path);

}  // namespace tovrax::workbench
