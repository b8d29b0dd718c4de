// Words of the device's configuration-profile service (MCInstall).
#pragma once

#include <string_view>

namespace tovrax::profiles {

inline constexpr std::string_view kServiceName = "com.apple.mobile.MCInstall";

inline constexpr std::string_view kKeyRequestType = "RequestType";
inline constexpr std::string_view kRequestGetProfileList = "GetProfileList";
inline constexpr std::string_view kRequestInstallProfile = "InstallProfile";
inline constexpr std::string_view kRequestRemoveProfile = "RemoveProfile";
inline constexpr std::string_view kKeyPayload = "Payload";
inline constexpr std::string_view kKeyProfileIdentifier = "ProfileIdentifier";

inline constexpr std::string_view kKeyStatus = "Status";
inline constexpr std::string_view kStatusAcknowledged = "Acknowledged";

// A refused request: a chain of errors, the device's own sentence for the user in each.
inline constexpr std::string_view kKeyErrorChain = "ErrorChain";
inline constexpr std::string_view kKeyLocalizedDescription = "LocalizedDescription";

// The list reply.
inline constexpr std::string_view kKeyOrderedIdentifiers = "OrderedIdentifiers";
inline constexpr std::string_view kKeyProfileManifest = "ProfileManifest";
inline constexpr std::string_view kKeyProfileMetadata = "ProfileMetadata";
inline constexpr std::string_view kManifestDescription = "Description";
inline constexpr std::string_view kManifestIsActive = "IsActive";
inline constexpr std::string_view kMetaPayloadDescription = "PayloadDescription";
inline constexpr std::string_view kMetaPayloadDisplayName = "PayloadDisplayName";
inline constexpr std::string_view kMetaPayloadUUID = "PayloadUUID";
inline constexpr std::string_view kMetaPayloadVersion = "PayloadVersion";
inline constexpr std::string_view kMetaPayloadRemovalDisallowed = "PayloadRemovalDisallowed";

}  // namespace tovrax::profiles
