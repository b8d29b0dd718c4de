// One simulated device behind a simulated daemon, with a device manager and the device's handle:
// the usual start of a service-client test.
//
//   auto rig = fakes::DeviceRig::start();
//   rig->device->addService("com.apple.mobile.diagnostics_relay", handler, {.tls = true});
//   auto client = newDiagnosticsRelayClient(ctx, rig->handle);
#pragma once

#include <memory>

#include "device/manager.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"

namespace tovrax::fakes {

struct DeviceRig {
  TempDir dir;
  std::unique_ptr<FakeUsbmuxd> daemon;
  std::shared_ptr<FakeDevice> device;
  std::unique_ptr<DeviceManager> manager;
  DeviceHandle handle;

  // Services may be added to `device` before or after start.
  static Result<std::unique_ptr<DeviceRig>> start(FakeDeviceInfo info = {}) {
    auto rig = std::make_unique<DeviceRig>();
    rig->daemon = TRY(FakeUsbmuxd::start(rig->dir / "usbmuxd"));
    rig->device = std::make_shared<FakeDevice>(std::move(info));
    rig->daemon->addDevice(rig->device);
    rig->manager = std::make_unique<DeviceManager>(rig->daemon->address());
    rig->handle = TRY(rig->manager->GetWithConnection(Context(), rig->device->udid(), ""));
    return rig;
  }
  ~DeviceRig() {
    if (daemon) daemon->stop();
    if (device) device->stop();
  }
};

}  // namespace tovrax::fakes
