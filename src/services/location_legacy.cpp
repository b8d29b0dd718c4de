#include "services/location_legacy.h"

#include <cmath>
#include "base/text.h"
#include "device/manager.h"

namespace tovrax {

std::string formatLegacyCoordinate(double degrees) {
  // Not-a-number or infinite coordinates are no position; send 0 rather than "nan".
  if (!std::isfinite(degrees)) degrees = 0;
  return formatFixed(degrees, 6);
}

Bytes encodeLegacyLocation(double latitude, double longitude) {
  std::string lat = formatLegacyCoordinate(latitude), lon = formatLegacyCoordinate(longitude);
  ByteWriter w(12 + lat.size() + lon.size());
  w.be32(locationlegacy::kCommandSetPosition);
  w.be32(static_cast<uint32_t>(lat.size()));
  w.bytes(asBytes(lat));
  w.be32(static_cast<uint32_t>(lon.size()));
  w.bytes(asBytes(lon));
  return w.take();
}

Status LegacyLocationSimulator::Set(double latitude, double longitude) {
  Bytes msg = encodeLegacyLocation(latitude, longitude);
  if (auto st = stream_->write(msg); !st) return fail(wrap("legacy location: send position", std::move(st).error()));
  return ok();
}

Result<std::unique_ptr<LegacyLocationSimulator>> newLegacyLocationSimulator(const Context& ctx,
                                                                            const DeviceHandle* device) {
  if (!device) return fail("legacy location: no device given");
  auto conn = device->Dial(ctx, locationlegacy::kServiceName);
  if (!conn) return fail(wrap("legacy location: start service", std::move(conn).error()));
  return std::make_unique<LegacyLocationSimulator>(std::move(*conn));
}

Result<std::unique_ptr<LegacyLocationSimulator>> newLegacyLocationSimulator(const Context& ctx,
                                                                            const DeviceHandle& device) {
  return newLegacyLocationSimulator(ctx, &device);
}

}  // namespace tovrax
