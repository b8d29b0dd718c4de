#include "dtx/energy.h"

#include "dtx/dtx_protocol.h"

namespace tovrax::dtx {

namespace p = protocol;

namespace {
DtxValue pidList(const std::vector<uint64_t>& pids) {
  DtxValues l;
  l.reserve(pids.size());
  for (uint64_t pid : pids) l.emplace_back(pid);
  return DtxValue(std::move(l));
}
}  // namespace

Result<EnergyMonitorPtr> openEnergyMonitor(DevToolsConnection& devTools) {
  auto e = std::make_unique<EnergyMonitor>();
  e->connection = &devTools;
  e->channel = TRY_CTX("open energy monitor",
                       devTools.RequestChannel(p::kServiceEnergy, std::make_shared<DtxNullDispatcher>(16)));
  return e;
}

Status EnergyMonitor::StartSampling(const std::vector<uint64_t>& pids) {
  return channel->MethodCallAsync(p::kSelEnergyStart, {pidList(pids)});
}

Status EnergyMonitor::StopSampling(const std::vector<uint64_t>& pids) {
  return channel->MethodCallAsync(p::kSelEnergyStop, {pidList(pids)});
}

Result<plist::ArchiveDict> EnergyMonitor::Sample(const std::vector<uint64_t>& pids) {
  auto reply = TRY_CTX("energy sample", channel->MethodCall(p::kSelEnergySample, {DtxValue(plist::ArchiveDict{}), pidList(pids)}));
  if (reply.payload.empty()) return fail("energy sample: the device sent no figures");
  if (const plist::ArchiveDict* d = reply.payload[0].asDict()) return *d;
  return fail("energy sample: unexpected reply " + archiveValueText(reply.payload[0]));
}

}  // namespace tovrax::dtx
