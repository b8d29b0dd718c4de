// The running processes joined with the installed apps they belong to. The app service's process
// list and the performance monitor both name processes through it.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "device/manager.h"
#include "dtx/device_info.h"
#include "services/installation_proxy.h"

namespace tovrax::workbench {

// A process with its app's names; the process's own fields come first, at the top level.
struct ProcessAppInfo {
  dtx::ProcessInfo process;
  std::string CFBundleDisplayName;
  std::string CFBundleName;
  std::string CFBundleIdentifier;
  std::string CFBundleShortVersionString;
  std::string Container;
  std::string CFBundleExecutable;
  std::string ApplicationType;

  static constexpr auto fields() {
    using P = ProcessAppInfo;
    return std::tuple{rec::field("process", &P::process, {.embed = true}),
                      rec::field("CFBundleDisplayName", &P::CFBundleDisplayName),
                      rec::field("CFBundleName", &P::CFBundleName),
                      rec::field("CFBundleIdentifier", &P::CFBundleIdentifier),
                      rec::field("CFBundleShortVersionString", &P::CFBundleShortVersionString),
                      rec::field("Container", &P::Container),
                      rec::field("CFBundleExecutable", &P::CFBundleExecutable),
                      rec::field("ApplicationType", &P::ApplicationType)};
  }
};

// Executable name -> the first app with it; ambiguous when a second app (another bundle id) has it.
struct ExecutableIndexEntry {
  AppRecord app;
  bool ambiguous = false;
};
using ExecutableIndex = std::map<std::string, ExecutableIndexEntry>;

ExecutableIndex buildExecutableIndex(const std::vector<AppRecord>& apps);
// The app a process belongs to, by its path when it reports one, else by executable or name.
const AppRecord* matchProcessToApp(const std::vector<AppRecord>& apps, const ExecutableIndex& index,
                                   const dtx::ProcessInfo& proc);
// Of the apps whose bundle holds the path, the one with the longest bundle path.
const AppRecord* matchAppByPath(const std::vector<AppRecord>& apps, std::string_view processPath);

// One joined entry per process, in process order.
std::vector<ProcessAppInfo> joinProcessesWithApps(const std::vector<AppRecord>& apps,
                                                  const std::vector<dtx::ProcessInfo>& procs);

// The joined list as JSON, or the bare process list when the installed apps cannot be listed (the
// page then shows processes without app names). Never fails. A null handle uses no device.
Json mapProcessesToApps(const Context& ctx, const DeviceHandle* handle, const std::vector<dtx::ProcessInfo>& procs);

}  // namespace tovrax::workbench
