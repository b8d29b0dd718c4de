// The device's energy sampling for a set of processes: start, stop, and one sample on request.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "dtx/connection.h"
#include "dtx/devtools.h"

namespace tovrax::dtx {

class EnergyMonitor {
 public:
  // Start and stop do not wait for the device; only send errors are reported.
  Status StartSampling(const std::vector<uint64_t>& pids);
  Status StopSampling(const std::vector<uint64_t>& pids);
  // The device's energy figures, keyed by process.
  Result<plist::ArchiveDict> Sample(const std::vector<uint64_t>& pids);

  DtxChannelPtr channel;
  DevToolsConnection* connection = nullptr;
};
using EnergyMonitorPtr = std::unique_ptr<EnergyMonitor>;

// Fails when the device refuses the channel or does not answer the request in time.
Result<EnergyMonitorPtr> openEnergyMonitor(DevToolsConnection& devTools);

}  // namespace tovrax::dtx
