#include "powerlog/user_apps.h"

namespace tovrax::powerlog {

UserAppCache& userAppCache() {
  static UserAppCache cache;
  return cache;
}

std::optional<UserAppMap> cachedUserAppsFor(const std::string& udid) {
  auto& c = userAppCache();
  std::lock_guard l(c.mu);
  if (c.apps && c.udid == udid) return c.apps;
  return std::nullopt;
}

void storeUserApps(const std::string& udid, UserAppMap apps) {
  auto& c = userAppCache();
  std::lock_guard l(c.mu);
  c.udid = udid;
  c.apps = std::move(apps);
}

void resetUserAppCache() {
  auto& c = userAppCache();
  std::lock_guard l(c.mu);
  c.udid.clear();
  c.apps.reset();
}

}  // namespace tovrax::powerlog
