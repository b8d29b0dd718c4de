// Client of the device's installation proxy: the installed apps with chosen attributes (paged
// replies until the completion status), one app by bundle identifier, and uninstalling an app.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/stream.h"
#include "plist/value.h"
#include "services/installation_proxy_protocol.h"

namespace tovrax {

struct DeviceHandle;

inline const Sentinel errAppNotFound{"app not found on the device"};

// One installed app, filled from the device's dictionary by its keys; `raw` is that dictionary.
// The page reads it by the JSON names (BundleID, BundleName, ..., Raw); the signing blobs stay out
// of the JSON, since Raw carries whatever the device sent.
struct AppRecord {
  plist::ValuePtr raw;
  std::string bundleIdentifier;
  std::string bundleName;
  std::string displayName;
  std::string executableName;
  std::string bundleVersion;
  std::string shortVersion;
  std::string applicationType;
  Bytes sinfData;
  Bytes metadata;
  std::string containerPath;
  std::string bundlePath;
  uint64_t dynamicDiskUsage = 0;
  std::string minimumSystemVersion;
  std::vector<int64_t> deviceFamilies;
  bool fileSharingEnabled = false;
  std::vector<std::string> supportedPlatforms;
  plist::ValuePtr entitlements;  // null when the device sent none
  std::string signerIdentity;

  // The display name, else the bundle name, else the bundle identifier.
  std::string DisplayName() const;
  // The short version, else the bundle version.
  std::string Version() const;
  // True when the entitlements hold get-task-allow as the boolean true.
  bool Debuggable() const;

  static constexpr auto fields() {
    return std::tuple{
        rec::field("raw", &AppRecord::raw, {.json = "Raw", .plist = "-"}),
        rec::field("CFBundleIdentifier", &AppRecord::bundleIdentifier, {.json = "BundleID"}),
        rec::field("CFBundleName", &AppRecord::bundleName, {.json = "BundleName"}),
        rec::field("CFBundleDisplayName", &AppRecord::displayName, {.json = "BundleDisplayName"}),
        rec::field("CFBundleExecutable", &AppRecord::executableName, {.json = "BundleExecutable"}),
        rec::field("CFBundleVersion", &AppRecord::bundleVersion, {.json = "BundleVersion"}),
        rec::field("CFBundleShortVersionString", &AppRecord::shortVersion, {.json = "ShortVersion"}),
        rec::field("ApplicationType", &AppRecord::applicationType),
        rec::field("ApplicationSINF", &AppRecord::sinfData, {.json = "-"}),
        rec::field("iTunesMetadata", &AppRecord::metadata, {.json = "-"}),
        rec::field("Container", &AppRecord::containerPath, {.json = "Container"}),
        rec::field("Path", &AppRecord::bundlePath),
        rec::field("DynamicDiskUsage", &AppRecord::dynamicDiskUsage),
        rec::field("MinimumOSVersion", &AppRecord::minimumSystemVersion),
        rec::field("UIDeviceFamily", &AppRecord::deviceFamilies),
        rec::field("UIFileSharingEnabled", &AppRecord::fileSharingEnabled),
        rec::field("CFBundleSupportedPlatforms", &AppRecord::supportedPlatforms),
        rec::field("Entitlements", &AppRecord::entitlements),
        rec::field("SignerIdentity", &AppRecord::signerIdentity),
    };
  }
};

// Reply records.
struct InstallProxyBrowsePage {
  std::string Status;
  uint64_t CurrentIndex = 0;
  uint64_t CurrentAmount = 0;
  std::vector<plist::ValuePtr> CurrentList;
  std::string Error;
  static constexpr auto fields() {
    return std::tuple{rec::field("Status", &InstallProxyBrowsePage::Status),
                      rec::field("CurrentIndex", &InstallProxyBrowsePage::CurrentIndex),
                      rec::field("CurrentAmount", &InstallProxyBrowsePage::CurrentAmount),
                      rec::field("CurrentList", &InstallProxyBrowsePage::CurrentList),
                      rec::field("Error", &InstallProxyBrowsePage::Error)};
  }
};
struct InstallProxyLookupReply {
  std::string Status;
  plist::ValuePtr LookupResult;
  std::string Error;
  static constexpr auto fields() {
    return std::tuple{rec::field("Status", &InstallProxyLookupReply::Status),
                      rec::field("LookupResult", &InstallProxyLookupReply::LookupResult),
                      rec::field("Error", &InstallProxyLookupReply::Error)};
  }
};
struct InstallProxyStatusReply {
  std::string Status;
  std::string Error;
  static constexpr auto fields() {
    return std::tuple{rec::field("Status", &InstallProxyStatusReply::Status),
                      rec::field("Error", &InstallProxyStatusReply::Error)};
  }
};

// A null dictionary gives an empty record; `raw` is the given dictionary itself.
Result<AppRecord> appRecordFromDict(const plist::ValuePtr& dict);
Result<std::vector<AppRecord>> appRecordsFromDicts(const std::vector<plist::ValuePtr>& dicts);

class InstallProxyClient {
 public:
  // Over an open stream of the service; the client owns it.
  explicit InstallProxyClient(StreamPtr stream);
  Status Close();

  // The apps of a type ("User", "System", or empty for all) with the list attributes.
  Result<std::vector<AppRecord>> Browse(const Context& ctx, std::string_view applicationType, bool fileSharingOnly);
  // The apps of a type with their bundle identifier and disk usage.
  Result<std::vector<AppRecord>> BrowseDiskUsage(const Context& ctx, std::string_view applicationType);
  // errAppNotFound when the device knows no such app.
  Result<AppRecord> Lookup(const Context& ctx, std::string_view bundleId);
  Status Uninstall(const Context& ctx, std::string_view bundleId);

  Result<std::vector<AppRecord>> installProxyBrowseLoop(const Context& ctx, std::string_view applicationType,
                                                        bool fileSharingOnly,
                                                        const std::vector<std::string_view>& attributes);

 private:
  StreamPtr stream_;
  std::mutex mu_;
};

// Opens the service through the handle (null: fails at once); the context bounds the opening.
Result<std::unique_ptr<InstallProxyClient>> newInstallProxyClient(const Context& ctx, const DeviceHandle* device);
Result<std::unique_ptr<InstallProxyClient>> newInstallProxyClient(const Context& ctx, const DeviceHandle& device);

}  // namespace tovrax
