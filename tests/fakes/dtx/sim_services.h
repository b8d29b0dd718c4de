// Sample answers of the developer-tool services on a simulated server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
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
// The system monitor's and the graphics sampler's streams: one sample per period.
inline constexpr std::chrono::milliseconds kSimSamplePeriod{1000};
// The system monitor's attribute names, in the order of a sample's values.
inline constexpr std::string_view kSimSystemAttributes[] = {
    "vmFreeCount", "physMemSize", "netBytesIn", "netBytesOut", "vmExtPageCount", "vmIntPageCount", "vmPurgeableCount",
    "vmWireCount", "vmCompressorPageCount", "vmActiveCount", "__vmSwapUsage", "diskBytesRead", "diskBytesWritten"};
inline constexpr std::string_view kSimProcessAttributes[] = {"pid", "name", "cpuUsage", "physFootprint",
                                                             "memResidentSize", "threadCount", "cpuTotalUser"};
inline constexpr int kSimCpuCount = 6;
inline constexpr int64_t kSimPhysMemPages = 262144;  // 4 GiB of 16 KiB pages
inline constexpr int64_t kSimSwapBytes = 268435456;  // 256 MiB of swap in use
// Trace codes of the core-profile stream: a frame event (class 0x31, subclass 0x80, code 0xC6) and
// another code of the same class.
inline constexpr uint32_t kSimFrameDebugId = 0x31800000u | (0xC6u << 2);
inline constexpr uint32_t kSimOtherDebugId = 0x31800000u | (0x42u << 2);

}  // namespace tovrax::fakes
