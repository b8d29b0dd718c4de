/*
 * Plays the device end of one tunnel connection: it answers a length-prefixed JSON handshake, then
 * runs an IPv6 TCP stack over the same stream. serveTunnel puts up the listeners, does the
 * handshake, attaches the stream to the stack and blocks until the host ends it. Accepted
 * connections run on their own threads, which call the discovery answer or a configured handler.
 * Counters and the last request go into the config's shared observations.
 */
#include "fakes/tunnel/tunnel_peer.h"

#include "base/json.h"
#include "base/spawn.h"
#include "device/framing.h"
#include "device/netpath_protocol.h"
#include "device/netstack.h"
#include "device/netstack_link.h"
#include "device/rsd_protocol.h"
#include "device/tunnel.h"
#include "device/tunnel_protocol.h"
#include "fakes/device/fake_device.h"
#include "fakes/rsd/rsd_peer.h"
#include "plist/value.h"

namespace tovrax::fakes {

namespace {

std::string answerJson(const TunnelDeviceConfig& c) {
  // The device's own member spelling.
  Json j = Json::object();
  j["clientParameters"] = Json{{"address", c.clientAddress}, {"mtu", c.mtu}, {"netmask", c.netmask}};
  j["serverAddress"] = c.serverAddress;
  // Zero goes out as zero, while serveTunnel then listens on kDefaultRsdPort, so the host has to
  // fall back to that port itself.
  j["serverRSDPort"] = c.rsdPort;
  j["type"] = tunnel::kAnswerType;
  return json::dumps(j);
}

// Fails alike for a bad request, a broken stream and the silent script; serveTunnel tells the last
// apart by cfg.silent.
Status handshake(Stream& s, const TunnelDeviceConfig& cfg) {
  Bytes head = TRY(readExactly(s, tunnel::kHandshakeMagic.size() + 2));
  if (asText(ByteView(head).first(tunnel::kHandshakeMagic.size())) != tunnel::kHandshakeMagic)
    return fail("tunnel peer: bad request magic");
  // The length is big-endian right after the 8-byte magic: bytes 0x01 0x2C give 1 * 256 + 44 = 300
  // bytes of body.
  size_t n = size_t(head[8]) << 8 | head[9];
  Bytes body = TRY(readExactly(s, n));
  {
    // Stored before the body is parsed, so a request refused for its JSON can still be inspected;
    // a later tunnel overwrites it.
    std::lock_guard lock(cfg.seen->mu);
    cfg.seen->request = toString(head) + toString(body);
  }
  auto req = json::parse(asText(body));
  if (!req || !req->is_object() || req->value(tunnel::kReqType, "") != tunnel::kRequestType)
    return fail("tunnel peer: not a handshake request");
  if (cfg.silent) return fail("tunnel peer: silent");
  std::string answer = cfg.answerBody ? *cfg.answerBody : answerJson(cfg);
  ByteWriter w;
  w.str(tunnel::kHandshakeMagic).be16(uint16_t(answer.size())).str(answer);
  return s.write(w.view());
}

}  // namespace

void serveEcho(StreamPtr s) {
  uint8_t buf[65536];
  for (;;) {
    auto n = s->read(buf);
    if (!n || *n == 0) break;
    if (!s->write(ByteView(buf, *n))) break;
  }
  (void)s->close();
}

TunnelServiceHandler withCheckIn(TunnelServiceHandler inner, std::shared_ptr<TunnelObservations> seen,
                                 std::string error) {
  return [inner = std::move(inner), seen, error](StreamPtr s) {
    auto req = PlistFramer::DecodeMap(*s);
    if (!req) return;
    auto word = (*req)->get(netpath::kRequestKey);
    if (!word || word->asString() != std::optional<std::string_view>(netpath::kCheckInRequest)) return;
    if (seen) seen->checkIns++;
    auto reply = [&](const char* request) {
      plist::ValuePtr d = error.empty()
                              ? plist::Value::dict({{netpath::kRequestKey, std::string(request)}})
                              : plist::Value::dict({{netpath::kRequestKey, std::string(request)},
                                                    {netpath::kErrorKey, error}});
      return PlistFramer::EncodeTree(*s, d);
    };
    if (!reply(netpath::kCheckInReply)) return;
    // The check-in reply has already carried the error: no start reply follows and inner never
    // gets the stream.
    if (!error.empty()) return;
    if (!reply(netpath::kStartServiceReply)) return;
    inner(std::move(s));
  };
}

namespace {

// A handler's stream: forwards to the connection, which the peer also keeps so that it can end it.
struct ConnRef : Stream {
  std::shared_ptr<netstack::TcpConn> c;
  explicit ConnRef(std::shared_ptr<netstack::TcpConn> conn) : c(std::move(conn)) {}
  Result<size_t> read(std::span<uint8_t> b) override { return c->read(b); }
  Status write(ByteView d) override { return c->write(d); }
  Status close() override { return c->close(); }
  Status setReadDeadline(TimePoint t) override { return c->setReadDeadline(t); }
  Status setWriteDeadline(TimePoint t) override { return c->setWriteDeadline(t); }
};

// The threads use cfg and this object by reference, so both must outlive the joins at the end of
// serveTunnel.
struct Peer {
  const TunnelDeviceConfig& cfg;
  std::unique_ptr<netstack::NetStack> stack;
  std::unique_ptr<TunnelLinkEndpoint> ep;
  std::vector<std::shared_ptr<netstack::TcpListener>> listeners;
  std::vector<Worker> acceptors;
  // Guards handlers, which the acceptor threads of several listeners append to; the other lists
  // are touched only by serveTunnel's own thread.
  std::mutex mu;
  std::vector<Worker> handlers;

  void serve(uint16_t port, TunnelServiceHandler h) {
    auto l = stack->ListenTCP(port);
    // A port that can't be listened on is skipped silently, so discovery may list a service that
    // is not served.
    if (!l) return;
    std::shared_ptr<netstack::TcpListener> listener(std::move(*l));
    listeners.push_back(listener);
    acceptors.push_back(spawnJoinable("tunnel-peer-accept", [this, listener, h] {
      for (;;) {
        auto c = listener->accept();
        if (!c) return;
        // Discovery connections count too, since they are accepted through serve like the listed
        // services.
        cfg.seen->connections++;
        auto ref = std::make_unique<ConnRef>(std::shared_ptr<netstack::TcpConn>(std::move(*c)));
        std::lock_guard lock(mu);
        handlers.push_back(spawnJoinable("tunnel-peer-conn", [h, r = std::shared_ptr<ConnRef>(std::move(ref))]() mutable {
          h(std::make_unique<ConnRef>(r->c));
        }));
      }
    }));
  }
};

}  // namespace

void serveTunnel(StreamPtr s, const TunnelDeviceConfig& cfg) {
  cfg.seen->tunnels++;
  std::shared_ptr<Stream> link(std::move(s));
  Peer p{cfg};
  p.stack = std::make_unique<netstack::NetStack>();
  // Listen before answering, as the device does: the host connects right after the handshake.
  std::map<std::string, xpc::Value> listed;
  for (auto& svc : cfg.services) {
    listed[svc.name] = rsdService(std::to_string(svc.port));
    p.serve(svc.port, svc.handler);
  }
  if (!cfg.noDiscovery) {
    xpc::Dict answer = rsdAnswer(cfg.deviceId, listed);
    p.serve(cfg.rsdPort ? uint16_t(cfg.rsdPort) : tunnel::kDefaultRsdPort, [answer](StreamPtr c) {
      if (!serveRsdHandshake(*c, answer)) return;
      // The host keeps the discovery connection for the tunnel's lifetime.
      (void)readAll(*c, 64 << 20);
    });
  }
  auto ip = netstack::parseIp(cfg.serverAddress);
  // The handshake runs first, so the host gets its answer even when serverAddress does not parse;
  // the tunnel then ends without a link.
  if (handshake(*link, cfg) && ip) {
    // An mtu of 0 is answered as 0, but the link uses 1280, the smallest MTU IPv6 allows.
    p.ep = std::make_unique<TunnelLinkEndpoint>(link, uint32_t(cfg.mtu ? cfg.mtu : 1280));
    (void)p.stack->CreateNIC(1, p.ep.get());
    (void)p.stack->AddAddress(1, *ip, 64);
    p.stack->SetDefaultRoute(1);
    p.ep->Wait();  // until the host ends the tunnel connection
  } else if (cfg.silent) {
    (void)readAll(*link, 1 << 20);  // a silent device keeps the connection until the host gives up
  }
  p.stack->Close();
  // Closed listeners let the acceptors finish, and only after their join does the handler list
  // stop growing, so the loop below misses no thread.
  for (auto& l : p.listeners) l->close();
  for (auto& a : p.acceptors) a.join();
  {
    std::lock_guard lock(p.mu);
    for (auto& h : p.handlers) h.join();
  }
  if (p.ep) p.ep->Shutdown();
  (void)link->close();
  // Counted last, so a test that sees it rise knows this tunnel's threads are joined.
  cfg.seen->finished++;
}

TunnelDeviceConfig demoTunnelConfig() {
  TunnelDeviceConfig c;
  c.services.push_back({kDemoEchoService, 50001, serveEcho});
  // Passing c.seen makes check-ins here count in the same observations as the tunnel.
  c.services.push_back({std::string(kDemoShimService) + rsd::kShimSuffix, 50002, withCheckIn(serveEcho, c.seen)});
  return c;
}

void addTunnelService(FakeDevice& device, TunnelDeviceConfig cfg) {
  if (tunnelMajorVersion(device.info().productVersion) < tunnel::kMinMajorVersion) return;
  // The handler keeps its own copy of cfg, but copies share one seen, so counts add up over
  // tunnels.
  device.addService(
      tunnel::kTunnelServiceName, [cfg](StreamPtr s) { serveTunnel(std::move(s), cfg); }, {.tls = true});
}

}  // namespace tovrax::fakes
