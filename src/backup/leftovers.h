// What a backup operation keeps only while it runs, and what a crashed or killed run leaves of it:
// the work folder of a backup being made (<record>.inprogress), the staging copy of an unpack or a
// restore (<record>.staging-<pid>-<operation>), and this process's scratch folder in the temporary
// data folder (decrypted manifest copies, the password exchange, private copies of databases).
// Each carries an owner file naming the process run that made it (pid, boot, start in clock
// ticks), so that another instance never takes a live one for a leftover. Several may hold an
// unencrypted copy of the user's data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tovrax::backup {

// Work and staging folder names (never records).
bool isOperationFolderName(std::string_view name);
// The staging folder of one operation of this process.
std::filesystem::path stagingDirFor(const std::filesystem::path& recordPath, uint64_t operation);
// Writes the owner file of a work or staging folder (created first when missing).
Status claimOperationFolder(const std::filesystem::path& dir);

// This process's scratch folder in the temporary data folder, made on first use (0700).
Result<std::filesystem::path> scratchFolder();
// Start-up: the private copies of databases with a write-ahead log (db::openSQLiteReadOnly) go
// into the scratch folder, so a crashed run's copies go with its scratch folder at the next start.
void keepPrivateCopiesInScratch();

// Start-up: removes, under every device folder of the backup root, the work and staging folders
// whose owner run has ended, and the scratch folders of ended runs in the temporary data folder.
// A folder without an owner (left by an earlier version) goes once it is older than seven days.
void removeBackupLeftovers(const std::filesystem::path& backupRoot);
// After the window has closed: this process's scratch folder.
void removeOwnBackupScratch();

}  // namespace tovrax::backup
