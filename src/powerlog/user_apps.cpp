#include "powerlog/user_apps.h"

#include <cctype>
#include <chrono>

#include "base/context.h"
#include "base/text.h"
#include "powerlog/rows.h"
#include "services/installation_proxy_protocol.h"
#include "workbench/registry.h"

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

Result<std::vector<AppRecord>> listDeviceUserApps() {
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  auto device = TRY(workbench::currentDevice(ctx));
  auto proxy = TRY(newInstallProxyClient(ctx, device));
  auto apps = proxy->Browse(ctx, instproxy::kAppTypeUser, false);
  (void)proxy->Close();
  return apps;
}

std::function<Result<std::vector<AppRecord>>()>& userAppLister() {
  static std::function<Result<std::vector<AppRecord>>()> lister = listDeviceUserApps;
  return lister;
}

void resetUserAppLister() { userAppLister() = listDeviceUserApps; }

UserAppMap userAppMapOf(const std::vector<AppRecord>& apps) {
  UserAppMap map;
  for (const auto& a : apps) {
    std::string name = trimSpace(a.displayName);
    if (name.empty()) name = trimSpace(a.bundleName);
    if (name.empty()) name = trimSpace(a.executableName);
    std::string id = trimSpace(a.bundleIdentifier);
    if (!id.empty()) map[lowerAscii(id)] = name;
    std::string exe = lowerAscii(trimSpace(a.executableName));
    if (!exe.empty()) map.emplace(exe, name);
  }
  return map;
}

Result<UserAppMap> loadUserApps() { return userAppMapOf(TRY(userAppLister()())); }

Result<UserAppMap> cachedUserApps() {
  std::string udid;
  if (auto d = workbench::selectedDevice()) udid = d->UDID;
  if (auto cached = cachedUserAppsFor(udid)) return *cached;
  auto loaded = loadUserApps();  // without the lock: the device may take its time
  if (!loaded) {
    if (auto cached = cachedUserAppsFor(udid)) return *cached;
    return std::unexpected(loaded.error());
  }
  storeUserApps(udid, *loaded);
  return loaded;
}

}  // namespace tovrax::powerlog
