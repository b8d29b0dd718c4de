// Sample answers of the developer-tool services on a simulated server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fakes/dtx/fake_dtx.h"
#include "fakes/processes/sim_processes.h"

namespace tovrax::fakes {

// The positions a simulated server was asked to simulate, in order, and how often it was asked to
// stop.
struct SimLocationLog {
  std::mutex mu;
  std::vector<std::pair<double, double>> positions;  // latitude, longitude
  int stops = 0;
};
// The log of a server made by addSimulatedServices (created on first use).
std::shared_ptr<SimLocationLog> simLocationLog(const FakeDtxDevice* dtx, bool fresh = false);

// Registers every service the workbench opens, with handlers for the ones it speaks to. Process
// control and the process list share `procs` (a table of their own when null).
void addSimulatedServices(FakeDtxDevice& dtx, std::shared_ptr<SimProcessTable> procs = nullptr);

// The n-th streamed system-monitor sample (a payload list of a system and a process record).
DtxValue simulatedSysmonSample(uint64_t n);

// Parts of the samples, for tests that check what the client made of them.
inline constexpr uint64_t kSimFirstPid = SimProcessTable::kFirstLaunchPid;
inline constexpr const char* kSimOutputText = "simulated output line\n";
// Network activity: the interfaces announced, and how often traffic updates follow.
inline constexpr uint64_t kSimNetworkEn0 = 6;
inline constexpr uint64_t kSimNetworkCellular = 3;
inline constexpr uint64_t kSimNetworkTunnel = 17;
inline constexpr std::chrono::milliseconds kSimNetworkUpdatePeriod{200};

}  // namespace tovrax::fakes
