// The device tunnel of newer devices (system version 17 and later): the tunnel service started
// through lockdown, a small JSON handshake for addresses and MTU, our IPv6/TCP stack on the tunnel
// connection, and service discovery over RemoteXPC inside it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "device/http2.h"
#include "device/manager.h"
#include "device/netpath.h"
#include "device/netstack_link.h"
#include "device/rsd.h"
#include "device/tunnel_protocol.h"
#include "base/record.h"

namespace tovrax {

inline const Sentinel errDeviceTooOld{"device tunnel needs system version 17 or later"};
inline const Sentinel errNoServerAddress{"tunnel handshake: answer has no server address"};

struct TunnelClientParameters {
  std::string Address;
  std::string Netmask;
  uint64_t Mtu = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field(tunnel::kClientAddress, &TunnelClientParameters::Address),
                      rec::field(tunnel::kClientNetmask, &TunnelClientParameters::Netmask),
                      rec::field(tunnel::kClientMtu, &TunnelClientParameters::Mtu)};
  }
};

struct TunnelParameters {
  std::string ServerAddress;
  uint64_t ServerRSDPort = 0;
  TunnelClientParameters ClientParameters;
  static constexpr auto fields() {
    return std::tuple{rec::field(tunnel::kServerAddress, &TunnelParameters::ServerAddress),
                      rec::field(tunnel::kServerRSDPort, &TunnelParameters::ServerRSDPort),
                      rec::field(tunnel::kClientParameters, &TunnelParameters::ClientParameters)};
  }
};

// The handshake on the tunnel connection.
Result<TunnelParameters> tunnelHandshake(Stream& s);
// The request bytes: prefix, one length byte, {"mtu":8000,"type":...}.
Bytes tunnelHandshakeRequest();
// The number before the first "." (optional sign), 0 when it does not parse.
int tunnelMajorVersion(std::string_view version);

struct TunnelOptions {
  Duration handshakeTimeout = std::chrono::seconds(10);
  Duration rsdDialTimeout = std::chrono::seconds(15);
  netstack::StackOptions stack{};
};

class PacketTunnel : public DeviceTunnel, public NetworkTunnel {
 public:
  PacketTunnel(std::string peer, std::shared_ptr<const rsd::RsdServices> services, std::shared_ptr<TunnelNetStack> net,
               std::unique_ptr<http2::RemoteXpcConnection> xpc, std::function<void()> closer);
  ~PacketTunnel() override;

  // Closes the discovery connection, aborts every TCP connection of the stack, then ends the tunnel
  // connection and waits for its packet tasks. Returns the discovery connection's close result.
  Status Close();
  TunnelDialer* Net() const override { return net_.get(); }
  std::string PeerAddr() const override { return peer_; }
  std::shared_ptr<const rsd::RsdServices> RSD() const override { return services_; }

  // The device handle's seam.
  Result<ServiceConnPtr> dialService(const Context& ctx, std::string_view name) override;
  std::optional<std::map<std::string, uint16_t>> services() const override;

 private:
  std::string peer_;
  std::shared_ptr<const rsd::RsdServices> services_;
  std::shared_ptr<TunnelNetStack> net_;
  std::unique_ptr<http2::RemoteXpcConnection> xpc_;
  std::function<void()> closer_;
  std::mutex closeMu_;
  bool closed_ = false;
};

// Opens the tunnel of the handle's device. ctx bounds the opening only.
Result<std::shared_ptr<PacketTunnel>> openDeviceTunnel(const Context& ctx, const DeviceHandle& handle,
                                                       const TunnelOptions& opts = {});

}  // namespace tovrax
