// The bound DeviceAppService: the installed apps with their sizes and icons, install, uninstall,
// launch and kill, and the running processes joined with their apps. It holds no device state:
// every method opens what it needs for its one call and closes it before it answers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/envelope.h"
#include "base/clock.h"
#include "workbench/app_launch.h"

namespace tovrax::workbench {

// The one device whose user-app sizes are remembered, and for how long they count.
class UserAppSizeCache {
 public:
  static constexpr std::chrono::seconds kFreshFor{60};
  explicit UserAppSizeCache(Clock& clock = systemClock()) : clock_(&clock) {}
  std::optional<std::map<std::string, uint64_t>> get(const std::string& udid) const;
  void put(const std::string& udid, std::map<std::string, uint64_t> sizes);

 private:
  Clock* clock_;
  mutable std::mutex mu_;
  std::string udid_;
  std::map<std::string, uint64_t> sizes_;
  std::optional<TimePoint> stored_;
};

class DeviceAppService {
 public:
  explicit DeviceAppService(Clock& clock = systemClock()) : sizes(clock) {}
  app::ResultEnvelope ListApp(const std::string& kind);
  app::ResultEnvelope GetUserAppSizes();
  app::ResultEnvelope GetAppIcons(const std::vector<std::string>& ids, bool force);
  app::ResultEnvelope InstallApp(const std::string& path);
  app::ResultEnvelope UninstallApp(const std::string& bundleId);
  app::ResultEnvelope LaunchApp(const std::string& bundleId);
  app::ResultEnvelope KillApp(uint64_t pid);
  app::ResultEnvelope ListProcessDetail(bool onlyApplications);

  // Tests put a fake clock into the size cache and the relaunch waits.
  UserAppSizeCache sizes;
  LaunchWaits waits;
};

// "all" lists every app, "system" the system apps, any other text the user apps.
std::string appTypeFilter(const std::string& kind);

}  // namespace tovrax::workbench
