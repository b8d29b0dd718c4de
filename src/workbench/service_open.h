// Opening device services: directly, then through the device's cached tunnel, then once more
// through a fresh tunnel; and the process-wide tunnel cache (one tunnel per device).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "device/manager.h"
#include "dtx/devtools.h"
#include "services/syslog.h"

namespace tovrax::workbench {

// A tunnel the cache can close. The device layer's packet tunnel is closed through its own Close;
// other tunnels (tests) implement this.
class ClosableTunnel {
 public:
  virtual ~ClosableTunnel() = default;
  virtual Status Close() = 0;
};
void closeTunnel(const std::shared_ptr<DeviceTunnel>& tunnel);

std::shared_ptr<DeviceTunnel> tunnelCacheGet(const std::string& udid);
// Replacing an entry closes the tunnel it held (unless it is the same one): nothing else keeps a
// tunnel open once the cache has forgotten it.
void tunnelCachePut(const std::string& udid, std::shared_ptr<DeviceTunnel> tunnel);
void tunnelCacheDrop(const std::string& udid);

bool attachCachedTunnel(DeviceHandle* handle);

// Opens a device's tunnel. The default is the device layer's openDeviceTunnel; tests replace it.
using TunnelOpener = std::function<Result<std::shared_ptr<DeviceTunnel>>(const Context& ctx, const DeviceHandle& h)>;
void setTunnelOpener(TunnelOpener opener);
Status ensureDeviceTunnel(const Context& ctx, DeviceHandle* handle);

// ctx itself when it has a deadline, else a child with 30 s.
Context withDefaultTimeout(const Context& ctx);

Error tunnelOpenError(std::string_view label, const std::string& udid);
Error tunnelReopenError(std::string_view label, const std::string& udid);

template <class Client>
using ServiceOpener = std::function<Result<Client>(const Context& ctx, const DeviceHandle& handle)>;

// At most three opener calls and two tunnel openings, without delay between them.
template <class Client>
Result<Client> openServiceWithTunnelRetry(const Context& ctx, DeviceHandle& handle, std::string_view label,
                                          const ServiceOpener<Client>& opener) {
  auto first = opener(ctx, handle);
  if (first) return first;
  if (!ensureDeviceTunnel(ctx, &handle)) return std::unexpected(tunnelOpenError(label, handle.UDID));
  auto second = opener(ctx, handle);
  if (second) return second;
  log::warn("cached " + std::string(label) + " tunnel failed, opening a new one",
            {{"udid", handle.UDID}, {"error", second.error()}});
  tunnelCacheDrop(handle.UDID);
  handle.Tunnel.reset();
  if (!ensureDeviceTunnel(ctx, &handle)) return std::unexpected(tunnelReopenError(label, handle.UDID));
  auto third = opener(ctx, handle);
  if (third) return third;
  tunnelCacheDrop(handle.UDID);
  handle.Tunnel.reset();
  return third;
}

inline constexpr std::string_view kDevToolsLabel = "developer tools";
inline constexpr std::string_view kSyslogLabel = "syslog";

using Closer = std::function<void()>;

struct DevToolsOpened {
  dtx::DevToolsConnectionPtr conn;
  Closer close;
};
Result<DevToolsOpened> connectDeveloperServices(const Context& ctx, DeviceHandle& handle);

struct SyslogOpened {
  std::unique_ptr<SyslogRelayReader> reader;
  Closer close;  // does nothing: the caller closes the reader
};
Result<SyslogOpened> connectSyslog(const Context& ctx, DeviceHandle& handle);

}  // namespace tovrax::workbench
