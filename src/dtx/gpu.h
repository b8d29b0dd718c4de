// The device's graphics statistics: start and stop periodic samples, fan the streamed messages out
// to readers through queues that keep the newest events, and read one sample dictionary.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "dtx/connection.h"
#include "dtx/devtools.h"

namespace tovrax::dtx {

struct GpuMonitorEvent {
  std::shared_ptr<const DtxValues> Payload;
};

struct GpuSample {
  int64_t DeviceUtilization = 0;
  int64_t TilerUtilization = 0;
  int64_t RendererUtilization = 0;
  int64_t FPS = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("DeviceUtilization", &GpuSample::DeviceUtilization),
                      rec::field("TilerUtilization", &GpuSample::TilerUtilization),
                      rec::field("RendererUtilization", &GpuSample::RendererUtilization),
                      rec::field("FPS", &GpuSample::FPS)};
  }
};

inline constexpr size_t kGpuEventQueue = 16;

class GpuMonitorDispatcher : public DtxDispatcher {
 public:
  void Dispatch(DtxMessage m) override;

  std::mutex subscriberLock;
  std::vector<std::shared_ptr<Chan<GpuMonitorEvent>>> subscribers;
};

class GpuMonitor {
 public:
  ~GpuMonitor();
  Status StartMonitoring();
  Status StartMonitoringForPID(uint64_t pid);
  Status StopMonitoring();

  DtxChannelPtr channel;
  DevToolsConnection* connection = nullptr;
  std::shared_ptr<GpuMonitorDispatcher> dispatcher = std::make_shared<GpuMonitorDispatcher>();

 private:
  friend std::shared_ptr<Chan<GpuMonitorEvent>> gpuSampleChannel(const Context& ctx, GpuMonitor& m);
  std::mutex hooksMu_;
  std::vector<CancelHook> hooks_;
};
using GpuMonitorPtr = std::unique_ptr<GpuMonitor>;

// Fails when the device refuses the channel or does not answer the request in time.
Result<GpuMonitorPtr> openGpuMonitor(DevToolsConnection& devTools);
// A queue of the newest events, closed once ctx ends.
std::shared_ptr<Chan<GpuMonitorEvent>> gpuSampleChannel(const Context& ctx, GpuMonitor& m);
std::optional<GpuSample> parseGpuSample(const DtxValue& v);

}  // namespace tovrax::dtx
