#include "workbench/app_service.h"

#include <functional>

#include "base/log.h"
#include "services/streaming_installer.h"
#include "workbench/icon_cache.h"
#include "workbench/process_apps.h"
#include "workbench/registry.h"
#include "workbench/service_open.h"

namespace tovrax::workbench {

namespace {

using app::ResultEnvelope;
using app::TranslateError;
using namespace std::chrono_literals;

ResultEnvelope failed(std::string_view what, const Error& e) {
  log::error(what, {{"error", e}});
  return TranslateError(e);
}

// Closes a developer-tools connection on every path out of a method.
struct CloseOnExit {
  Closer close;
  ~CloseOnExit() {
    if (close) close();
  }
};

using DevToolsBody = std::function<ResultEnvelope(DeviceHandle& handle, dtx::DevToolsConnection& conn)>;
using ProxyBody = std::function<ResultEnvelope(DeviceHandle& handle, InstallProxyClient& proxy)>;

// The selected device's developer tools for one call, closed on every way out of it.
ResultEnvelope withDevTools(const Context& ctx, std::string_view what, const DevToolsBody& body) {
  auto handle = currentDevice(ctx);
  if (!handle) return TranslateError(handle.error());
  auto dev = connectDeveloperServices(ctx, *handle);
  if (!dev) return failed(std::string(what) + ": no developer tools", dev.error());
  CloseOnExit close{dev->close};
  return body(*handle, *dev->conn);
}

// The selected device's installation proxy for one call.
ResultEnvelope withInstallProxy(const Context& ctx, std::string_view what, const ProxyBody& body) {
  auto handle = currentDevice(ctx);
  if (!handle) return TranslateError(handle.error());
  auto proxy = newInstallProxyClient(ctx, *handle);
  if (!proxy) return failed(std::string(what) + ": installation proxy unavailable", proxy.error());
  auto answer = body(*handle, **proxy);
  (void)(*proxy)->Close();
  return answer;
}

}  // namespace

std::optional<std::map<std::string, uint64_t>> UserAppSizeCache::get(const std::string& udid) const {
  std::lock_guard lock(mu_);
  if (!stored_ || udid_ != udid || clock_->now() - *stored_ > kFreshFor) return std::nullopt;
  return sizes_;
}

void UserAppSizeCache::put(const std::string& udid, std::map<std::string, uint64_t> sizes) {
  std::lock_guard lock(mu_);
  udid_ = udid;
  sizes_ = std::move(sizes);
  stored_ = clock_->now();
}

std::string appTypeFilter(const std::string& kind) {
  if (kind == "all") return "";
  if (kind == "system") return "System";
  return "User";
}

ResultEnvelope DeviceAppService::ListApp(const std::string& kind) {
  log::info("listing apps", {{"kind", kind}});
  Context ctx = Context::background().withTimeout(60s);
  CancelOnExit cancel{ctx};
  return withInstallProxy(ctx, "app list", [&](DeviceHandle& handle, InstallProxyClient& proxy) {
    auto apps = proxy.Browse(ctx, appTypeFilter(kind), false);
    if (!apps) return TranslateError(apps.error());
    rememberAppVersions(handle.UDID, *apps);
    return app::success(json::encode(*apps));
  });
}

ResultEnvelope DeviceAppService::GetUserAppSizes() {
  if (auto st = requireSelectedDevice(); !st) return TranslateError(st.error());
  Context ctx = Context::background().withTimeout(300s);
  CancelOnExit cancel{ctx};
  auto handle = currentDevice(ctx);
  if (!handle) return TranslateError(handle.error());
  if (auto cached = sizes.get(handle->UDID)) return app::success(json::encode(*cached));
  log::info("reading user app sizes");
  return withInstallProxy(ctx, "app sizes", [&](DeviceHandle& h, InstallProxyClient& proxy) {
    auto apps = proxy.BrowseDiskUsage(ctx, "User");
    if (!apps) return TranslateError(apps.error());
    std::map<std::string, uint64_t> bytes;
    for (const auto& a : *apps) {
      std::string id(trimSpace(a.bundleIdentifier));
      if (!id.empty()) bytes[id] = a.dynamicDiskUsage;
    }
    sizes.put(h.UDID, bytes);
    return app::success(json::encode(bytes));
  });
}

ResultEnvelope DeviceAppService::GetAppIcons(const std::vector<std::string>& ids, bool force) {
  return app::success(json::encode(getAppIcons(ids, force)));
}

ResultEnvelope DeviceAppService::InstallApp(const std::string& path) {
  if (auto st = requireSelectedDevice(); !st) return TranslateError(st.error());
  log::info("installing an app");
  Context ctx = Context::background();
  auto handle = currentDevice(ctx);
  if (!handle) return TranslateError(handle.error());
  auto installer = newStreamingZipInstaller(ctx, *handle);
  if (!installer) return failed("app install: installer unavailable", installer.error());
  auto st = (*installer)->Install(path);
  (void)(*installer)->Close();
  if (!st) return failed("app install failed", st.error());
  return app::success();
}

ResultEnvelope DeviceAppService::UninstallApp(const std::string& bundleId) {
  if (auto st = requireSelectedDevice(); !st) return TranslateError(st.error());
  log::info("uninstalling an app", {{"bundleId", bundleId}});
  Context ctx = Context::background().withTimeout(60s);
  CancelOnExit cancel{ctx};
  return withInstallProxy(ctx, "app uninstall", [&](DeviceHandle&, InstallProxyClient& proxy) {
    if (auto st = proxy.Uninstall(ctx, bundleId); !st) return TranslateError(st.error());
    return app::success();
  });
}

ResultEnvelope DeviceAppService::LaunchApp(const std::string& bundleId) {
  if (auto st = requireSelectedDevice(); !st) return TranslateError(st.error());
  log::info("launching an app", {{"bundleId", bundleId}});
  Context ctx = Context::background().withTimeout(60s);
  CancelOnExit cancel{ctx};
  return withDevTools(ctx, "app launch", [&](DeviceHandle& handle, dtx::DevToolsConnection& conn) {
    auto pc = dtx::openProcessControl(conn);
    if (!pc) return failed("app launch: no process control", pc.error());
    auto pid = relaunchApp(ctx, handle, conn, **pc, bundleId, waits);
    if (!pid) return failed("app launch failed", pid.error());
    auto info = dtx::openDeviceInfoService(conn);
    if (!info) return failed("app launch: no device information", info.error());
    auto procs = (*info)->ProcessList();
    if (!procs) return failed("app launch: process list failed", procs.error());
    for (const auto& p : *procs)
      if (p.Pid == *pid) return app::success(json::encode(p));
    log::warn("launched app not in the process list", {{"pid", *pid}});
    return app::success();
  });
}

ResultEnvelope DeviceAppService::KillApp(uint64_t pid) {
  if (auto st = requireSelectedDevice(); !st) return TranslateError(st.error());
  log::info("killing a process", {{"pid", pid}});
  Context ctx = Context::background().withTimeout(60s);
  CancelOnExit cancel{ctx};
  return withDevTools(ctx, "kill", [&](DeviceHandle&, dtx::DevToolsConnection& conn) {
    auto pc = dtx::openProcessControl(conn);
    if (!pc) return failed("kill: no process control", pc.error());
    if (auto st = (*pc)->KillProcess(pid); !st) return failed("kill failed", st.error());
    return app::success();
  });
}

ResultEnvelope DeviceAppService::ListProcessDetail(bool onlyApplications) {
  log::info("listing processes", {{"onlyApplications", onlyApplications}});
  Context ctx = Context::background().withTimeout(60s);
  CancelOnExit cancel{ctx};
  return withDevTools(ctx, "process list", [&](DeviceHandle& handle, dtx::DevToolsConnection& conn) {
    auto info = dtx::openDeviceInfoService(conn);
    if (!info) return failed("process list: no device information", info.error());
    auto procs = (*info)->ProcessList();
    if (!procs) return failed("process list failed", procs.error());
    if (onlyApplications) std::erase_if(*procs, [](const dtx::ProcessInfo& p) { return !p.IsApplication; });
    return app::success(mapProcessesToApps(ctx, &handle, *procs));
  });
}

}  // namespace tovrax::workbench
