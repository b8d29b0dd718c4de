// The device services every simulated device of the simulator offers.
#pragma once

#include "fakes/device/fake_device.h"

namespace tovrax::devicesim {

void registerServices(fakes::FakeDevice& device);

}  // namespace tovrax::devicesim
