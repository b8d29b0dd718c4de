#include "device/netpath.h"

#include "base/log.h"
#include "base/record.h"
#include "device/framing.h"
#include "device/manager.h"
#include "device/netpath_protocol.h"

namespace tovrax {

namespace {

struct CheckInRequest {
  std::string Label, ProtocolVersion, Request;
  static constexpr auto fields() {
    return std::tuple{rec::field(netpath::kLabelKey, &CheckInRequest::Label),
                      rec::field(netpath::kVersionKey, &CheckInRequest::ProtocolVersion),
                      rec::field(netpath::kRequestKey, &CheckInRequest::Request)};
  }
};

struct CheckInReply {
  std::string Request, Error;
  static constexpr auto fields() {
    return std::tuple{rec::field(netpath::kRequestKey, &CheckInReply::Request),
                      rec::field(netpath::kErrorKey, &CheckInReply::Error)};
  }
};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Status expectCheckInReply(ServiceConn& s, std::string_view expected) {
  std::string ctx = "check-in: waiting for " + quoted(expected);
  auto frame = PlistFramer::Decode(s);
  if (!frame) return fail(wrap(ctx, std::move(frame).error()));
  CheckInReply reply;
  if (auto st = unmarshalPlist(*frame, reply); !st) return fail(wrap(ctx, std::move(st).error()));
  if (!reply.Error.empty()) return fail(ctx + ": device error " + quoted(reply.Error));
  if (reply.Request != expected) return fail(ctx + ": got " + quoted(reply.Request));
  return ok();
}

Status rsdCheckIn(ServiceConn& s) {
  CheckInRequest req{netpath::kClientLabel, netpath::kProtocolVersion, netpath::kCheckInRequest};
  if (auto st = PlistFramer::Encode(s, req); !st) return fail(wrap("check-in: send request", std::move(st).error()));
  TRY(expectCheckInReply(s, netpath::kCheckInReply));
  return expectCheckInReply(s, netpath::kStartServiceReply);
}

Result<ServiceConnPtr> dialServiceOverNetwork(const Context& ctx, const NetworkTunnel& tunnel, std::string_view name,
                                              Duration connectTimeout) {
  auto map = tunnel.RSD();
  if (!map) return fail(errNoServiceDialer);
  std::string svc(name);
  auto [port, found] = map->GetPort(svc);
  if (!found) {
    log::debug("service not in the tunnel's map", {{"service", svc}});
    return fail(serviceUnavailableError(name));
  }
  bool shim = map->Services().count(svc) == 0;
  TunnelDialer* net = tunnel.Net();
  if (!net) return fail(errNoServiceDialer);
  std::string addr = "[" + tunnel.PeerAddr() + "]:" + std::to_string(port);
  log::debug("dial service through the tunnel", {{"service", svc}, {"addr", addr}, {"shim", shim}});
  Context dialCtx = ctx.withTimeout(connectTimeout);
  auto conn = net->DialContext(dialCtx, "tcp", addr);
  dialCtx.cancel();
  if (!conn) return fail(wrap("dial service " + quoted(svc) + " at " + addr, std::move(conn).error()));
  ServiceConnPtr s = newDeviceConn(std::move(*conn));
  if (shim) {
    if (auto st = rsdCheckIn(*s); !st) {
      (void)s->close();
      return fail(wrap("service " + quoted(svc), std::move(st).error()));
    }
  }
  log::debug("service open through the tunnel", {{"service", svc}, {"shim", shim}});
  return s;
}

}  // namespace tovrax
