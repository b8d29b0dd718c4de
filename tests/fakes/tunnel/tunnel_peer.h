// The device end of the packet tunnel: the JSON handshake, then IPv6 packets into a small TCP stack
// of the device (our own stack in its listening role) serving service discovery and the services
// a test lists. Register it as the tunnel service of a simulated device:
//
//   device->addService(tunnel::kTunnelServiceName, [cfg](StreamPtr s) { fakes::serveTunnel(std::move(s), cfg); });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/stream.h"

namespace tovrax::fakes {

class FakeDevice;

using TunnelServiceHandler = std::function<void(StreamPtr)>;

// What a tunnel peer saw, for tests.
struct TunnelObservations {
  std::mutex mu;
  std::string request;  // the handshake request as received (prefix, length byte, body)
  std::atomic<int> tunnels{0};
  std::atomic<int> checkIns{0};
  std::atomic<int> connections{0};  // TCP connections accepted inside the tunnel
  std::atomic<int> finished{0};     // tunnels whose stream ended and whose threads were joined
};

struct TunnelService {
  std::string name;  // as listed by discovery ("….shim.remote" for lockdown-era services)
  uint16_t port;
  TunnelServiceHandler handler;
};

struct TunnelDeviceConfig {
  std::string serverAddress = "fd35:d15d:9fa5::1";
  std::string clientAddress = "fd35:d15d:9fa5::2";
  std::string netmask = "ffff:ffff:ffff:ffff::";
  uint64_t mtu = 16000;
  uint64_t rsdPort = 0;  // as answered; the peer listens on 58783 when it is 0
  std::string deviceId = "00008110-000A1B2C3D4E5F60";
  std::vector<TunnelService> services;
  // Scripting: a body sent instead of the built answer, or no answer at all.
  std::optional<std::string> answerBody;
  bool silent = false;
  // Discovery is not served (the port is not listened on).
  bool noDiscovery = false;
  std::shared_ptr<TunnelObservations> seen = std::make_shared<TunnelObservations>();
};

// Serves one tunnel connection until its stream ends, then joins every thread it started.
void serveTunnel(StreamPtr s, const TunnelDeviceConfig& cfg);

// Echoes what it reads until the end of the stream.
void serveEcho(StreamPtr s);
// The check-in of a compatibility port, then `inner`; a non-empty `error` is answered instead.
TunnelServiceHandler withCheckIn(TunnelServiceHandler inner, std::shared_ptr<TunnelObservations> seen = nullptr,
                                 std::string error = "");

// A tunnel configuration for the device simulator and end-to-end tests: an echo service listed
// under its own name and one lockdown-era echo service behind the check-in.
TunnelDeviceConfig demoTunnelConfig();
inline constexpr const char* kDemoEchoService = "com.tovrax.test.echo";
inline constexpr const char* kDemoShimService = "com.apple.mobile.diagnostics_relay";

// Registers the tunnel service (over TLS, as devices start it) with the demo configuration when the
// device's product version is 17 or later; older devices get nothing.
void addTunnelService(FakeDevice& device, TunnelDeviceConfig cfg = demoTunnelConfig());

}  // namespace tovrax::fakes
