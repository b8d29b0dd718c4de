// The monitor's listeners over the selected device's developer-tool services: system and
// processes, GPU, network, energy, the core-profile frame statistics and screenshots. Each start
// opens its own developer-tools connection; the sampling loop runs on a worker of its own (the
// energy loop on its caller), ticks once a second, and ends when its kind's generation moves on.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "monitor/listener_logic.h"
#include "monitor/monitor_service.h"

namespace tovrax::monitor {

std::optional<ResultEnvelope> runSystemListener(MonitorService& svc, bool record, uint64_t generation);
std::optional<ResultEnvelope> runGpuListener(MonitorService& svc, uint64_t generation, const std::vector<int64_t>& pids);
std::optional<ResultEnvelope> runNetworkListener(MonitorService& svc, uint64_t generation);
// Runs the loop in place: answers when the listener ends.
std::optional<ResultEnvelope> runEnergyListener(MonitorService& svc, uint64_t generation,
                                                const std::vector<int64_t>& pids);
std::optional<ResultEnvelope> runCoreProfileListener(MonitorService& svc, uint64_t generation);
ResultEnvelope runScreenshotListener(MonitorService& svc, const std::string& sessionDir, int64_t intervalMs,
                                     uint64_t generation);

// The runners of StartListeners, kinds 0-4, over the selected device.
std::array<ListenerRunner, 5> deviceListenerRunners();

// Writes one screenshot into the folder under the shot's milliseconds (".png", else "-1.png",
// "-2.png" ... when taken), created exclusively; a half-written file is removed.
Result<std::string> saveScreenshotPNG(const std::string& folder, HostTime shot, ByteView png);

// What the periodic screenshot loop needs of the world; tests give their own.
struct ScreenshotLoopIo {
  std::function<Result<Bytes>()> capture;
  std::function<TimePoint()> now;              // the cadence's clock
  std::function<bool(Duration)> wait;          // false: stopped while waiting
  std::function<HostTime()> hostNow;           // the time of a shot
};
// The loop: shots start at most once per interval; a capture, folder or save failure ends it with
// an error line and a listener-failure event to the page.
void runScreenshotLoop(MonitorService& svc, const std::string& sessionDir, std::chrono::milliseconds interval,
                       uint64_t generation, const ScreenshotLoopIo& io);

}  // namespace tovrax::monitor
