// The per-device cache of user-app names (lower-cased bundle id or executable -> display name):
// filled by the app-name queries, forgotten before every sync.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "services/installation_proxy.h"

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

// The user apps of the selected device from its installation proxy.
Result<std::vector<AppRecord>> listDeviceUserApps();
// What listDeviceUserApps is reached through; tests put a list in.
std::function<Result<std::vector<AppRecord>>()>& userAppLister();
void resetUserAppLister();
// Bundle id and executable (lower case) -> display name, else bundle name, else executable.
UserAppMap userAppMapOf(const std::vector<AppRecord>& apps);
Result<UserAppMap> loadUserApps();
// The selected device's map, from the cache or loaded (and then cached).
Result<UserAppMap> cachedUserApps();

}  // namespace tovrax::powerlog
