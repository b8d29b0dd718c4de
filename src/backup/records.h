// Backup records on disk: the folders under <backup root>/<UDID>/, the files the service adds to
// the device's backup folder (kind, app list, categories) and how a record is read back for the
// page. Readers never fail: what cannot be read becomes "unknown", -1, null or an empty text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "device/manager.h"

namespace tovrax::backup {

struct BackupItem {
  std::string BundleId;
  std::string Container;
  static constexpr auto fields() {
    return std::tuple{rec::field("BundleId", &BackupItem::BundleId), rec::field("Container", &BackupItem::Container)};
  }
};

struct BackupRecordMeta {
  std::string Type;
  std::vector<std::string> Categories;
  static constexpr auto fields() {
    return std::tuple{rec::field("Type", &BackupRecordMeta::Type),
                      rec::field("Categories", &BackupRecordMeta::Categories, {.omitEmpty = true})};
  }
};

struct BackupRecord {
  std::string Name;
  std::string Path;
  std::string UnbackPath;
  std::string Type;
  std::string Version;
  std::optional<bool> Encrypted;
  std::optional<std::vector<std::string>> Categories;
  int64_t AppCount = -1;
  static constexpr auto fields() {
    return std::tuple{rec::field("Name", &BackupRecord::Name),         rec::field("Path", &BackupRecord::Path),
                      rec::field("UnbackPath", &BackupRecord::UnbackPath), rec::field("Type", &BackupRecord::Type),
                      rec::field("Version", &BackupRecord::Version),   rec::field("Encrypted", &BackupRecord::Encrypted),
                      rec::field("Categories", &BackupRecord::Categories), rec::field("AppCount", &BackupRecord::AppCount)};
  }
};

struct BackupSelection {
  std::string Type;
  std::vector<std::string> KeepIDs;
  bool Prepared = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("Type", &BackupSelection::Type), rec::field("KeepIDs", &BackupSelection::KeepIDs),
                      rec::field("Prepared", &BackupSelection::Prepared)};
  }
};

inline constexpr std::string_view kKindFull = "full";
inline constexpr std::string_view kKindPartial = "partial";
inline constexpr std::string_view kKindUnknown = "unknown";

// The folder of one device's records; a UDID that is no plain folder name is refused, since the
// device names it.
Result<std::filesystem::path> deviceFolderOf(const std::filesystem::path& root, const std::string& udid);
std::filesystem::path deviceBackupDir(const std::filesystem::path& root, const std::string& udid, const std::string& name);

Status writeRecordMeta(const std::filesystem::path& folder, std::string_view kind, const std::vector<std::string>& categories);
// (meta, found).
std::pair<BackupRecordMeta, bool> readRecordMeta(const std::filesystem::path& folder);
std::string recordKind(const std::filesystem::path& folder);
std::optional<std::vector<std::string>> recordCategories(const std::filesystem::path& folder);
int64_t recordAppCount(const std::filesystem::path& folder);
// The app list's entries; none when it does not read.
std::optional<std::vector<BackupItem>> readAppList(const std::filesystem::path& folder);
// Folders 0755 and files 0644: the app list is no more writable than the record's other files.
Status writeAppList(const std::filesystem::path& folder, const std::vector<BackupItem>& apps);
Status writeCategories(const std::filesystem::path& folder, const std::vector<std::string>& keys);

// The preliminary Info list of a partial backup (binary).
Status writeBackupInfoPlist(const DeviceHandle& device, const std::filesystem::path& folder,
                            const std::vector<BackupItem>& selection);

std::string readRecordPlistString(std::string_view folder, std::string_view key, std::string_view nestedKey);
std::string recordProductVersion(std::string_view folder);
std::string recordInfoValue(std::string_view folder);
Result<std::string> recordStatusValue(std::string_view folder);

// The records of one device folder, by name; a missing folder is an empty list.
Result<std::vector<BackupRecord>> listBackupRecords(const std::filesystem::path& deviceDir);
BackupSelection recordSelection(const std::filesystem::path& folder);

}  // namespace tovrax::backup
