// App icons: PNG files in a content-addressed folder under the temporary data folder, one JSON
// index per device, filled from the selected device's home-screen service, other devices' caches
// and App Store artwork; and the asset-server middleware that serves those files to the page.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/record.h"
#include "services/installation_proxy.h"

namespace tovrax::workbench {

// The page's URL of an icon: this prefix and the file name (a path on the page's own origin).
inline constexpr std::string_view kIconUrlPrefix = "/_appicon/";
inline constexpr std::string_view kIconUpdateEvent = "appIconUpdate";
// Asked once per device to learn the generic icon it gives apps without one of their own.
inline constexpr std::string_view kPlaceholderProbeId = "com.tovrax.no-such-app";

struct IconIndexEntry {
  std::string file, version;
  int64_t time = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("f", &IconIndexEntry::file), rec::field("v", &IconIndexEntry::version),
                      rec::field("ts", &IconIndexEntry::time)};
  }
};

struct IconUpdateEvent {
  std::map<std::string, std::string> icons;
  std::vector<std::string> done;
  bool hot = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("icons", &IconUpdateEvent::icons),
                      rec::field("done", &IconUpdateEvent::done, {.omitEmpty = true}),
                      rec::field("hot", &IconUpdateEvent::hot, {.omitEmpty = true})};
  }
};

struct AppIconsResult {
  std::map<std::string, std::string> icons;
  std::optional<std::vector<std::string>> pending;
  static constexpr auto fields() {
    return std::tuple{rec::field("icons", &AppIconsResult::icons), rec::field("pending", &AppIconsResult::pending)};
  }
};

// Names the cache may use for a device and files the middleware may serve.
bool isValidCacheName(std::string_view name);
std::string iconCacheDir();
std::string iconFileName(ByteView png);
std::string iconFilePath(const std::string& name);
std::string iconUrl(const std::string& name);
// Writes the icon once (temporary name, then rename); the file name, or empty.
std::string storeIconPng(ByteView png);
std::string versionSignature(const AppRecord& app);

void rememberAppVersions(const std::string& udid, const std::vector<AppRecord>& apps);
AppIconsResult getAppIcons(const std::vector<std::string>& ids, bool force);
void refreshAppIcons(const std::string& udid);
std::string dataUrlToIconUrl(std::string_view dataUrl);

// The middleware's answer for a URL path (decoded), or none to pass it on.
struct IconResponse {
  int status = 200;
  std::string contentType;
  std::string cacheControl;
  std::string body;
};
std::optional<IconResponse> iconFileResponse(const std::string& path);

// Tests: forget the loaded indexes and version records.
void resetIconCacheForTest();

}  // namespace tovrax::workbench
