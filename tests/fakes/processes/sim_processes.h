// The processes of one simulated device, shared by process control (launch, kill), the
// device-information service (the process list) and the syslog relay (launched apps log lines
// carrying "[pid]"). A killed process leaves the list a moment later, as on a device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "fakes/device/fake_device.h"

namespace tovrax::fakes {

struct SimProc {
  uint64_t pid = 0;
  std::string name;
  bool isApplication = false;
  std::string realAppName;  // the executable path as the device reports it; empty for daemons
  std::string bundleId;     // apps started by bundle id
  std::optional<TimePoint> goneAt;
};

// What a bundle id launches: the executable's name and the bundle's path as the app list gives it.
struct SimLaunchTarget {
  std::string executable;
  std::string bundlePath;
};

class SimProcessTable {
 public:
  static constexpr uint64_t kFirstLaunchPid = 400;
  static constexpr std::chrono::milliseconds kExitDelay{300};

  SimProcessTable();

  // Known apps; without a resolver any non-empty bundle id launches under its last component.
  void setResolver(std::function<std::optional<SimLaunchTarget>(const std::string& bundleId)> r);
  // The new pid, or none for an app the device does not have.
  std::optional<uint64_t> launch(const std::string& bundleId);
  // An app already running when the device comes up, under a fixed pid.
  void seed(const std::string& bundleId, uint64_t pid);
  // False for an unknown pid. The process is listed until kExitDelay has passed.
  bool kill(uint64_t pid);
  std::vector<SimProc> list() const;
  // Running processes started by bundle id (the ones that write log lines of their own).
  std::vector<SimProc> apps() const;

 private:
  SimProc make(const std::string& bundleId, uint64_t pid, const SimLaunchTarget& t) const;
  mutable std::mutex mu_;
  std::vector<SimProc> procs_;
  uint64_t nextPid_ = kFirstLaunchPid;
  std::function<std::optional<SimLaunchTarget>(const std::string&)> resolver_;
};

// The table of one simulated device: every service of the device that asks gets the same one.
std::shared_ptr<SimProcessTable> processTableFor(const FakeDevice& device);

// The device reports an app's executable path without the "/private" the app list puts first.
std::string reportedAppPath(const std::string& bundlePath, const std::string& executable);

}  // namespace tovrax::fakes
