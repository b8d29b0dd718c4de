// The device services every simulated device of the simulator offers.
#pragma once

#include <memory>

#include "fakes/device/fake_device.h"
#include "fakes/dtx/fake_dtx.h"
#include "fakes/images/sim_images.h"
#include "fakes/services/sim_services.h"

namespace tovrax::devicesim {

// The states the simulator reports on ("state UDID") and steers.
struct SimulatedServices {
  std::shared_ptr<fakes::SimServiceState> services;
  std::shared_ptr<fakes::FakeDtxDevice> devTools;
  std::shared_ptr<fakes::SimImageMounterState> images;
};

SimulatedServices registerServices(fakes::FakeDevice& device);

}  // namespace tovrax::devicesim
