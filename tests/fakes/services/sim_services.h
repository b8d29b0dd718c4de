// Simulated device services behind the service clients, for tests and the device simulator: an app
// list with icons, diagnostics values (battery, gestalt, I/O registry), a syslog stream,
// notifications, a profile store, an installer that accepts a streamed app, AMFI, legacy location
// and the crash-report mover. Their state is shared, so an installed app shows up in the app list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/stream.h"
#include "fakes/device/fake_device.h"
#include "fakes/processes/sim_processes.h"
#include "fakes/services/install_stream.h"
#include "plist/value.h"

namespace tovrax::fakes {

struct SimApp {
  std::string bundleId, name, displayName, version, shortVersion;
  std::string type = "User";  // "User" or "System"
  uint64_t diskUsage = 0;
  bool fileSharing = false;
  bool debuggable = false;
  Bytes icon;  // PNG
  // Set for apps of a backed-up phone: their data and group containers, SINF and metadata.
  std::string container;
  std::map<std::string, std::string> groupContainers;
  Bytes sinf, metadata;
};

struct SimProfile {
  std::string identifier, displayName, description, uuid;
  uint64_t version = 1;
  bool removalDisallowed = false;
  Bytes payload;
};

class SimServiceState {
 public:
  mutable std::mutex mu;
  FakeDeviceInfo info;
  std::vector<SimApp> apps;
  std::vector<SimProfile> profiles;
  std::vector<std::string> posted;  // notification names, in order
  std::vector<std::pair<double, double>> locations;
  int devModeReveals = 0;
  std::vector<std::string> actions;  // diagnostics actions ("Restart", ...)
  // Runs after an action was answered (the simulator detaches a restarting device).
  std::function<void(const std::string& action)> onAction;
  std::vector<InstallStream> installs;
  std::vector<std::string> syslogLines;
  std::chrono::milliseconds syslogInterval{500};
  size_t browsePageSize = 2;
  // Icon requests of the springboard by bundle id, and a pause before each answer.
  std::map<std::string, int> iconRequests;
  std::chrono::milliseconds iconDelay{0};
  // Shared with the developer-tools services of the same device.
  std::shared_ptr<SimProcessTable> processes;

  static std::string appPath(const SimApp& a);
  // The app dictionary the installation proxy sends.
  plist::ValuePtr appDict(const SimApp& a) const;
};

// Sample apps (with icons), profiles and log lines for a device.
std::shared_ptr<SimServiceState> sampleServiceState(const FakeDeviceInfo& info);

// The pid of the user app that runs from the start.
inline constexpr uint64_t kSimSeededAppPid = SimProcessTable::kFirstLaunchPid - 20;

// The image the springboard gives for an app without an icon of its own.
Bytes genericIconPng();

// A small valid PNG image of one colour.
Bytes makePng(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);

ServiceHandler installProxyService(std::shared_ptr<SimServiceState> st);
ServiceHandler springboardService(std::shared_ptr<SimServiceState> st);
ServiceHandler diagnosticsService(std::shared_ptr<SimServiceState> st);
ServiceHandler syslogService(std::shared_ptr<SimServiceState> st);
ServiceHandler notificationService(std::shared_ptr<SimServiceState> st);
ServiceHandler streamingInstallService(std::shared_ptr<SimServiceState> st);
ServiceHandler profileService(std::shared_ptr<SimServiceState> st);
ServiceHandler amfiService(std::shared_ptr<SimServiceState> st);
ServiceHandler legacyLocationService(std::shared_ptr<SimServiceState> st);
// onMove runs on each trigger before the answer, as the device moves its files and then confirms.
ServiceHandler crashMoverService(std::function<void()> onMove = {});

// The lockdown values of a device's details (state, time, hardware, network, cellular, baseband)
// in the types a device answers them.
void addLockdownDetails(FakeDevice& device);

// Registers every service above (and the details' lockdown values) on the device (state: sampleServiceState of the device when null).
std::shared_ptr<SimServiceState> addDeviceServices(FakeDevice& device, std::shared_ptr<SimServiceState> st = nullptr);

}  // namespace tovrax::fakes
