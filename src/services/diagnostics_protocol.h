// Words of the device's diagnostics relay: service name, request words, keys and status texts.
#pragma once

#include <string_view>

namespace tovrax::diagnostics {

inline constexpr std::string_view kServiceName = "com.apple.mobile.diagnostics_relay";

inline constexpr std::string_view kKeyRequest = "Request";
inline constexpr std::string_view kKeyStatus = "Status";
inline constexpr std::string_view kStatusSuccess = "Success";

// Actions and their option flags.
inline constexpr std::string_view kActionRestart = "Restart";
inline constexpr std::string_view kActionShutdown = "Shutdown";
inline constexpr std::string_view kActionSleep = "Sleep";
inline constexpr std::string_view kFlagWaitForDisconnect = "WaitForDisconnect";
inline constexpr std::string_view kFlagDisplayPass = "DisplayPass";
inline constexpr std::string_view kFlagDisplayFail = "DisplayFail";

// Queries.
inline constexpr std::string_view kRequestIORegistry = "IORegistry";
inline constexpr std::string_view kKeyEntryClass = "EntryClass";
inline constexpr std::string_view kKeyEntryName = "EntryName";
inline constexpr std::string_view kRequestMobileGestalt = "MobileGestalt";
inline constexpr std::string_view kKeyMobileGestaltKeys = "MobileGestaltKeys";

// Reply layout: {"Status": ..., "Diagnostics": {...}}; the gestalt answer one level deeper.
inline constexpr std::string_view kKeyDiagnostics = "Diagnostics";
inline constexpr std::string_view kKeyMobileGestalt = "MobileGestalt";
inline constexpr std::string_view kGestaltDeprecated = "MobileGestaltDeprecated";

// Registry names callers ask for.
inline constexpr std::string_view kClassBattery = "IOPMPowerSource";
inline constexpr std::string_view kEntryNameAll = "*";

}  // namespace tovrax::diagnostics
