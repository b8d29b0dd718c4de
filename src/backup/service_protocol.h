// Words the backup service uses beyond the device-link exchange: the keep-alive service a device
// expects to be answered during a backup, the manifest domains of a backup record and where they
// live on the device, and the file names the service adds to a record folder.
#pragma once

#include <array>
#include <string_view>

namespace tovrax::backup::svc {

// The keep-alive service: the device sends {"Command": "Marco"} and waits for "Polo".
inline constexpr std::string_view kKeepAliveService = "com.apple.mobile.heartbeat";
inline constexpr std::string_view kKeyCommand = "Command";
inline constexpr std::string_view kMarco = "Marco";
inline constexpr std::string_view kPolo = "Polo";

// Manifest domains of app data: the app itself, its shared group containers, its extensions.
inline constexpr std::string_view kAppDomainPrefix = "AppDomain-";
inline constexpr std::string_view kAppGroupDomainPrefix = "AppDomainGroup-";
inline constexpr std::string_view kAppPluginDomainPrefix = "AppDomainPlugin-";
// A trailing text some app domains carry after the app's id.
inline constexpr std::string_view kAppDomainTrailer = ".";
inline constexpr std::string_view kAppDomainLibrary = "Library";

// Fixed domains with a place in the extracted tree.
inline constexpr std::array<std::string_view, 3> kHomeDomains = {"HomeDomain", "MediaDomain", "CameraRollDomain"};
inline constexpr std::string_view kHomeFolder = "var/mobile";
inline constexpr std::string_view kLibraryDomain = "HealthDomain";
inline constexpr std::string_view kLibraryFolder = "var/mobile/Library";
inline constexpr std::string_view kSystemDomain = "KeychainDomain";
inline constexpr std::string_view kSystemFolderParent = "var";
inline constexpr std::string_view kSystemFolder = "Keychains";
inline constexpr std::string_view kAppsFolder = "Apps";

// The installation proxy's attribute that maps an app's group ids to their container paths.
inline constexpr std::string_view kGroupContainersAttribute = "GroupContainers";

// Files the service adds to a record folder.
inline constexpr std::string_view kRecordMetaFile = "tovrax_record.json";
inline constexpr std::string_view kAppListFile = "tovrax_apps.json";
inline constexpr std::string_view kCategoriesFile = "tovrax_categories.json";
// Suffixes of a record being made and of the staging copy of an unpack or restore.
inline constexpr std::string_view kWorkSuffix = ".inprogress";
inline constexpr std::string_view kStagingSuffix = ".staging";
// Local time, sorting as text in time order.
inline constexpr const char* kRecordNameLayout = "%Y-%m-%d_%H-%M-%S";

// Keys of the Manifest list's nested Lockdown dictionary read back from a record.
inline constexpr std::string_view kLockdownProductVersion = "ProductVersion";
inline constexpr std::string_view kLockdownProductType = "ProductType";

// The manifest database's table and columns.
inline constexpr std::string_view kQueryRecordDomains = "SELECT DISTINCT domain FROM Files";

}  // namespace tovrax::backup::svc
