// Simulated GPS positions through the developer-tools server's location-simulation channel.
#pragma once

#include <memory>

#include "base/error.h"
#include "dtx/connection.h"
#include "dtx/devtools.h"

namespace tovrax::dtx {

class LocationSimulation {
 public:
  // Degrees, already in the device's coordinate system. The position holds until stopped.
  Result<DtxMessage> StartSimulateLocation(double latitude, double longitude);
  Result<DtxMessage> StopSimulateLocation();

  DtxChannelPtr channel;
  DevToolsConnection* connection = nullptr;
};
using LocationSimulationPtr = std::unique_ptr<LocationSimulation>;

// Fails when the device refuses the channel or does not answer the request in time.
Result<LocationSimulationPtr> openLocationSimulation(DevToolsConnection& devTools);

}  // namespace tovrax::dtx
