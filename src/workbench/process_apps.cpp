#include "workbench/process_apps.h"

#include "base/log.h"
#include "workbench/app_launch.h"
#include "workbench/registry.h"

namespace tovrax::workbench {

namespace {

constexpr std::string_view kRealAppKey = "realAppName";

bool isNoName(std::string_view s) { return s.empty() || s == "." || s == "/"; }

}  // namespace

ExecutableIndex buildExecutableIndex(const std::vector<AppRecord>& apps) {
  ExecutableIndex index;
  for (const auto& app : apps) {
    std::string name = appExecutableName(app);
    if (isNoName(name)) continue;
    auto [it, added] = index.try_emplace(name, ExecutableIndexEntry{app, false});
    if (!added && it->second.app.bundleIdentifier != app.bundleIdentifier) it->second.ambiguous = true;
  }
  return index;
}

const AppRecord* matchAppByPath(const std::vector<AppRecord>& apps, std::string_view processPath) {
  if (processPath.find('/') == std::string_view::npos) return nullptr;
  std::string p = trimDevicePathPrefix(processPath);
  const AppRecord* best = nullptr;
  size_t bestLen = 0;
  for (const auto& app : apps) {
    if (app.bundlePath.empty()) continue;
    std::string a = trimDevicePathPrefix(app.bundlePath);
    std::string full = a + "/" + appExecutableName(app);
    bool match = p == a || p.starts_with(a + "/") || full.find(p) != std::string::npos;
    if (match && a.size() > bestLen) {
      best = &app;
      bestLen = a.size();
    }
  }
  return best;
}

const AppRecord* matchProcessToApp(const std::vector<AppRecord>& apps, const ExecutableIndex& index,
                                   const dtx::ProcessInfo& proc) {
  if (proc.RealAppName.find('/') != std::string::npos) return matchAppByPath(apps, proc.RealAppName);
  std::string candidates[2] = {proc.RealAppName.empty() ? std::string(".") : proc.RealAppName, proc.Name};
  for (const auto& c : candidates) {
    if (isNoName(c)) continue;
    auto it = index.find(c);
    if (it == index.end()) continue;
    if (it->second.ambiguous) {
      log::warn("process matches several apps", {{"pid", proc.Pid}, {"exec", c}, {kRealAppKey, proc.RealAppName}});
      return nullptr;
    }
    return &it->second.app;
  }
  return nullptr;
}

std::vector<ProcessAppInfo> joinProcessesWithApps(const std::vector<AppRecord>& apps,
                                                  const std::vector<dtx::ProcessInfo>& procs) {
  auto index = buildExecutableIndex(apps);
  std::vector<ProcessAppInfo> out;
  out.reserve(procs.size());
  for (const auto& proc : procs) {
    ProcessAppInfo info;
    info.process = proc;
    std::string exec = lastPathElement(proc.RealAppName);
    info.CFBundleExecutable = (exec == "." || exec == "/") ? proc.Name : exec;
    if (const AppRecord* app = matchProcessToApp(apps, index, proc)) {
      info.CFBundleDisplayName = app->displayName;
      info.CFBundleName = app->bundleName;
      info.CFBundleIdentifier = app->bundleIdentifier;
      info.CFBundleShortVersionString = app->shortVersion;
      info.Container = app->containerPath;
      info.ApplicationType = app->applicationType;
    } else if (proc.IsApplication) {
      log::warn("no installed app for a running application",
                {{"pid", proc.Pid}, {"name", proc.Name}, {kRealAppKey, proc.RealAppName}});
    }
    out.push_back(std::move(info));
  }
  return out;
}

Json mapProcessesToApps(const Context& ctx, const DeviceHandle* handle, const std::vector<dtx::ProcessInfo>& procs) {
  std::optional<DeviceHandle> h;
  if (handle) h = *handle;
  if (h && h->Tunnel) {
    // The tunnel of the given handle may have been replaced since it was taken.
    if (auto fresh = currentDevice(ctx)) h = *fresh;
    else log::warn("process join: could not refresh the device", {{"error", fresh.error()}});
  }
  auto proxy = newInstallProxyClient(ctx, h ? &*h : nullptr);
  if (!proxy) {
    log::error("process join: installation proxy unavailable", {{"error", proxy.error()}});
    return json::encode(procs);
  }
  auto apps = (*proxy)->Browse(ctx, "", false);
  (void)(*proxy)->Close();
  if (!apps) {
    log::error("process join: app list failed", {{"error", apps.error()}});
    return json::encode(procs);
  }
  log::info("joining processes with apps", {{"processes", procs.size()}, {"apps", apps->size()}});
  return json::encode(joinProcessesWithApps(*apps, procs));
}

}  // namespace tovrax::workbench
