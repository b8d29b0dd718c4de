// The developer-tools server of a device: the first of its service identifiers the device offers,
// opened through the device handle, with a DTX connection running on it.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "device/manager.h"
#include "dtx/connection.h"

namespace tovrax::dtx {

inline const Sentinel errDevToolsUnavailable{"developer tools service unavailable"};

class DevToolsConnection {
 public:
  explicit DevToolsConnection(DtxConnectionPtr dtx) : dtx_(std::move(dtx)) {}
  ~DevToolsConnection() { (void)Close(); }
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  Status Close() { return dtx_->Close(); }
  const DtxConnectionPtr& Conn() const { return dtx_; }
  Result<DtxChannelPtr> RequestChannel(std::string_view identifier, DtxDispatcherPtr d,
                                       const std::vector<DtxChannelOption>& options = {}) {
    return dtx_->RequestChannelIdentifier(identifier, std::move(d), options);
  }

 private:
  DtxConnectionPtr dtx_;
};
using DevToolsConnectionPtr = std::unique_ptr<DevToolsConnection>;

// Dials one identifier and runs a connection on the stream.
Result<DtxConnectionPtr> dialDevToolsService(const Context& ctx, const DeviceHandle& handle, std::string_view identifier,
                                             const DtxOptions& opts = {});
// Tries the identifiers in order, moving on only when the device does not offer one.
Result<DevToolsConnectionPtr> connectDevTools(const Context& ctx, const DeviceHandle& handle,
                                              const DtxOptions& opts = {});

}  // namespace tovrax::dtx
