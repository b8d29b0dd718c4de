// Fixed words and addresses of the developer disk image download service and the local image cache.
// Every address can be replaced through ImageStoreOptions or the environment variable named beside it.
#pragma once

#include <string_view>

namespace tovrax::image_store {

// Developer disk images (system versions below 17): <base><version>/<remote name>.
inline constexpr std::string_view kImageBaseUrl =
    "https://github.com/doronz88/DeveloperDiskImage/raw/main/DeveloperDiskImages/";
inline constexpr std::string_view kSignatureBaseUrl =
    "https://github.com/doronz88/DeveloperDiskImage/raw/main/DeveloperDiskImages/";
inline constexpr std::string_view kRemoteImageName = "DeveloperDiskImage.dmg";
inline constexpr std::string_view kRemoteSignatureName = "DeveloperDiskImage.dmg.signature";

// The personalized bundle (system versions 17 and later): single files under the bundle base, or the
// whole archive.
inline constexpr std::string_view kBundleBaseUrl =
    "https://github.com/doronz88/DeveloperDiskImage/raw/main/PersonalizedImages/Xcode_iOS_DDI_Personalized/";
inline constexpr std::string_view kArchiveUrl =
    "https://github.com/doronz88/DeveloperDiskImage/archive/refs/heads/main.zip";

inline constexpr std::string_view kEnvImageBaseUrl = "TOVRAX_DDI_IMAGE_URL";
inline constexpr std::string_view kEnvSignatureBaseUrl = "TOVRAX_DDI_SIGNATURE_URL";
inline constexpr std::string_view kEnvBundleBaseUrl = "TOVRAX_DDI_BUNDLE_URL";
inline constexpr std::string_view kEnvArchiveUrl = "TOVRAX_DDI_ARCHIVE_URL";

inline constexpr std::string_view kReferer = "https://github.com/doronz88/DeveloperDiskImage";

// Local names. The signature lies next to the image under the image name plus the suffix the image
// mounter reads.
inline constexpr std::string_view kImageFileName = "DeveloperDiskImage.dmg";
inline constexpr std::string_view kSignatureSuffix = ".signature";
inline constexpr std::string_view kArchiveFileName = "DeveloperDiskImage-main.zip";
inline constexpr std::string_view kPersonalizedBundleFolder = "ddi27";
inline constexpr std::string_view kDeveloperImageFolder = "ddi";
inline constexpr std::string_view kManifestFileName = "BuildManifest.plist";
// The three files of a personalized bundle, in download order.
inline constexpr std::string_view kBundleFiles[] = {"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"};

// The application folder under the user's cache folder.
inline constexpr std::string_view kCacheAppFolder = "tovrax";

// Beside every complete download: its size and SHA-256, so that a later call reuses only a file
// that was recorded complete.
inline constexpr std::string_view kCompleteRecordSuffix = ".complete";

}  // namespace tovrax::image_store
