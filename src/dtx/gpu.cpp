#include "dtx/gpu.h"

#include "dtx/device_info.h"
#include "dtx/dtx_protocol.h"
#include "dtx/fanout.h"

namespace tovrax::dtx {

namespace p = protocol;

Result<GpuMonitorPtr> openGpuMonitor(DevToolsConnection& devTools) {
  auto g = std::make_unique<GpuMonitor>();
  g->connection = &devTools;
  g->channel = TRY_CTX("open graphics monitor", devTools.RequestChannel(p::kServiceGraphics, g->dispatcher));
  // Samples under codes without a channel reach this monitor too.
  devTools.Conn()->SetMessageDispatcher(g->dispatcher);
  return g;
}

GpuMonitor::~GpuMonitor() {
  std::lock_guard lock(hooksMu_);
  hooks_.clear();
}

Status GpuMonitor::StartMonitoring() { return channel->MethodCallAsync(p::kSelGpuStartSampling, {DtxValue(0.0)}); }

Status GpuMonitor::StartMonitoringForPID(uint64_t pid) {
  return channel->MethodCallAsync(p::kSelGpuStartSamplingForPid, {DtxValue(0.0), DtxValue(pid)});
}

Status GpuMonitor::StopMonitoring() { return channel->MethodCallAsync(p::kSelGpuStopSampling); }

std::shared_ptr<Chan<GpuMonitorEvent>> gpuSampleChannel(const Context& ctx, GpuMonitor& m) {
  return subscribe(ctx, kGpuEventQueue, m.dispatcher, &GpuMonitorDispatcher::subscriberLock,
                   &GpuMonitorDispatcher::subscribers, m.hooksMu_, m.hooks_);
}

void GpuMonitorDispatcher::Dispatch(DtxMessage m) {
  if (m.payload.empty()) return;
  GpuMonitorEvent ev{std::make_shared<const DtxValues>(std::move(m.payload))};
  std::lock_guard lock(subscriberLock);
  publishNewest(subscribers, ev);
}

std::optional<GpuSample> parseGpuSample(const DtxValue& v) {
  const plist::ArchiveDict* d = v.asDict();
  if (!d) return std::nullopt;
  auto num = [&](std::string_view key) -> int64_t {
    auto it = d->find(std::string(key));
    return it == d->end() ? 0 : dictNumber(it->second);
  };
  GpuSample s;
  s.DeviceUtilization = num(p::kGpuDeviceUtilization);
  s.TilerUtilization = num(p::kGpuTilerUtilization);
  s.RendererUtilization = num(p::kGpuRendererUtilization);
  s.FPS = num(p::kGpuFps);
  return s;
}

}  // namespace tovrax::dtx
