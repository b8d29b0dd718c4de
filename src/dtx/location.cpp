#include "dtx/location.h"

#include "dtx/dtx_protocol.h"

namespace tovrax::dtx {

namespace p = protocol;

Result<LocationSimulationPtr> openLocationSimulation(DevToolsConnection& devTools) {
  auto s = std::make_unique<LocationSimulation>();
  s->connection = &devTools;
  // The device sends nothing of interest outside replies; the newest few are kept and never read.
  s->channel = TRY_CTX("open location simulation",
                       devTools.RequestChannel(p::kServiceLocationSimulation, std::make_shared<DtxNullDispatcher>(8)));
  return s;
}

Result<DtxMessage> LocationSimulation::StartSimulateLocation(double latitude, double longitude) {
  return channel->MethodCall(p::kSelSimulateLocation, {DtxValue(latitude), DtxValue(longitude)});
}

Result<DtxMessage> LocationSimulation::StopSimulateLocation() { return channel->MethodCall(p::kSelStopLocationSimulation); }

}  // namespace tovrax::dtx
