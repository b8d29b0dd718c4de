// The network service path: a named service of a tunnelled device opened as TCP through the
// tunnel, with the check-in that compatibility (".shim.remote") ports expect first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "device/device_conn.h"
#include "device/netstack_link.h"
#include "device/rsd.h"

namespace tovrax {

// What the path needs of a tunnel.
class NetworkTunnel {
 public:
  virtual ~NetworkTunnel() = default;
  // The service-discovery map, or none.
  virtual std::shared_ptr<const rsd::RsdServices> RSD() const = 0;
  // The tunnel's network, or none.
  virtual TunnelDialer* Net() const = 0;
  // The device's address inside the tunnel (IPv6 text).
  virtual std::string PeerAddr() const = 0;
};

inline constexpr Duration kNetworkConnectTimeout = std::chrono::seconds(30);

// errServiceUnavailable (by identity) when the map lacks the service, errNoServiceDialer without a
// map or a network.
Result<ServiceConnPtr> dialServiceOverNetwork(const Context& ctx, const NetworkTunnel& tunnel, std::string_view name,
                                              Duration connectTimeout = kNetworkConnectTimeout);
Status rsdCheckIn(ServiceConn& s);
Status expectCheckInReply(ServiceConn& s, std::string_view expected);

}  // namespace tovrax
