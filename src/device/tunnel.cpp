#include "device/tunnel.h"

#include <charconv>

#include "base/json.h"
#include "base/log.h"
#include "base/record.h"
#include "device/tunnel_protocol.h"

namespace tovrax {

int tunnelMajorVersion(std::string_view v) {
  std::string_view head = v.substr(0, v.find('.'));
  if (!head.empty() && head[0] == '+') head.remove_prefix(1);
  int n = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), n);
  if (ec != std::errc() || p != head.data() + head.size() || head.empty()) return 0;
  return n;
}

Bytes tunnelHandshakeRequest() {
  Json body = Json::object();
  body[tunnel::kReqMtu] = tunnel::kRequestMtu;  // members in sorted order: "mtu", "type"
  body[tunnel::kReqType] = tunnel::kRequestType;
  std::string text = json::dumps(body);
  Bytes out(tunnel::kRequestPrefix.begin(), tunnel::kRequestPrefix.end());
  out.push_back(uint8_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Result<TunnelParameters> tunnelHandshake(Stream& s) {
  if (auto st = s.write(tunnelHandshakeRequest()); !st) return fail(wrap("tunnel handshake: send", std::move(st).error()));
  uint8_t header[tunnel::kAnswerHeaderSize];
  if (auto st = readFull(s, header); !st) return fail(wrap("tunnel handshake: read header", std::move(st).error()));
  size_t n = header[9];
  Bytes body(n);
  if (n)
    if (auto st = readFull(s, body); !st) return fail(wrap("tunnel handshake: read answer", std::move(st).error()));
  auto params = json::decodeText<TunnelParameters>(asText(body));
  if (!params) return fail(wrap("tunnel handshake: decode answer", std::move(params).error()));
  if (params->ServerAddress.empty()) return fail(errNoServerAddress);
  return params;
}

PacketTunnel::PacketTunnel(std::string peer, std::shared_ptr<const rsd::RsdServices> services,
                           std::shared_ptr<TunnelNetStack> net, std::unique_ptr<http2::RemoteXpcConnection> xpc,
                           std::function<void()> closer)
    : peer_(std::move(peer)),
      services_(std::move(services)),
      net_(std::move(net)),
      xpc_(std::move(xpc)),
      closer_(std::move(closer)) {}

PacketTunnel::~PacketTunnel() { (void)Close(); }

Status PacketTunnel::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return ok();
  closed_ = true;
  Status st = xpc_ ? xpc_->close() : ok();
  if (closer_) closer_();
  // Ending the tunnel connection here, rather than waiting for the device to, joins the packet
  // tasks now, so nothing of the tunnel outlives Close.
  if (net_) net_->endpoint().Shutdown();
  return st;
}

Result<ServiceConnPtr> PacketTunnel::dialService(const Context& ctx, std::string_view name) {
  return dialServiceOverNetwork(ctx, *this, name);
}

std::optional<std::map<std::string, uint16_t>> PacketTunnel::services() const {
  if (!services_) return std::nullopt;
  std::map<std::string, uint16_t> out;
  for (auto& [k, v] : services_->Services()) out[k] = uint16_t(v);
  return out;
}

Result<std::shared_ptr<PacketTunnel>> openDeviceTunnel(const Context& ctx, const DeviceHandle& handle,
                                                       const TunnelOptions& opts) {
  const std::string& version = handle.Properties.ProductVersion;
  log::debug("open device tunnel", {{"udid", handle.UDID}, {"productVersion", version}});
  if (!version.empty() && tunnelMajorVersion(version) < tunnel::kMinMajorVersion)
    return fail(wrap("open device tunnel: product version " + version, Error(errDeviceTooOld)));

  log::debug("start tunnel service", {{"udid", handle.UDID}});
  auto sc = handle.Dial(ctx, tunnel::kTunnelServiceName);
  if (!sc) return fail(wrap("open device tunnel: start tunnel service", std::move(sc).error()));
  std::shared_ptr<ServiceConn> conn(std::move(*sc));

  (void)conn->RawConn().setDeadline(std::chrono::steady_clock::now() + opts.handshakeTimeout);
  auto params = tunnelHandshake(*conn);
  (void)conn->RawConn().setDeadline(noDeadline);
  if (!params) {
    (void)conn->close();
    return fail(wrap("open device tunnel", std::move(params).error()));
  }
  log::debug("tunnel handshake done", {{"serverAddress", params->ServerAddress},
                                       {"rsdPort", params->ServerRSDPort},
                                       {"clientAddress", params->ClientParameters.Address},
                                       {"mtu", params->ClientParameters.Mtu}});
  uint64_t mtu = params->ClientParameters.Mtu ? params->ClientParameters.Mtu : tunnel::kDefaultMtu;
  // An MTU beyond what an IPv6 payload length can describe is taken as the largest one.
  if (mtu > 65535 + 40) mtu = 65535 + 40;

  auto made = newTunnelNetStack(ctx, conn, params->ClientParameters.Address, uint32_t(mtu), opts.stack);
  if (!made) {
    (void)conn->close();
    return fail(wrap("open device tunnel", std::move(made).error()));
  }
  std::shared_ptr<TunnelNetStack> net = made->stack;
  auto giveUp = [&](Error e) {
    made->close();
    net->endpoint().Shutdown();  // ends the tunnel connection and joins the packet tasks
    return fail(wrap("open device tunnel", std::move(e)));
  };

  uint64_t port = params->ServerRSDPort ? params->ServerRSDPort : tunnel::kDefaultRsdPort;
  std::string addr = "[" + params->ServerAddress + "]:" + std::to_string(port);
  log::debug("connect to service discovery", {{"addr", addr}});
  Context dialCtx = ctx.withTimeout(opts.rsdDialTimeout);
  auto tcp = net->DialContext(dialCtx, "tcp", addr);
  dialCtx.cancel();
  if (!tcp) return giveUp(wrap("connect to service discovery at " + addr, std::move(tcp).error()));

  log::debug("start RemoteXPC", {{"addr", addr}});
  auto xpc = http2::RemoteXpcConnection::connect(std::move(*tcp));
  if (!xpc) return giveUp(wrap("RemoteXPC start-up", std::move(xpc).error()));
  auto disc = rsd::rsdHandshake(**xpc);
  if (!disc) {
    (void)(*xpc)->close();
    return giveUp(wrap("service discovery", std::move(disc).error()));
  }
  log::debug("device tunnel open", {{"udid", handle.UDID}, {"services", disc->services->Services().size()}});
  return std::make_shared<PacketTunnel>(params->ServerAddress, disc->services, net, std::move(*xpc), made->close);
}

}  // namespace tovrax
