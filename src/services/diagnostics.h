// Client of the device's diagnostics relay: I/O registry entries by class or name, MobileGestalt
// facts, and actions such as a restart. One request and one reply per exchange; no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "plist/value.h"
#include "services/diagnostics_protocol.h"

namespace tovrax {

struct DeviceHandle;

// The device declines MobileGestalt queries (newer system versions).
inline const Sentinel errGestaltUnavailable{"diagnostics relay: MobileGestalt is not available on this device"};

class DiagnosticsRelayClient {
 public:
  explicit DiagnosticsRelayClient(StreamPtr stream) : stream_(std::move(stream)) {}
  Status Close() { return stream_->close(); }

  // Succeeds only on the status "Success".
  Status diagnosticsRelayAction(std::string_view action);
  Result<plist::ValuePtr> IORegEntryQuery(std::string_view entryClass);
  Result<plist::ValuePtr> IORegEntryQueryName(std::string_view entryName);
  Result<plist::ValuePtr> MobileGestalt(const std::vector<std::string>& keys);
  // The result dictionary of a query (an empty one when the reply has none).
  Result<plist::ValuePtr> diagnosticsRelayQuery(const plist::ValuePtr& request);

 private:
  Result<plist::ValuePtr> exchange(const plist::ValuePtr& request);
  StreamPtr stream_;
};

Result<std::unique_ptr<DiagnosticsRelayClient>> newDiagnosticsRelayClient(const Context& ctx,
                                                                          const DeviceHandle* device);
Result<std::unique_ptr<DiagnosticsRelayClient>> newDiagnosticsRelayClient(const Context& ctx,
                                                                          const DeviceHandle& device);

}  // namespace tovrax
