// The per-device cache of user-app names (lower-cased bundle id or executable -> display name):
// filled by the app-name queries, forgotten before every sync.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tovrax::powerlog {

using UserAppMap = std::map<std::string, std::string>;

struct UserAppCache {
  std::mutex mu;
  std::string udid;
  std::optional<UserAppMap> apps;
};
UserAppCache& userAppCache();

// The cached map when it belongs to this device.
std::optional<UserAppMap> cachedUserAppsFor(const std::string& udid);
void storeUserApps(const std::string& udid, UserAppMap apps);
void resetUserAppCache();

}  // namespace tovrax::powerlog
