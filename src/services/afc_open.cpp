// Opening the file service through a device handle.
#include "device/manager.h"
#include "services/afc.h"

namespace tovrax {

Result<std::unique_ptr<AfcClient>> newAfcClient(const Context& ctx, const DeviceHandle& device) {
  auto conn = device.Dial(ctx, afc::kServiceName);
  if (!conn) return fail(wrap("afc: start file service", std::move(conn).error()));
  return std::make_unique<AfcClient>(std::move(*conn));
}

}  // namespace tovrax
