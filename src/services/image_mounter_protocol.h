// Words of the device's image-mounter service.
#pragma once

#include <string_view>

namespace tovrax::image_mounter {

inline constexpr std::string_view kServiceName = "com.apple.mobile.mobile_image_mounter";

// Commands.
inline constexpr std::string_view kKeyCommand = "Command";
inline constexpr std::string_view kCmdQueryDeveloperMode = "QueryDeveloperModeStatus";
inline constexpr std::string_view kCmdLookupImage = "LookupImage";
inline constexpr std::string_view kCmdReceiveBytes = "ReceiveBytes";
inline constexpr std::string_view kCmdMountImage = "MountImage";
inline constexpr std::string_view kCmdUnmountImage = "UnmountImage";
inline constexpr std::string_view kCmdQueryPersonalizationIdentifiers = "QueryPersonalizationIdentifiers";
inline constexpr std::string_view kCmdQueryNonce = "QueryNonce";
inline constexpr std::string_view kCmdHangup = "Hangup";

// Request keys.
inline constexpr std::string_view kKeyImageType = "ImageType";
inline constexpr std::string_view kKeyImageSignature = "ImageSignature";
inline constexpr std::string_view kKeyImageSize = "ImageSize";
inline constexpr std::string_view kKeyMountPath = "MountPath";
inline constexpr std::string_view kKeyImageTrustCache = "ImageTrustCache";
inline constexpr std::string_view kKeyPersonalizedImageType = "PersonalizedImageType";
inline constexpr std::string_view kPersonalizedImageTypeValue = "DeveloperDiskImage";
inline constexpr std::string_view kKeyHostProcessName = "HostProcessName";
inline constexpr std::string_view kHostProcessNameValue = "CoreDeviceService";

// Reply keys.
inline constexpr std::string_view kKeyStatus = "Status";
inline constexpr std::string_view kKeyError = "Error";
inline constexpr std::string_view kKeyDetailedError = "DetailedError";
inline constexpr std::string_view kKeyDeveloperModeStatus = "DeveloperModeStatus";
inline constexpr std::string_view kKeyImageSignatureList = "ImageSignature";
inline constexpr std::string_view kKeyPersonalizationIdentifiers = "PersonalizationIdentifiers";
inline constexpr std::string_view kKeyBoardId = "BoardId";
inline constexpr std::string_view kKeyChipId = "ChipID";
inline constexpr std::string_view kKeySecurityDomain = "SecurityDomain";
inline constexpr std::string_view kKeyPersonalizationNonce = "PersonalizationNonce";

// Image types and status words.
inline constexpr std::string_view kImageTypeDeveloper = "Developer";
inline constexpr std::string_view kImageTypePersonalized = "Personalized";
inline constexpr std::string_view kStatusReceiveBytesAck = "ReceiveBytesAck";
inline constexpr std::string_view kStatusComplete = "Complete";

// Mount points, and the device's words for an image that is not mounted.
inline constexpr std::string_view kDeveloperMountPoint = "/Developer";
inline constexpr std::string_view kPersonalizedMountPoint = "/System/Developer";
inline constexpr std::string_view kNotMountedPhrases[] = {"There is no matching entry in the device map",
                                                          "UnknownCommand"};

// Files.
inline constexpr std::string_view kSignatureSuffix = ".signature";
inline constexpr std::string_view kManifestFileName = "BuildManifest.plist";
inline constexpr std::string_view kImageCandidates[] = {"Image.dmg", "PersonalizedDMG.dmg", "DeveloperDiskImage.dmg"};
inline constexpr std::string_view kTrustCacheCandidates[] = {"Image.dmg.trustcache", "Image.trustcache",
                                                             "DeveloperDiskImage.dmg.trustcache"};

inline constexpr std::string_view kIdentifierPrefix = "Ap,";

}  // namespace tovrax::image_mounter
