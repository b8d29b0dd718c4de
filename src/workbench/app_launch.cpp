#include "workbench/app_launch.h"

#include <cctype>
#include <charconv>

#include "base/log.h"
#include "dtx/dtx_protocol.h"
#include "workbench/app_protocol.h"
#include "workbench/registry.h"

namespace tovrax::workbench {

namespace {

constexpr std::string_view kBundleKey = "bundleId";

bool isNoName(std::string_view s) { return s.empty() || s == "." || s == "/"; }

// Fresh for every launch: start at once (not suspended) and let the device end an old instance.
plist::ArchiveDict launchOptions() {
  return {{std::string(dtx::protocol::kOptStartSuspended), dtx::DtxValue(uint64_t{0})},
          {std::string(dtx::protocol::kOptKillExisting), dtx::DtxValue(uint64_t{1})}};
}

// A tunnelled handle goes stale with its tunnel: take the registry's current one when it has one.
DeviceHandle freshHandle(const Context& ctx, const DeviceHandle& handle, std::string_view bundleId) {
  if (!handle.Tunnel) return handle;
  auto fresh = currentDevice(ctx);
  if (fresh) return *fresh;
  log::warn("app lookup: could not refresh the device", {{kBundleKey, bundleId}, {"error", fresh.error()}});
  return handle;
}

void waitForAppExit(const Context& ctx, dtx::DeviceInfoService& info, const AppRecord& app, std::string_view exec,
                    const LaunchWaits& waits) {
  for (int i = 0; i < waits.polls; ++i) {
    if (!waits.clock->sleep(ctx, waits.pause)) return;
    auto pids = findAppPids(ctx, info, app, exec);
    if (!pids) {
      log::warn("relaunch: process list failed while waiting", {{kBundleKey, app.bundleIdentifier}, {"error", pids.error()}});
      return;
    }
    if (pids->empty()) return;
  }
  log::warn("relaunch: old instance still running", {{kBundleKey, app.bundleIdentifier}, {"exec", exec}});
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  auto slash = path.rfind('/', end - 1);
  return std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1,
                                 slash == std::string_view::npos ? end : end - slash - 1));
}

std::string appExecutableName(const AppRecord& app) {
  if (!app.executableName.empty()) return app.executableName;
  std::string name = lastPathElement(app.bundlePath);
  if (name.size() > 4 && name.ends_with(".app")) name.resize(name.size() - 4);
  return name;
}

std::string trimDevicePathPrefix(std::string_view path) {
  if (path.starts_with(apps::kDevicePathPrefix) && path.size() > apps::kDevicePathPrefix.size() &&
      path[apps::kDevicePathPrefix.size()] == '/')
    path.remove_prefix(apps::kDevicePathPrefix.size());
  return std::string(path);
}

bool processMatchesApp(const dtx::ProcessInfo& proc, const AppRecord& app, std::string_view exec) {
  if (proc.RealAppName.find('/') == std::string::npos)
    return proc.Name == exec || lastPathElement(proc.RealAppName) == exec;
  if (app.bundlePath.empty()) return false;
  std::string p = trimDevicePathPrefix(proc.RealAppName), a = trimDevicePathPrefix(app.bundlePath);
  return p == a || p.starts_with(a + "/");
}

std::optional<int> deviceMajorVersion(const DeviceHandle* handle) {
  if (!handle) return std::nullopt;
  std::string_view v = trimSpace(handle->Properties.ProductVersion);
  if (v.empty()) return std::nullopt;
  v = v.substr(0, v.find('.'));
  int major = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return major;
}

std::optional<AppRecord> lookupInstalledApp(const Context& ctx, const DeviceHandle& handle, const std::string& bundleId) {
  DeviceHandle h = freshHandle(ctx, handle, bundleId);
  auto proxy = newInstallProxyClient(ctx, h);
  if (!proxy) {
    log::warn("app lookup: installation proxy unavailable", {{kBundleKey, bundleId}, {"error", proxy.error()}});
    return std::nullopt;
  }
  auto app = (*proxy)->Lookup(ctx, bundleId);
  (void)(*proxy)->Close();
  if (!app) {
    log::warn("app lookup failed", {{kBundleKey, bundleId}, {"error", app.error()}});
    return std::nullopt;
  }
  return *app;
}

Result<std::vector<uint64_t>> findAppPids(const Context& ctx, dtx::DeviceInfoService& info, const AppRecord& app,
                                          std::string_view exec) {
  if (ctx.done()) return fail(ctx.err().error());
  auto procs = TRY(info.ProcessList());
  std::vector<uint64_t> pids;
  for (const auto& p : procs)
    if (p.Pid != 0 && p.IsApplication && processMatchesApp(p, app, exec)) pids.push_back(p.Pid);
  return pids;
}

void stopRunningApp(const Context& ctx, const DeviceHandle& handle, dtx::DevToolsConnection& conn,
                    dtx::ProcessControl& pc, const std::string& bundleId, const LaunchWaits& waits) {
  auto app = lookupInstalledApp(ctx, handle, bundleId);
  if (!app) return;
  std::string exec = appExecutableName(*app);
  if (isNoName(exec)) return;
  auto info = dtx::openDeviceInfoService(conn);
  if (!info) {
    log::warn("relaunch: device information unavailable", {{kBundleKey, bundleId}, {"error", info.error()}});
    return;
  }
  auto pids = findAppPids(ctx, **info, *app, exec);
  if (!pids) {
    log::warn("relaunch: process list failed", {{kBundleKey, bundleId}, {"error", pids.error()}});
    return;
  }
  for (uint64_t pid : *pids) {
    if (auto st = pc.KillProcess(pid); !st)
      log::warn("relaunch: kill failed", {{kBundleKey, bundleId}, {"pid", pid}, {"error", st.error()}});
    else
      log::info("relaunch: ended old instance", {{kBundleKey, bundleId}, {"pid", pid}});
  }
  // Newer systems take a moment to let a killed app go; launching at once would find it still there.
  auto major = deviceMajorVersion(&handle);
  if (!pids->empty() && major && *major >= 26) waitForAppExit(ctx, **info, *app, exec, waits);
}

Result<uint64_t> relaunchApp(const Context& ctx, const DeviceHandle& handle, dtx::DevToolsConnection& conn,
                             dtx::ProcessControl& pc, const std::string& bundleId, const LaunchWaits& waits) {
  stopRunningApp(ctx, handle, conn, pc, bundleId, waits);
  return pc.LaunchAppWithArgs(bundleId, {}, {}, launchOptions());
}

}  // namespace tovrax::workbench
