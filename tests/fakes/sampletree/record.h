// A backup record written from the sample phone, in the layout a device leaves under the backup
// root, and the extracted tree the device's unpack would produce beside it.
//
//   <out>/<UDID>/<record>/          Info.plist, Manifest.plist, Status.plist, Manifest.db, and every
//                                   file under <first two hex digits>/<file id>
//   <out>/<UDID>/<record>_unback/   the files at their device paths, app containers with their
//                                   metadata list, and Apps/<bundle or group id>/ per app domain
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tests/fakes/sampletree/phone.h"

namespace tovrax::sampletree {

inline constexpr std::string_view kSampleRecordName = "20260101-120000";

// The manifest's id of a file: lower-case hex SHA-1 of "<domain>-<relativePath>".
std::string fileIDOf(std::string_view domain, std::string_view relativePath);

// The manifest database listing every file of the phone (Files and Properties tables), written
// to path atomically. The simulated device's backup produces its database with this too; an
// encrypted backup passes each file's wrapped key (4-byte class, then the key) by file id.
Status writeManifestDB(const Phone& phone, const std::filesystem::path& path,
                       const std::map<std::string, Bytes>* encryptionKeys = nullptr);

// Writes <out>/<UDID>/<recordName>/ and returns that folder. An older record of that name is
// replaced.
Result<std::filesystem::path> writeRecord(const Phone& phone, const std::filesystem::path& out,
                                          std::string_view recordName = kSampleRecordName);

// Writes the extracted tree of the phone at tree (replacing an older one).
Status writeUnbackTree(const Phone& phone, const std::filesystem::path& tree);

// Where a file lies inside the extracted tree at its device path (app files under their data or
// shared container), or nothing for a domain that has no place there.
std::optional<std::string> devicePathInTree(const Phone& phone, const PhoneFile& file);
// Where an app-domain file lies under Apps/ ("Apps/<id>/<relative path>"), or nothing.
std::optional<std::string> appsPathInTree(const PhoneFile& file);

}  // namespace tovrax::sampletree
