// Client of the device's AMFI service: reveals the developer-mode option in the device's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "plist/value.h"
#include "services/amfi_protocol.h"

namespace tovrax {

struct DeviceHandle;

class AmfiClient {
 public:
  explicit AmfiClient(StreamPtr stream) : stream_(std::move(stream)) {}
  Status Close() { return stream_->close(); }
  Status RevealDevMode();
  // Succeeds only when the reply holds "success" as true and no error text.
  Status amfiAction(int64_t code, std::string_view name);

 private:
  StreamPtr stream_;
};

// The success rule of an action reply.
Status checkAmfiReply(const plist::ValuePtr& reply, std::string_view name);

Result<std::unique_ptr<AmfiClient>> newAmfiClient(const Context& ctx, const DeviceHandle* device);
Result<std::unique_ptr<AmfiClient>> newAmfiClient(const Context& ctx, const DeviceHandle& device);

}  // namespace tovrax
