// Client of the device's home-screen service: an app's icon as PNG data, one request per icon.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "services/springboard_protocol.h"

namespace tovrax {

struct DeviceHandle;

// No lock: one task uses a client.
class SpringboardClient {
 public:
  explicit SpringboardClient(StreamPtr stream) : stream_(std::move(stream)) {}
  Status Close() { return stream_->close(); }
  // The icon bytes as the device sends them (not checked to be a PNG image).
  Result<Bytes> GetIconPNGData(std::string_view bundleId);

 private:
  StreamPtr stream_;
};

Result<std::unique_ptr<SpringboardClient>> newSpringboardClient(const Context& ctx, const DeviceHandle* device);
Result<std::unique_ptr<SpringboardClient>> newSpringboardClient(const Context& ctx, const DeviceHandle& device);

}  // namespace tovrax
