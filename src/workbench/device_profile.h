// DeviceProfileService (the page's `deviceProfile`): the configuration profiles of the selected
// device: list, install a file, remove by identifier, check by display name, and install a named
// profile fetched from the profile download service (then the device's Settings app is opened).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrax::workbench {

inline const Sentinel errProfileUnknown{"profile_unknown"};
inline const Sentinel errProfileMissing{"descFile_missing"};
inline const Sentinel errProfileRemoveFailed{"profile_remove_fail"};
inline const Sentinel errProfileFileTooLarge{"profile_file_too_large"};
inline const Sentinel errProfileDownloadNotSet{"profile_download_not_set"};

// The largest profile the service's framing carries, and the largest download taken.
inline constexpr uint64_t kMaxProfileFileBytes = 16u << 20;
inline constexpr uint64_t kMaxProfileDownloadBytes = 1u << 20;
// How much of a failed download's body its error shows.
inline constexpr size_t kDownloadErrorExcerpt = 256;

// The address of the profile download service: environment first, then the setting.
inline constexpr std::string_view kProfileDownloadSetting = "profile_download_url";
inline constexpr const char* kProfileDownloadEnv = "TOVRAX_PROFILE_DOWNLOAD_URL";
std::string profileDownloadBase();

// base + "?path=" (or "&path=" when base has a query) + the form-encoded table value.
std::string buildProfileDownloadUrl(std::string_view base, std::string_view tableValue);
// GET under the context (https, or http to loopback); a status other than 200 fails with the
// status and at most the first 256 bytes of the body; a body over 1 MiB fails.
Result<Bytes> downloadProfile(const Context& ctx, const std::string& address, const std::string& caFile = "");

class DeviceProfileService {
 public:
  app::ResultEnvelope GetProFileList();
  app::ResultEnvelope InstallProFile(std::string path);
  app::ResultEnvelope RemoveProFile(std::vector<std::string> identifiers);
  app::ResultEnvelope CheckProFile(std::string displayName);
  app::ResultEnvelope InstallProfile(std::string name);

  // Extra trust for the download (tests); empty = the system's.
  std::string caFile;
};

}  // namespace tovrax::workbench
