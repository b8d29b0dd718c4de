// A sampling session of the device's system monitor: system-wide CPU loads and counters, one row
// per process, and small CPU usage records, each fanned out to subscribers through queues that keep
// the newest records (the connection's reader never waits on a subscriber).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "dtx/connection.h"
#include "dtx/devtools.h"

namespace tovrax::dtx {

struct CpuUsage {
  double TotalLoad = 0;
  double UserLoad = 0;
  double SystemLoad = 0;
  double NiceLoad = 0;
  DtxValues PerCPU;
};

struct SystemSample {
  CpuUsage SystemCPU;
  std::map<std::string, int64_t> System;
  std::vector<plist::ArchiveDict> Processes;
};
using SystemSamplePtr = std::shared_ptr<const SystemSample>;

struct SystemCpuUsage {
  double CPU_TotalLoad = 0;
  static constexpr auto fields() { return std::tuple{rec::field("CPU_TotalLoad", &SystemCpuUsage::CPU_TotalLoad)}; }
};

struct CpuUsageRecord {
  uint64_t CPUCount = 0;
  uint64_t EnabledCPUs = 0;
  uint64_t EndMachAbsTime = 0;
  uint64_t Type = 0;
  SystemCpuUsage SystemCPUUsage;
  static constexpr auto fields() {
    return std::tuple{rec::field("CPUCount", &CpuUsageRecord::CPUCount),
                      rec::field("EnabledCPUs", &CpuUsageRecord::EnabledCPUs),
                      rec::field("EndMachAbsTime", &CpuUsageRecord::EndMachAbsTime),
                      rec::field("Type", &CpuUsageRecord::Type),
                      rec::field("SystemCPUUsage", &CpuUsageRecord::SystemCPUUsage)};
  }
};

inline constexpr size_t kSystemMonitorQueue = 16;

class SystemMonitor {
 public:
  ~SystemMonitor();
  Status Stop();
  // A queue of the newest samples, closed once ctx ends.
  std::shared_ptr<Chan<SystemSamplePtr>> ReceiveSystemSample(const Context& ctx);
  std::shared_ptr<Chan<CpuUsageRecord>> ReceiveCPUUsage(const Context& ctx);

  void publishSystemSample(SystemSamplePtr s);
  void publishCpuUsage(const CpuUsageRecord& r);

  DtxChannelPtr channel;
  DevToolsConnection* devTools = nullptr;
  std::vector<std::string> systemAttributes;
  std::vector<std::string> processAttributes;

  struct Subscribers {
    std::mutex monitorLock;
    std::vector<std::shared_ptr<Chan<CpuUsageRecord>>> cpuSubscribers;
    std::vector<std::shared_ptr<Chan<SystemSamplePtr>>> sampleSubscribers;
  };

 private:
  // Shared with the cancel hooks, which may outlive a dropped session.
  std::shared_ptr<Subscribers> subs_ = std::make_shared<Subscribers>();
  std::mutex hooksMu_;
  std::vector<CancelHook> hooks_;
};
using SystemMonitorPtr = std::shared_ptr<SystemMonitor>;

class SystemMonitorDispatcher : public DtxDispatcher {
 public:
  explicit SystemMonitorDispatcher(std::weak_ptr<SystemMonitor> m) : monitor_(std::move(m)) {}
  void Dispatch(DtxMessage m) override;

 private:
  std::weak_ptr<SystemMonitor> monitor_;
};

// Asks the device for its attribute names, configures and starts the sampler.
Result<SystemMonitorPtr> startSystemMonitor(const Context& ctx, DevToolsConnection& devTools, int64_t updateInterval);

std::optional<SystemSample> parseSystemSample(const DtxValues& list, const std::vector<std::string>& systemNames,
                                              const std::vector<std::string>& processNames);
Result<CpuUsageRecord> parseSampleRecord(const DtxMessage& m);

}  // namespace tovrax::dtx
