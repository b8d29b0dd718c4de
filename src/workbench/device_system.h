// DeviceSystemService (the page's `deviceSystem`): the device tools. Screenshot series into the
// device's screenshot folder, simulated locations (by coordinates or by address), developer mode
// and the developer disk images, restart, the Wi-Fi setting and the device name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "device/manager.h"
#include "services/image_mounter.h"
#include "services/image_store.h"
#include "workbench/geocode.h"

namespace tovrax::workbench {

inline constexpr std::string_view kEventScreenshot = "event_Message";

inline const Sentinel errScreenshotBusy{"screenshot_busy"};
inline const Sentinel errLocationInvalid{"location_invalid"};
inline const Sentinel errChipIdUnknown{"chip_id_unknown"};
inline const Sentinel errNotSemanticVersion{"the product version is not a semantic version"};

struct Coordinates {
  double latitude = 0, longitude = 0;
};
// Decimal texts, white space around them allowed; latitude in [-90, 90], longitude in [-180, 180].
Result<Coordinates> parseCoordinates(std::string_view latitude, std::string_view longitude);
// The major number of a semantic version ("16.7.2", "17.0", "15.8"); anything else fails.
Result<int> semanticMajor(std::string_view version);
bool isVersion17OrLater(const DeviceHandle* handle);
bool isRetryableMounterError(const Error& err);

// A screenshot's file name in the folder: local time with milliseconds, and a "-N" suffix when a
// file of that name is already there, so that a fast series overwrites nothing.
std::string screenshotFileName(const std::string& folder, std::chrono::system_clock::time_point when);

class DeviceSystemService {
 public:
  DeviceSystemService();

  // Screenshots.
  app::ResultEnvelope SaveScreenshot(int64_t count, int64_t delayMs);
  app::ResultEnvelope ScreenshotListenerClose();
  void SetScreenshotFlagClose(bool flag);
  bool GetScreenshotFlagClose();

  // Location.
  app::ResultEnvelope SetLocation(std::string latitude, std::string longitude);
  app::ResultEnvelope Adddress2GPS(std::string address);
  app::ResultEnvelope StopSimulation();

  // Developer mode and images.
  app::ResultEnvelope CheckDevMode();
  app::ResultEnvelope RevealDevMode();
  app::ResultEnvelope GetMountedImages();
  app::ResultEnvelope MountedImages();

  // Restart, Wi-Fi, name.
  app::ResultEnvelope Reboot();
  app::ResultEnvelope WirelessSetting(bool enable);
  app::ResultEnvelope WirelessGetting();
  app::ResultEnvelope SetDeviceName(std::string name);

  // The parts below are the service's seams; tests replace them.
  using MounterOp = std::function<Status(ImageMounterClient&, const DeviceHandle&)>;
  Status withImageMounter(const Context& ctx, const MounterOp& op);
  Result<std::unique_ptr<ImageMounterClient>> openImageMounter(const Context& ctx, DeviceHandle& handle);

  std::function<void(std::string_view event, const Json& value)> emit;
  // Waits out a pause between mounter attempts; false when the context ended first.
  std::function<bool(const Context&, Duration)> mounterSleep;
  std::function<Result<std::unique_ptr<ImageMounterClient>>(const Context&, DeviceHandle&)> mounterOpener;
  std::function<GeocoderConfig()> geocoder;
  ImageStoreOptions imageStore;
  std::function<std::chrono::system_clock::time_point()> now;

 private:
  app::ResultEnvelope startLocationSimulation(const Context& ctx, DeviceHandle& handle, const Coordinates& c);
  Result<uint64_t> readChipId(const Context& ctx, const DeviceHandle& handle);

  struct StopSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
    void raise() {
      std::lock_guard l(mu);
      raised = true;
      cv.notify_all();
    }
  };

  std::mutex runMu_;
  std::mutex flagMu_;
  bool stop_ = false;
  std::shared_ptr<StopSignal> signal_;
};

}  // namespace tovrax::workbench
