// Device words and fixed texts of the device tools: the lockdown values behind the Wi-Fi setting,
// the device name and the chip identifier, the device's texts that the image-mounter retries and
// the mount failure look for, and the app opened after a named profile is installed.
#pragma once

#include <string_view>

namespace tovrax::workbench::device_tools {

// Lockdown: whether the device may be reached over Wi-Fi for developer work.
inline constexpr std::string_view kWifiDomain = "com.apple.mobile.wireless_lockdown";
inline constexpr std::string_view kWifiKey = "EnableWifiDebugging";
// Lockdown: the device's user-visible name (basic domain).
inline constexpr std::string_view kDeviceNameKey = "DeviceName";
// Lockdown: the chip identifier a personalized image is signed for (basic domain).
inline constexpr std::string_view kChipIdKey = "UniqueChipID";
// Lockdown's error word for a value the device does not hold.
inline constexpr std::string_view kMissingValueMarker = "MissingValue";

// Diagnostics relay action.
inline constexpr std::string_view kRestartAction = "Restart";

// Lower-cased fragments of transport failures and busy answers worth another image-mounter attempt.
inline constexpr std::string_view kRetryableMounterTexts[] = {
    "aborted", "connection reset", "broken pipe", "eof", "i/o timeout", "wsasend", "wsarecv"};
// The image mounter's answer when the device is locked during a personalized mount.
inline constexpr std::string_view kMountLockedMarker = "DeviceLocked";
inline constexpr std::string_view kMountLockedMessageId = "ddi_device_locked";

// Raw error text of developer mode switched off (the page tests for it exactly).
inline constexpr std::string_view kDevModeOffText = "dev_mode";

// The device's Settings app, opened after a named profile is installed.
inline constexpr std::string_view kSettingsAppBundleId = "com.apple.Preferences";

}  // namespace tovrax::workbench::device_tools
