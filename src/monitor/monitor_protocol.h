// Fixed texts of the monitor listeners: the device attribute names the memory, disk and energy
// figures are computed from, the members of the samples sent to the page and recorded, and the
// events. The page reads the sample members under these names.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovrax::monitor::protocol {

// ---- events to the page
inline constexpr std::string_view kSystemEvent = "System_event_Message";
inline constexpr std::string_view kGpuEvent = "Gpu_event_Message";
inline constexpr std::string_view kNetworkEvent = "Network_event_Message";
inline constexpr std::string_view kEnergyEvent = "Energy_event_Message";
inline constexpr std::string_view kCoreEvent = "CoreProFileSession_event_Message";
inline constexpr std::string_view kScreenshotEvent = "Screenshot_event_Message";

// ---- the time stamp of every sample (Unix seconds)
inline constexpr std::string_view kSampleTime = "timestamp";  // the system sample, network, GPU, energy
inline constexpr std::string_view kTimeStamp = "timeStamp";   // sub-records, frame statistics, energy

// ---- the system sample
inline constexpr std::string_view kCpuInfo = "sysCPUInfo";
inline constexpr std::string_view kMemInfo = "sysMemInfo";
inline constexpr std::string_view kDiskInfo = "sysDiskInfo";
inline constexpr std::string_view kProcesses = "processes";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kCpuType = "sys_cpu";
inline constexpr std::string_view kMemType = "sys_mem";
inline constexpr std::string_view kDiskType = "sys_disk";
inline constexpr std::string_view kTotalLoad = "totalLoad";
inline constexpr std::string_view kUserLoad = "userLoad";
inline constexpr std::string_view kSystemLoad = "systemLoad";
inline constexpr std::string_view kNiceLoad = "niceLoad";
inline constexpr std::string_view kPerCpu = "perCPU";
inline constexpr std::string_view kDataRead = "dataRead";
inline constexpr std::string_view kDataWritten = "dataWritten";
inline constexpr std::string_view kReadOps = "readOps";
inline constexpr std::string_view kWriteOps = "writeOps";

// The device's memory counters are page counts of 16 KiB pages.
inline constexpr int64_t kDevicePageSize = 16384;
// System-monitor attributes of the device, as its attribute list names them.
inline constexpr std::string_view kAttrFreePages = "vmFreeCount";
inline constexpr std::string_view kAttrFilePages = "vmExtPageCount";  // file-backed (cached files)
inline constexpr std::string_view kAttrPhysMem = "physMemSize";
inline constexpr std::string_view kAttrInternalPages = "vmIntPageCount";
inline constexpr std::string_view kAttrPurgeablePages = "vmPurgeableCount";
inline constexpr std::string_view kAttrWiredPages = "vmWireCount";
inline constexpr std::string_view kAttrCompressorPages = "vmCompressorPageCount";
inline constexpr std::string_view kAttrActivePages = "vmActiveCount";
inline constexpr std::string_view kAttrSwapUsage = "__vmSwapUsage";
inline constexpr std::string_view kAttrDiskRead = "diskBytesRead";
inline constexpr std::string_view kAttrDiskWritten = "diskBytesWritten";

// The memory amounts of sysMemInfo.
inline constexpr std::string_view kFreeMemory = "freeMemory";
inline constexpr std::string_view kCachedFiles = "cachedFiles";
inline constexpr std::string_view kPhysMemSize = "physMemSize";
inline constexpr std::string_view kAppMemory = "appMemory";  // internal pages less purgeable ones
inline constexpr std::string_view kWiredMemory = "wiredMemory";
inline constexpr std::string_view kCompressed = "compressed";
inline constexpr std::string_view kUsedMemory = "usedMemory";  // active and wired pages
inline constexpr std::string_view kSwapUsed = "swapUsed";

// ---- the process table of the system listener: fields copied from the app-mapped process list.
// "Name" is compared with a sampled row's "name"; "CFBundleIdentifier" decides ambiguity.
inline constexpr std::array<std::string_view, 6> kProcRowFields = {
    "Name", "RealAppName", "CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName", "CFBundleExecutable"};
inline constexpr size_t kProcRowNameField = 0;
inline constexpr size_t kProcRowIdentityField = 2;
inline constexpr std::string_view kRowPid = "pid";
inline constexpr std::string_view kRowName = "name";
inline constexpr std::string_view kMappedPid = "Pid";

// ---- GPU
inline constexpr std::string_view kGpuInfo = "gpuInfo";
inline constexpr std::string_view kFpsInfo = "fpsInfo";
inline constexpr std::string_view kGpuType = "gpu";
inline constexpr std::string_view kFpsType = "fps";
inline constexpr std::string_view kDeviceUtilization = "deviceUtilization";
inline constexpr std::string_view kRendererUtilization = "rendererUtilization";
inline constexpr std::string_view kTilerUtilization = "tilerUtilization";
inline constexpr std::string_view kFps = "fps";

// ---- network
inline constexpr std::string_view kNetworkType = "network";
inline constexpr std::string_view kRxBytes = "rxBytes";
inline constexpr std::string_view kTxBytes = "txBytes";
inline constexpr std::string_view kRxPackets = "rxPackets";
inline constexpr std::string_view kTxPackets = "txPackets";

// ---- energy. A reply key is the decimal pid or "uint64{" pid "}".
inline constexpr std::string_view kEnergyKeyPrefix = "uint64{";
inline constexpr std::string_view kEnergyKeySuffix = "}";
// Without the energy service, a process's energy is derived from its cumulative user CPU time
// (nanoseconds) as the share of one core it used since the previous sample, in percent.
inline constexpr std::string_view kAttrCpuTime = "cpuTotalUser";
inline constexpr std::string_view kEnergyCost = "energy.cost";
inline constexpr std::string_view kEnergyCpuCost = "energy.cpu.cost";

// ---- frame statistics of the core-profile session
inline constexpr std::string_view kFrameTime = "time";
inline constexpr std::string_view kFrameFps = "fps";
inline constexpr std::string_view kFrameJank = "jank";
inline constexpr std::string_view kFrameBigJank = "big_jank";
inline constexpr std::string_view kFrameStutter = "stutter";
// Kernel trace records: 64 bytes, time stamp at 0, debug id at 48.
inline constexpr size_t kTraceRecordSize = 64;
inline constexpr size_t kTraceDebugIdOffset = 48;
inline constexpr uint32_t kFrameClass = 0x31;
inline constexpr uint32_t kFrameSubclass = 0x80;
inline constexpr uint32_t kFrameCode = 0xC6;
// The session's filter: every event of the frame class and subclass.
inline constexpr uint64_t kFrameTraceFilter = (uint64_t(kFrameClass) << 24) | (uint64_t(kFrameSubclass) << 16);
// One device clock tick in nanoseconds.
inline constexpr double kTickNanos = 125.0 / 3.0;

// ---- screenshots
inline constexpr std::string_view kImagePath = "ImagePath";
inline constexpr std::string_view kShotTime = "TimeStamp";

// ---- GetSysmonProcessAttributes
inline constexpr std::string_view kSystemAttributes = "systemAttributes";
inline constexpr std::string_view kProcessAttributes = "processAttributes";

}  // namespace tovrax::monitor::protocol
