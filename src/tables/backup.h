// Tables of the backup service and the extracted-data export: what a system-data type is, which
// backup files and partial-backup filters belong to it, where an extracted tree shows it, which
// categories the partial-backup dialog offers, and the permission labels of exported sheets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tables/types.h"

namespace re2 { class RE2; }

namespace tovrax::tables {

// A backup file rule: the backup domain and a relative path inside it ("" = the whole domain).
struct FileRule {
  std::string domain;
  std::string path;
};

// Extra records a partial backup collects for a selected type: the app's bundle id, its container
// key and a fragment of that key.
struct BackupExtraItem {
  std::string bundleId;
  std::string containerKey;
  std::string containerKeyFragment;
};

struct PartialBackupCategory {
  std::string key;       // system-data type key
  std::string bundleId;  // the app that shows the data on the device
  std::string labelKey;  // message-catalogue id of the category's label
  bool encOnly = false;  // offered only for an encrypted backup
};

// system-data type key -> file rules (16 keys).
const TextMap<std::vector<FileRule>>& sysDataFileRules();
// system-data type key -> device path filters of a partial backup request.
const TextMap<std::vector<std::string>>& sysDataPathRules();
// data-type key as the page sends it -> candidate folders inside an extracted tree (17 keys).
const TextMap<std::vector<std::string>>& unbackFolderPaths();
const TextMap<BackupExtraItem>& backupExtraItems();
// The 16 categories of the partial-backup dialog, in display order.
const std::vector<PartialBackupCategory>& partialBackupCategories();
// permission service identifier -> catalogue id of its display name (38 entries).
const TextMap<std::string>& exportSheetLabels();
// An HTML src attribute whose double-quoted value is a data URL; group 1 is the URL.
const re2::RE2& exportImageRefPattern();

// True when the selection item names a system-data type (its key is in sysDataFileRules).
bool isSysDataKey(std::string_view key);
// True when the backup file (domain, relativePath) belongs to the type `key`: a rule of the same
// domain whose path is empty, equal to the file's, or a folder prefix of it. Exact, case-sensitive.
bool sysDataFileMatches(std::string_view key, std::string_view domain, std::string_view relativePath);
// Appends the non-empty path filters of `key` to `filters`, skipping those already present.
void appendSysDataPathFilters(std::string_view key, std::vector<std::string>& filters);
// Candidate folders for showing one data type of an extracted tree; a key without an entry is an
// app, shown at "Apps/" + key.
std::vector<std::string> unbackFolderCandidates(std::string_view key);

namespace detail {
Status buildBackupTables();  // start-up only
}

}  // namespace tovrax::tables
