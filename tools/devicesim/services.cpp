#include "tools/devicesim/services.h"

namespace tovrax::devicesim {

// One line per service: each function registers its handler on the device with
// device.addService(name, handler, options) (see fakes/device/fake_device.h).
void registerServices(fakes::FakeDevice& device) {
  (void)device;
}

}  // namespace tovrax::devicesim
