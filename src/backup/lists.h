// The bookkeeping property lists a backup folder starts with: the Info list (the device and its
// user apps), the Status list (a new backup) and the empty manifest list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "plist/value.h"
#include "services/installation_proxy.h"

namespace tovrax::backup {

struct DeviceInfoFields {
  std::string udid, serialNumber, name, productType, productVersion, buildVersion;
};

// bundle id -> {SINF, metadata} of every app that has all three.
plist::ValuePtr appEntryForInfoPlist(const std::vector<AppRecord>& apps);
// The Info list's dictionary; `files` maps device file names to their contents.
plist::ValuePtr buildInfoDict(const DeviceInfoFields& device, const std::vector<AppRecord>& apps,
                              std::vector<std::string> fileNames, std::vector<plist::ValuePtr> fileContents);
// XML without indentation.
Status writeInfoPlist(const std::filesystem::path& path, const plist::ValuePtr& dict);
// Binary lists.
Status writeStatusPlist(const std::filesystem::path& path, bool full);
Status writeEmptyManifestPlist(const std::filesystem::path& path);
// True only when the file's information query says it does not exist.
bool isMissing(const std::filesystem::path& path);
// A new random UUID in upper case.
std::string newUpperUuid();

}  // namespace tovrax::backup
