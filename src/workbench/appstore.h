// Names and artwork of apps from the public App Store lookup service, kept in a JSON cache file so
// that each bundle id is asked once; "not found" answers are remembered for 14 days, and the
// service is left alone for 5 minutes after it could not be reached.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/record.h"
#include "workbench/http.h"

namespace tovrax::workbench {

// The lookup endpoint: this environment variable, else the setting, else Apple's address.
inline constexpr const char* kAppStoreUrlEnv = "TOVRAX_APPSTORE_LOOKUP_URL";
inline constexpr std::string_view kAppStoreUrlSetting = "appstore_lookup_url";
inline constexpr std::string_view kAppStoreDefaultUrl = "https://itunes.apple.com/lookup";
inline constexpr std::string_view kAppStoreCacheFile = "appstore_cache.json";
inline constexpr int64_t kNotFoundTtlSeconds = 1209600;  // 14 days
inline constexpr size_t kMaxArtworkBytes = 2u << 20;      // 2 MiB

struct AppStoreCacheEntry {
  std::string name, icon, artUrl;
  bool notFound = false;
  int64_t ts = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("name", &AppStoreCacheEntry::name), rec::field("icon", &AppStoreCacheEntry::icon),
                      rec::field("artUrl", &AppStoreCacheEntry::artUrl),
                      rec::field("notFound", &AppStoreCacheEntry::notFound), rec::field("ts", &AppStoreCacheEntry::ts)};
  }
};

struct AppStoreMeta {
  std::string Name, Icon;
};
struct AppStoreHit {
  std::string Name, ArtworkURL;
};

void setAppStoreCountry(const std::string& country);
std::string appStoreCountry();
std::map<std::string, AppStoreMeta> lookupAppStoreMeta(const std::vector<std::string>& ids, bool wantIcons,
                                                       const std::string& country);

std::string cleanAppName(std::string_view title);
std::vector<std::string> normalizeCountries(const std::vector<std::string>& list);
// A data URL of the artwork, or empty. Only https addresses are fetched.
std::string downloadArtworkDataUrl(const std::string& address);

// Runs fn with the cache loaded, under the cache lock.
void withAppStoreCache(const std::function<void(std::map<std::string, AppStoreCacheEntry>&, bool& changed)>& fn);

bool appStoreInBackoff();
void startAppStoreBackoff();

// Tests: the HTTP client used, the clock, and a fresh state (no cache, no back-off).
void setAppStoreHttpClient(HttpClient client);
void setAppStoreClock(std::function<int64_t()> unixSeconds);
void resetAppStoreForTest(const std::string& cachePath);

}  // namespace tovrax::workbench
