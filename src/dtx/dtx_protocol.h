// The fixed words of the developer-tools message protocol (DTX): magic, message types, the
// compressed-payload block tags, the selectors of the connection's own conversation and the
// identifiers under which the device offers its developer-tools server.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovrax::dtx::protocol {

// ---- framing ----
// The first four bytes of every message: 79 5B 3D 1F (the little-endian word 0x1F3D5B79).
inline constexpr uint32_t kMagicLE = 0x1F3D5B79;
inline constexpr uint32_t kMagicBE = 0x795B3D1F;
inline constexpr uint32_t kHeaderLength = 32;
inline constexpr uint32_t kPayloadHeaderLength = 16;
inline constexpr uint32_t kAuxiliaryHeaderLength = 16;
inline constexpr uint32_t kAuxiliaryMarker = 0x1F0;

// ---- message types ----
inline constexpr uint32_t kTypeAck = 0;
inline constexpr uint32_t kTypeObject = 1;
inline constexpr uint32_t kTypeMethodInvocation = 2;
inline constexpr uint32_t kTypeResponse = 3;
inline constexpr uint32_t kTypeError = 4;
inline constexpr uint32_t kTypeCompressed = 0x707;

inline constexpr std::string_view kTypeNameAck = "Ack";
inline constexpr std::string_view kTypeNameObject = "Object";
inline constexpr std::string_view kTypeNameMethodInvocation = "MethodInvocation";
inline constexpr std::string_view kTypeNameResponse = "ResponseWithReturnValueInPayload";
inline constexpr std::string_view kTypeNameError = "Error";
inline constexpr std::string_view kTypeNameCompressed = "LZ4Compressed";

// ---- auxiliary entry types ----
inline constexpr uint32_t kAuxText = 1;
inline constexpr uint32_t kAuxBytes = 2;
inline constexpr uint32_t kAuxInt32 = 3;
inline constexpr uint32_t kAuxInt64 = 6;
inline constexpr uint32_t kAuxEmpty = 10;

// ---- compressed payload blocks ----
inline constexpr std::string_view kBlockPrefix = "bv4";
inline constexpr std::string_view kBlockLz4 = "bv41";
inline constexpr std::string_view kBlockStored = "bv4-";
inline constexpr std::string_view kBlockEnd = "bv4$";

// ---- the connection's own conversation ----
inline constexpr std::string_view kSelNotifyCapabilities = "_notifyOfPublishedCapabilities:";
inline constexpr std::string_view kSelRequestChannel = "_requestChannelWithCode:identifier:";
// The device asks the host to open a channel with the same selector.
inline constexpr std::string_view kSelDeviceRequestChannel = "_requestChannelWithCode:identifier:";
inline constexpr std::string_view kSelChannelCanceled = "_channelCanceled:";
// Part of the device's error text when it does not take a message sent on a channel it refused.
inline constexpr std::string_view kChannelRejectionMarker = "Unable to invoke";
inline constexpr std::string_view kCapBlockCompression = "com.apple.private.DTXBlockCompression";
inline constexpr uint64_t kCapBlockCompressionValue = 2;
inline constexpr std::string_view kCapConnection = "com.apple.private.DTXConnection";
inline constexpr uint64_t kCapConnectionValue = 1;

// ---- developer-tools server, tried in this order ----
inline constexpr std::string_view kServiceHub = "com.apple.instruments.dtservicehub";
inline constexpr std::string_view kServiceSecureProxy = "com.apple.instruments.remoteserver.DVTSecureSocketProxy";
inline constexpr std::string_view kServiceRemoteServer = "com.apple.instruments.remoteserver";
inline constexpr std::array<std::string_view, 3> kDevToolsServiceIdentifiers = {kServiceHub, kServiceSecureProxy,
                                                                               kServiceRemoteServer};

// ---- process control ----
inline constexpr std::string_view kServiceProcessControl = "com.apple.instruments.server.services.processcontrol";
inline constexpr std::string_view kSelLaunchProcess =
    "launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:";
// The device path argument; the bundle identifier names the app, so the path is only a placeholder.
inline constexpr std::string_view kLaunchDevicePath = "/private/";
// Unbuffered output, so that forwarded process output arrives line by line.
inline constexpr std::string_view kEnvUnbufferedIO = "NSUnbufferedIO";
inline constexpr std::string_view kOptStartSuspended = "StartSuspendedKey";
inline constexpr std::string_view kOptKillExisting = "KillExisting";
inline constexpr std::string_view kSelKillPid = "killPid:";
inline constexpr std::string_view kSelStartObservingPid = "startObservingPid:";
inline constexpr std::string_view kSelOutputReceived = "outputReceived:fromProcess:atTime:";

// ---- screenshots ----
inline constexpr std::string_view kServiceScreenshot = "com.apple.instruments.server.services.screenshot";
inline constexpr std::string_view kSelTakeScreenshot = "takeScreenshot";

// ---- device information ----
inline constexpr std::string_view kServiceDeviceInfo = "com.apple.instruments.server.services.deviceinfo";
inline constexpr std::string_view kSelRunningProcesses = "runningProcesses";
inline constexpr std::string_view kSelHardwareInformation = "hardwareInformation";
inline constexpr std::string_view kSelNetworkInformation = "networkInformation";
inline constexpr std::string_view kSelSysmonSystemAttributes = "sysmonSystemAttributes";
inline constexpr std::string_view kSelSysmonProcessAttributes = "sysmonProcessAttributes";
inline constexpr std::string_view kSelDirectoryListing = "directoryListingForPath:";
inline constexpr std::string_view kProcIsApplication = "isApplication";
inline constexpr std::string_view kProcName = "name";
inline constexpr std::string_view kProcPid = "pid";
inline constexpr std::string_view kProcRealAppName = "realAppName";
inline constexpr std::string_view kProcStartDate = "startDate";

// ---- location simulation ----
inline constexpr std::string_view kServiceLocationSimulation = "com.apple.instruments.server.services.LocationSimulation";
inline constexpr std::string_view kSelSimulateLocation = "simulateLocationWithLatitude:longitude:";
inline constexpr std::string_view kSelStopLocationSimulation = "stopLocationSimulation";

// ---- system monitor ----
inline constexpr std::string_view kServiceSysmontap = "com.apple.instruments.server.services.sysmontap";
inline constexpr std::string_view kSelSetConfig = "setConfig:";
inline constexpr std::string_view kSelStart = "start";
inline constexpr std::string_view kSelStop = "stop";
inline constexpr std::string_view kCfgUpdateRate = "ur";
inline constexpr std::string_view kCfgBufferMode = "bm";
inline constexpr std::string_view kCfgProcAttrs = "procAttrs";
inline constexpr std::string_view kCfgSysAttrs = "sysAttrs";
inline constexpr std::string_view kCfgCpuUsage = "cpuUsage";
inline constexpr std::string_view kCfgPhysFootprint = "physFootprint";
inline constexpr std::string_view kCfgSampleInterval = "sampleInterval";
inline constexpr int64_t kCfgSampleIntervalValue = 500000000;
inline constexpr std::string_view kSampleCpuCount = "CPUCount";
inline constexpr std::string_view kSampleEnabledCpus = "EnabledCPUs";
inline constexpr std::string_view kSampleEndTime = "EndMachAbsTime";
inline constexpr std::string_view kSampleType = "Type";
inline constexpr std::string_view kSampleCpuUsage = "SystemCPUUsage";
inline constexpr std::string_view kSampleTotalLoad = "CPU_TotalLoad";
inline constexpr std::string_view kSampleUserLoad = "CPU_UserLoad";
inline constexpr std::string_view kSampleSystemLoad = "CPU_SystemLoad";
inline constexpr std::string_view kSampleNiceLoad = "CPU_NiceLoad";
inline constexpr std::string_view kSamplePerCpu = "PerCPUUsage";
inline constexpr std::string_view kSampleSystem = "System";
inline constexpr std::string_view kSampleProcesses = "Processes";
inline constexpr uint64_t kSampleTypeProcesses = 5;
inline constexpr uint64_t kSampleTypeSystemA = 41;
inline constexpr uint64_t kSampleTypeSystemB = 43;
// The attribute names used when the device lists none.
inline constexpr std::array<std::string_view, 37> kDefaultSystemAttributeNames = {
    "vmExtPageCount", "vmFreeCount", "vmPurgeableCount", "vmSpeculativeCount", "vmWireCount", "vmActiveCount",
    "vmInactiveCount", "vmCompressorPageCount", "vmIntPageCount", "vmUsedCount", "vmPageIns", "vmPageOuts",
    "vmFaults", "vmCowFaults", "vmZeroFillCount", "vmReactivations", "vmPurges", "vmLookups", "vmSwapIns",
    "vmSwapOuts", "vmCompressions", "vmSize", "vmDecompressions", "physMemSize", "netPacketsIn", "netBytesIn",
    "netPacketsOut", "diskReadOps", "diskWriteOps", "vmHits", "diskBytesRead", "diskBytesWritten",
    "threadCount", "__vmSwapUsage", "sysFreeCount", "sysCPUCount", "enabledCPUCount",
};
inline constexpr std::array<std::string_view, 74> kDefaultProcessAttributeNames = {
    "msgRecv", "pjobc", "memVirtualSize", "threadCount", "cpuUsage", "wqState", "ppid", "memResidentSize",
    "physFootprint", "diskBytesRead", "diskBytesWritten", "nice", "nfiles", "ctxSwitch", "intWakeups",
    "powerScore", "pgid", "sysCallsUnix", "sysCallsMach", "tpgid", "cowFaults", "pageins", "startAbsTime",
    "ruid", "svgid", "memCompressed", "memPurgeable", "memRShrd", "memRPrvt", "memShared", "memRegions",
    "rgid", "memPrivate", "wiredSize", "vmPageIns", "name", "cpuTotalUser", "cpuTotalSystem",
    "platIdleWakeups", "coalitionID", "memAnon", "responsiblePID", "pid", "appSleep", "policy", "comm",
    "jetsamPriority", "__sudden_term", "__restricted", "__suspended", "__isTranslated", "__iosApp", "faults",
    "uid", "__procState", "cpuUser", "__arch", "cpuSystem", "threadsRunning", "gid", "procAge", "tdev",
    "portCount", "machPortCount", "wqNThreads", "msgSent", "wqRunThreads", "wqBlockedThreads",
    "avgPowerScore", "lastRunTime", "energyImpact", "timerWakeups", "procFlags", "svuid",
};

// ---- graphics statistics ----
inline constexpr std::string_view kServiceGraphics = "com.apple.instruments.server.services.graphics.opengl";
inline constexpr std::string_view kSelGpuStartSampling = "startSamplingAtTimeInterval:";
inline constexpr std::string_view kSelGpuStartSamplingForPid = "startSamplingAtTimeInterval:processIdentifier:";
inline constexpr std::string_view kSelGpuStopSampling = "stopSampling";
inline constexpr std::string_view kGpuDeviceUtilization = "Device Utilization %";
inline constexpr std::string_view kGpuTilerUtilization = "Tiler Utilization %";
inline constexpr std::string_view kGpuRendererUtilization = "Renderer Utilization %";
inline constexpr std::string_view kGpuFps = "CoreAnimationFramesPerSecond";

// ---- energy sampling ----
inline constexpr std::string_view kServiceEnergy = "com.apple.xcode.debug-gauge-data-providers.Energy";
inline constexpr std::string_view kSelEnergyStart = "startSamplingForPIDs:";
inline constexpr std::string_view kSelEnergyStop = "stopSamplingForPIDs:";
inline constexpr std::string_view kSelEnergySample = "sampleAttributes:forPIDs:";

// ---- core profile (kernel trace) ----
inline constexpr std::string_view kServiceCoreProfile = "com.apple.instruments.server.services.coreprofilesessiontap";
inline constexpr std::string_view kSelCoreProfileConfig = "setConfig:";
inline constexpr std::string_view kSelCoreProfileClear = "clear";
inline constexpr std::array<uint64_t, 3> kCoreProfileDefaultCodes = {0x25990000, 0x31B00000, 0x31800108};

// ---- network activity ----
inline constexpr std::string_view kServiceNetworking = "com.apple.instruments.server.services.networking";
inline constexpr std::string_view kSelNetworkStart = "startMonitoring";
inline constexpr std::string_view kSelNetworkStop = "stopMonitoring";
// Each streamed event is a list of its kind and its arguments.
inline constexpr uint64_t kNetworkEventInterface = 0;
inline constexpr uint64_t kNetworkEventConnection = 1;
inline constexpr uint64_t kNetworkEventUpdate = 2;
// Connection end points are BSD socket addresses: length, family, big-endian port, address.
inline constexpr uint8_t kSockaddrFamilyInet = 2;
inline constexpr uint8_t kSockaddrFamilyInet6 = 30;
// Tunnel and host-link interfaces, whose traffic is not the device's own.
inline constexpr std::array<std::string_view, 2> kNetworkUncountedInterfacePrefixes = {"utun", "anpi"};

}  // namespace tovrax::dtx::protocol
