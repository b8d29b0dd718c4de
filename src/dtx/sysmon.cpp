#include "dtx/sysmon.h"

#include "base/log.h"
#include "dtx/device_info.h"
#include "dtx/dtx_protocol.h"
#include "dtx/fanout.h"

namespace tovrax::dtx {

namespace p = protocol;

namespace {

std::vector<std::string> textsOf(const DtxValues& list) {
  std::vector<std::string> out;
  for (const auto& v : list)
    if (const std::string* s = v.asString()) out.push_back(*s);
  return out;
}

template <size_t N>
std::vector<std::string> namesOf(const std::array<std::string_view, N>& a) {
  return std::vector<std::string>(a.begin(), a.end());
}

const DtxValue* lookup(const plist::ArchiveDict& d, std::string_view key) {
  auto it = d.find(std::string(key));
  return it == d.end() ? nullptr : &it->second;
}

double floatOr0(const plist::ArchiveDict& d, std::string_view key) {
  const DtxValue* v = lookup(d, key);
  if (!v) return 0;
  return toFloat64(*v).value_or(0);
}

}  // namespace

SystemMonitor::~SystemMonitor() {
  std::lock_guard lock(hooksMu_);
  hooks_.clear();
}

Result<SystemMonitorPtr> startSystemMonitor(const Context& ctx, DevToolsConnection& devTools, int64_t updateInterval) {
  (void)ctx;
  auto info = TRY_CTX("system monitor: device info", openDeviceInfoService(devTools));
  DtxValues sys = TRY_CTX("system monitor: system attributes", info->SysmonSystemAttributes());
  DtxValues proc = TRY_CTX("system monitor: process attributes", info->SysmonProcessAttributes());

  auto mon = std::make_shared<SystemMonitor>();
  mon->devTools = &devTools;
  mon->systemAttributes = textsOf(sys);
  mon->processAttributes = textsOf(proc);
  auto dispatcher = std::make_shared<SystemMonitorDispatcher>(mon);
  // Samples under codes without a channel come here too; a later session replaces this one.
  devTools.Conn()->SetMessageDispatcher(dispatcher);
  mon->channel = TRY_CTX("system monitor: open channel", devTools.RequestChannel(p::kServiceSysmontap, dispatcher));

  plist::ArchiveDict config{
      {std::string(p::kCfgUpdateRate), DtxValue(updateInterval)},
      {std::string(p::kCfgBufferMode), DtxValue(int64_t{0})},
      {std::string(p::kCfgProcAttrs), DtxValue(proc)},
      {std::string(p::kCfgSysAttrs), DtxValue(sys)},
      {std::string(p::kCfgCpuUsage), DtxValue(true)},
      {std::string(p::kCfgPhysFootprint), DtxValue(true)},
      {std::string(p::kCfgSampleInterval), DtxValue(p::kCfgSampleIntervalValue)},
  };
  TRY_CTX("system monitor: configure", mon->channel->MethodCall(p::kSelSetConfig, {DtxValue(config)}));
  TRY_CTX("system monitor: start", mon->channel->MethodCallAsync(p::kSelStart));
  return mon;
}

Status SystemMonitor::Stop() { return channel->MethodCallAsync(p::kSelStop); }

std::shared_ptr<Chan<SystemSamplePtr>> SystemMonitor::ReceiveSystemSample(const Context& ctx) {
  return subscribe(ctx, kSystemMonitorQueue, subs_, &Subscribers::monitorLock, &Subscribers::sampleSubscribers,
                   hooksMu_, hooks_);
}

std::shared_ptr<Chan<CpuUsageRecord>> SystemMonitor::ReceiveCPUUsage(const Context& ctx) {
  return subscribe(ctx, kSystemMonitorQueue, subs_, &Subscribers::monitorLock, &Subscribers::cpuSubscribers, hooksMu_,
                   hooks_);
}

void SystemMonitor::publishSystemSample(SystemSamplePtr s) {
  std::lock_guard lock(subs_->monitorLock);
  publishNewest(subs_->sampleSubscribers, s);
}

void SystemMonitor::publishCpuUsage(const CpuUsageRecord& r) {
  std::lock_guard lock(subs_->monitorLock);
  publishNewest(subs_->cpuSubscribers, r);
}

void SystemMonitorDispatcher::Dispatch(DtxMessage m) {
  auto mon = monitor_.lock();
  if (!mon) return;
  if (!m.payload.empty())
    if (const DtxValues* list = m.payload[0].asList())
      if (auto s = parseSystemSample(*list, mon->systemAttributes, mon->processAttributes))
        mon->publishSystemSample(std::make_shared<const SystemSample>(std::move(*s)));
  auto rec = parseSampleRecord(m);
  if (!rec) return;
  log::debug("system monitor cpu usage", {{"total", std::to_string(rec->SystemCPUUsage.CPU_TotalLoad)}});
  mon->publishCpuUsage(*rec);
}

Result<CpuUsageRecord> parseSampleRecord(const DtxMessage& m) {
  if (m.payload.empty()) return fail("system monitor: sample without payload");
  const DtxValues* list = m.payload[0].asList();
  if (!list) return fail("system monitor: sample is not a list: " + archiveValueText(m.payload[0]));
  if (list->empty()) return fail("system monitor: empty sample list");
  const plist::ArchiveDict* d = (*list)[0].asDict();
  if (!d) return fail("system monitor: sample entry is not a dictionary: " + archiveValueText((*list)[0]));
  CpuUsageRecord r;
  r.CPUCount = TRY(requireUint64(*d, p::kSampleCpuCount));
  r.EnabledCPUs = TRY(requireUint64(*d, p::kSampleEnabledCpus));
  r.EndMachAbsTime = TRY(requireUint64(*d, p::kSampleEndTime));
  r.Type = TRY(requireUint64(*d, p::kSampleType));
  plist::ArchiveDict usage = TRY(requireDict(*d, p::kSampleCpuUsage));
  r.SystemCPUUsage.CPU_TotalLoad = TRY(requireFloat64(usage, p::kSampleTotalLoad));
  return r;
}

std::optional<SystemSample> parseSystemSample(const DtxValues& list, const std::vector<std::string>& systemNames,
                                              const std::vector<std::string>& processNames) {
  if (list.empty()) return std::nullopt;
  static const std::vector<std::string> defSys = namesOf(p::kDefaultSystemAttributeNames);
  static const std::vector<std::string> defProc = namesOf(p::kDefaultProcessAttributeNames);
  const auto& sysNames = systemNames.empty() ? defSys : systemNames;
  const auto& procNames = processNames.empty() ? defProc : processNames;

  const plist::ArchiveDict* procRec = nullptr;
  const plist::ArchiveDict* sysRec = nullptr;
  for (const auto& v : list) {
    const plist::ArchiveDict* d = v.asDict();
    if (!d) continue;
    uint64_t type = 0;
    if (const DtxValue* t = lookup(*d, p::kSampleType)) type = toUint64(*t).value_or(0);
    if (type == p::kSampleTypeProcesses) procRec = d;
    else if (type == p::kSampleTypeSystemA || type == p::kSampleTypeSystemB) sysRec = d;
  }

  SystemSample s;
  if (sysRec) {
    if (const DtxValue* cpu = lookup(*sysRec, p::kSampleCpuUsage); cpu && cpu->asDict()) {
      const auto& c = *cpu->asDict();
      s.SystemCPU.TotalLoad = floatOr0(c, p::kSampleTotalLoad);
      s.SystemCPU.UserLoad = floatOr0(c, p::kSampleUserLoad);
      s.SystemCPU.SystemLoad = floatOr0(c, p::kSampleSystemLoad);
      s.SystemCPU.NiceLoad = floatOr0(c, p::kSampleNiceLoad);
      if (const DtxValue* per = lookup(*sysRec, p::kSamplePerCpu); per && per->asList())
        s.SystemCPU.PerCPU = *per->asList();
    }
    if (const DtxValue* sv = lookup(*sysRec, p::kSampleSystem); sv && sv->asList()) {
      const auto& vals = *sv->asList();
      for (size_t i = 0; i < sysNames.size() && i < vals.size(); ++i) s.System[sysNames[i]] = dictNumber(vals[i]);
    }
  }
  if (procRec) {
    if (const DtxValue* table = lookup(*procRec, p::kSampleProcesses); table && table->asDict()) {
      for (const auto& [key, row] : *table->asDict()) {
        const DtxValues* cells = row.asList();
        if (!cells) continue;
        plist::ArchiveDict r;
        for (size_t j = 0; j < procNames.size() && j < cells->size(); ++j) r[procNames[j]] = (*cells)[j];
        s.Processes.push_back(std::move(r));
      }
    }
  }
  return s;
}

}  // namespace tovrax::dtx
