// Words of the image signing service (TSS): the request entries, the reply fields and the address.
#pragma once

#include <string_view>

namespace tovrax::personalize {

inline constexpr std::string_view kSigningUrl = "https://gs.apple.com/TSS/controller?action=2";
inline constexpr std::string_view kEnvSigningUrl = "TOVRAX_TSS_URL";
inline constexpr std::string_view kHeader = "Content-Type: text/xml; charset=\"utf-8\"";

// Request entries.
inline constexpr std::string_view kApImg4Ticket = "@ApImg4Ticket";      // flag 1
inline constexpr std::string_view kBbTicket = "@BBTicket";              // flag 2
inline constexpr std::string_view kHostPlatformInfo = "@HostPlatformInfo";
inline constexpr std::string_view kHostPlatformMac = "mac";
inline constexpr std::string_view kVersionInfo = "@VersionInfo";
inline constexpr std::string_view kVersionInfoValue = "libauthinstall-973.40.2";
inline constexpr std::string_view kApBoardId = "ApBoardID";
inline constexpr std::string_view kApChipId = "ApChipID";
inline constexpr std::string_view kApEcid = "ApECID";
inline constexpr std::string_view kApNonce = "ApNonce";
inline constexpr std::string_view kApProductionMode = "ApProductionMode";  // flag 3
inline constexpr std::string_view kApSecurityDomain = "ApSecurityDomain";
inline constexpr std::string_view kApSecurityMode = "ApSecurityMode";      // flag 4
inline constexpr std::string_view kLoadableTrustCache = "LoadableTrustCache";
inline constexpr std::string_view kPersonalizedDmg = "PersonalizedDMG";
inline constexpr std::string_view kSepNonce = "SepNonce";
inline constexpr std::string_view kUidMode = "UID_MODE";                   // flag 5
inline constexpr std::string_view kDigest = "Digest";
inline constexpr std::string_view kEpro = "EPRO";
inline constexpr std::string_view kEsec = "ESEC";
inline constexpr std::string_view kTrusted = "Trusted";
inline constexpr std::string_view kName = "Name";
inline constexpr std::string_view kImageName = "DeveloperDiskImage";

// Reply fields.
inline constexpr std::string_view kStatusField = "STATUS=";
inline constexpr std::string_view kMessageField = "MESSAGE=";
inline constexpr std::string_view kTicketField = "REQUEST_STRING=";
inline constexpr std::string_view kTicketKey = "ApImg4Ticket";

// Failure texts (lower case) worth another attempt.
inline constexpr std::string_view kRetryPhrases[] = {
    "connection reset", "broken pipe",       "connection refused",          "timed out",
    "handshake",        "empty reply from server", "failure when receiving data"};

}  // namespace tovrax::personalize
