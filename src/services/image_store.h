// The developer disk image store: developer images with their signatures for system versions below
// 17, and the personalized image bundle for newer ones, downloaded on demand into a local folder
// and reused while they are recorded complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "services/image_store_http.h"

namespace tovrax {

inline const Sentinel errImageVersionTooNew{
    "developer disk images are not used from system version 17 on (a personalized image is needed)"};
inline const Sentinel errImageVersionUnknown{"no developer disk image for this system version"};

// Where images come from. Empty addresses take the environment override, then the built-in address
// (image_store_protocol.h).
struct ImageStoreOptions {
  std::string imageBaseUrl, signatureBaseUrl, bundleBaseUrl, archiveUrl;
  HttpClientOptions http;

  // The addresses resolved: field, else environment, else built-in.
  ImageStoreOptions resolved() const;
};

// The system versions the download service offers a developer image for, in table order.
const std::vector<std::string_view>& supportedImageVersions();

Result<std::string> ensureDeveloperDiskImage(std::string_view version, const std::string& root,
                                             const ImageStoreOptions& opts = {});
Result<std::string> ensurePersonalizedImageBundle(const std::string& root, const ImageStoreOptions& opts = {});
Result<std::string> imageCacheDir();

// Fetches address into dest through a temporary name in dest's folder, renamed when complete. A file
// already at dest is kept, and the body left unread, only when the service announces its length and
// dest was recorded complete with that size and still has the recorded digest.
Status downloadFile(const std::string& dest, const std::string& address, const HttpClientOptions& http = {});
Status downloadPersonalizedFiles(const std::string& target, const ImageStoreOptions& opts = {});
Result<std::string> findImageFiles(const std::string& root);
// Unpacks inside dest only; permission bits are masked to at most 0755 (no setuid, setgid, sticky,
// group or other write).
Status unzipArchive(const std::string& archive, const std::string& dest);

std::string selectSupportedVersion(std::string_view version);
Result<int> parseMajorVersion(std::string_view version);
std::vector<int64_t> parseVersionNumbers(std::string_view version);
bool isNonEmptyFile(const std::string& path);

}  // namespace tovrax
