// Words of the device's installation proxy: service name, commands, option and reply keys.
#pragma once

#include <array>
#include <string_view>

namespace tovrax::instproxy {

inline constexpr std::string_view kServiceName = "com.apple.mobile.installation_proxy";

// Request keys and command words.
inline constexpr std::string_view kKeyCommand = "Command";
inline constexpr std::string_view kKeyClientOptions = "ClientOptions";
inline constexpr std::string_view kKeyApplicationIdentifier = "ApplicationIdentifier";
inline constexpr std::string_view kCommandBrowse = "Browse";
inline constexpr std::string_view kCommandLookup = "Lookup";
inline constexpr std::string_view kCommandUninstall = "Uninstall";

// Client option keys.
inline constexpr std::string_view kOptReturnAttributes = "ReturnAttributes";
inline constexpr std::string_view kOptApplicationType = "ApplicationType";
inline constexpr std::string_view kOptShowLaunchProhibitedApps = "ShowLaunchProhibitedApps";
inline constexpr std::string_view kOptBundleIDs = "BundleIDs";

// Application types callers pass.
inline constexpr std::string_view kAppTypeUser = "User";
inline constexpr std::string_view kAppTypeSystem = "System";

// Reply keys and the completion status of every command.
inline constexpr std::string_view kKeyStatus = "Status";
inline constexpr std::string_view kKeyError = "Error";
inline constexpr std::string_view kKeyCurrentIndex = "CurrentIndex";
inline constexpr std::string_view kKeyCurrentAmount = "CurrentAmount";
inline constexpr std::string_view kKeyCurrentList = "CurrentList";
inline constexpr std::string_view kKeyLookupResult = "LookupResult";
inline constexpr std::string_view kStatusComplete = "Complete";

// The entitlement that lets a debugger attach.
inline constexpr std::string_view kEntitlementGetTaskAllow = "get-task-allow";

// Attributes of the app list; "Path" is the 13th.
inline constexpr std::array<std::string_view, 21> kBrowseAttributes = {
    "ApplicationDSID",
    "ApplicationType",
    "CFBundleDisplayName",
    "CFBundleExecutable",
    "CFBundleIdentifier",
    "CFBundleName",
    "CFBundleShortVersionString",
    "CFBundleVersion",
    "Container",
    "Entitlements",
    "EnvironmentVariables",
    "MinimumOSVersion",
    "Path",
    "ProfileValidated",
    "SBAppTags",
    "SignerIdentity",
    "UIDeviceFamily",
    "UIRequiredDeviceCapabilities",
    "UIFileSharingEnabled",
    "CFBundleSupportedPlatforms",
    "GroupContainers",
};

// Attributes of the disk-usage list.
inline constexpr std::array<std::string_view, 2> kDiskUsageAttributes = {"CFBundleIdentifier", "DynamicDiskUsage"};

}  // namespace tovrax::instproxy
