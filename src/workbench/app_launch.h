// Starting an app on the device: every running instance of it is ended first, then a fresh one is
// launched through process control. The app service's LaunchApp and the console both use it. The
// caller owns the developer-tools connection and the process-control channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "device/manager.h"
#include "dtx/device_info.h"
#include "dtx/devtools.h"
#include "dtx/process_control.h"
#include "services/installation_proxy.h"

namespace tovrax::workbench {

// The text without surrounding white space.
std::string_view trimSpace(std::string_view s);

// CFBundleExecutable, else the last element of the bundle path without one ".app".
std::string appExecutableName(const AppRecord& app);
// The path without the device's leading "/private" (both sides of a comparison pass through it).
std::string trimDevicePathPrefix(std::string_view path);
// The last element after trailing "/" are removed; "." for an empty text, "/" for only slashes.
std::string lastPathElement(std::string_view path);

// Whether a process runs this app: by name or executable without a path, else by bundle path.
bool processMatchesApp(const dtx::ProcessInfo& proc, const AppRecord& app, std::string_view exec);
// The major system version of the handle ("26.0" -> 26); none when absent or not a number.
std::optional<int> deviceMajorVersion(const DeviceHandle* handle);

struct LaunchWaits {
  Clock* clock = &systemClock();  // tests pass a fake clock
  Duration pause = std::chrono::milliseconds(150);
  int polls = 10;
};

// Ends the app's running instances (problems are only logged), then launches it with no arguments,
// an empty environment and the launch options; the new process id or the launch error.
Result<uint64_t> relaunchApp(const Context& ctx, const DeviceHandle& handle, dtx::DevToolsConnection& conn,
                             dtx::ProcessControl& pc, const std::string& bundleId, const LaunchWaits& waits = {});
void stopRunningApp(const Context& ctx, const DeviceHandle& handle, dtx::DevToolsConnection& conn,
                    dtx::ProcessControl& pc, const std::string& bundleId, const LaunchWaits& waits = {});
std::optional<AppRecord> lookupInstalledApp(const Context& ctx, const DeviceHandle& handle, const std::string& bundleId);
Result<std::vector<uint64_t>> findAppPids(const Context& ctx, dtx::DeviceInfoService& info, const AppRecord& app,
                                          std::string_view exec);

}  // namespace tovrax::workbench
