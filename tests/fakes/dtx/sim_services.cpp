#include "fakes/dtx/fake_dtx.h"

#include "dtx/dtx_protocol.h"

namespace tovrax::fakes {

std::shared_ptr<FakeDtxDevice> addDevToolsServices(FakeDevice& device) {
  auto dtx = std::make_shared<FakeDtxDevice>();
  // The developer-tool services a workbench opens; their methods are filled in by their own fakes.
  for (const char* id : {"com.apple.instruments.server.services.deviceinfo",
                         "com.apple.instruments.server.services.processcontrol",
                         "com.apple.instruments.server.services.screenshot",
                         "com.apple.instruments.server.services.sysmontap",
                         "com.apple.instruments.server.services.networking",
                         "com.apple.instruments.server.services.graphics.opengl",
                         "com.apple.instruments.server.services.coreprofilesessiontap",
                         "com.apple.instruments.server.services.LocationSimulation"})
    dtx->addService(id);
  int major = 0;
  for (char c : device.info().productVersion) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
  }
  // The server lives as long as the device's handlers: each holds a reference.
  ServiceHandler h = [dtx](StreamPtr s) { dtx->serve(std::move(s)); };
  if (major >= 17) device.addService(std::string(dtx::protocol::kServiceHub), h);
  else device.addService(std::string(dtx::protocol::kServiceSecureProxy), h, {.tls = true});
  return dtx;
}

}  // namespace tovrax::fakes
