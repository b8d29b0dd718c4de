// Client of the legacy location-simulation service (older system versions): sets a position.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "services/location_legacy_protocol.h"

namespace tovrax {

struct DeviceHandle;

class LegacyLocationSimulator {
 public:
  explicit LegacyLocationSimulator(StreamPtr stream) : stream_(std::move(stream)) {}
  Status Close() { return stream_->close(); }
  // One position message in one write; no reply.
  Status Set(double latitude, double longitude);

 private:
  StreamPtr stream_;
};

// Command 0, then each coordinate as a length-prefixed decimal text with six decimals.
Bytes encodeLegacyLocation(double latitude, double longitude);
// A coordinate as the service reads it: "37.500000", "-122.031200".
std::string formatLegacyCoordinate(double degrees);

Result<std::unique_ptr<LegacyLocationSimulator>> newLegacyLocationSimulator(const Context& ctx,
                                                                            const DeviceHandle* device);
Result<std::unique_ptr<LegacyLocationSimulator>> newLegacyLocationSimulator(const Context& ctx,
                                                                            const DeviceHandle& device);

}  // namespace tovrax
