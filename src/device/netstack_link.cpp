#include "device/netstack_link.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace tovrax {

using netstack::Ip6Addr;

TunnelLinkEndpoint::TunnelLinkEndpoint(std::shared_ptr<Stream> stream, uint32_t mtu)
    : ChannelEndpoint(kQueueSize, mtu), stream_(std::move(stream)), mtu_(mtu), ctx_(Context::background().withCancel()) {}

TunnelLinkEndpoint::~TunnelLinkEndpoint() { Shutdown(); }

void TunnelLinkEndpoint::Attach(netstack::PacketDispatcher* dispatcher) {
  ChannelEndpoint::Attach(dispatcher);
  start_.call([this] {
    tasks_.add(2);
    out_ = spawnJoinable("tunnel-outbound", [this] {
      outbound();
      tasks_.done();
    });
    in_ = spawnJoinable("tunnel-inbound", [this] {
      inbound();
      tasks_.done();
    });
  });
}

void TunnelLinkEndpoint::Wait() { tasks_.wait(); }

void TunnelLinkEndpoint::Shutdown() {
  if (stream_) (void)stream_->close();
  ctx_.cancel();
  out_.join();
  in_.join();
}

void TunnelLinkEndpoint::outbound() {
  std::vector<Bytes> batch;
  for (;;) {
    batch.clear();
    if (ReadBatch(ctx_, batch, 64) == 0) return;
    // One write call per packet; a failed write loses that packet only, TCP sends it again.
    for (Bytes& pkt : batch) (void)stream_->write(pkt);
    Recycle(batch);
  }
}

void TunnelLinkEndpoint::inbound() {
  constexpr size_t kHeader = 40;
  // Each read fills a buffer that the stack takes over with the packet, so a packet's bytes are
  // copied once on the way in (a packet link such as a TUN device fills it with exactly one
  // packet). A byte stream may hand over the start of the next packet too: that tail moves into the
  // next buffer. A packet larger than the MTU gets a buffer of its own size.
  const size_t cap = kHeader + std::max<uint32_t>(mtu_, 1280);
  std::unique_ptr<uint8_t[]> carry;
  size_t carried = 0;
  for (;;) {
    size_t size = cap;
    std::unique_ptr<uint8_t[]> pkt = NewInboundBuffer(size);
    size_t have = carried;
    if (carried) std::memcpy(pkt.get(), carry.get(), carried);
    carried = 0;
    size_t total = 0;
    bool failed = false;
    for (;;) {
      if (have >= kHeader && total == 0) {
        if ((pkt[0] >> 4) != 6) {
          failed = true;
          break;
        }
        total = kHeader + (size_t(pkt[4]) << 8 | pkt[5]);
        if (total > size) {
          std::unique_ptr<uint8_t[]> big = NewInboundBuffer(total);
          std::memcpy(big.get(), pkt.get(), have);
          pkt = std::move(big);
          size = total;
        }
      }
      if (total != 0 && have >= total) break;
      std::span<uint8_t> room(pkt.get() + have, size - have);
      auto now = stream_->readNoWait(room);
      if (!now) {
        failed = true;
        break;
      }
      size_t n = 0;
      if (*now) {
        n = **now;
      } else {
        // The input has run dry: let the stack finish the burst before waiting.
        FlushInbound();
        auto r = stream_->read(room);
        if (!r) {
          failed = true;
          break;
        }
        n = *r;
      }
      if (n == 0) {
        failed = true;
        break;
      }
      have += n;
    }
    if (failed) break;
    if (have > total) {
      carried = have - total;
      if (!carry) carry.reset(new uint8_t[cap]);
      std::memcpy(carry.get(), pkt.get() + total, carried);
    }
    InjectInboundBatched(std::move(pkt), total);
  }
  FlushInbound();
  stopped_.store(true);
  ctx_.cancel();
}

TunnelNetStack::~TunnelNetStack() {
  stack_->Close();
  ep_->Shutdown();
}

Status splitHostPort(std::string_view a, std::string& host, std::string& port) {
  auto bad = [&](const char* why) { return fail("address " + std::string(a) + ": " + why); };
  if (!a.empty() && a[0] == '[') {
    size_t end = a.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 >= a.size() || a[end + 1] != ':') return bad("missing port in address");
    host = std::string(a.substr(1, end - 1));
    port = std::string(a.substr(end + 2));
    if (port.find_first_of("[]") != std::string::npos) return bad("unexpected bracket in address");
    return ok();
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  host = std::string(a.substr(0, colon));
  if (host.find(':') != std::string::npos) return bad("too many colons in address");
  if (host.find_first_of("[]") != std::string::npos) return bad("unexpected bracket in address");
  port = std::string(a.substr(colon + 1));
  return ok();
}

Result<StreamPtr> TunnelNetStack::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  std::string host, portText;
  auto st = splitHostPort(address, host, portText);
  if (!st) return fail(wrap("tunnel dial " + std::string(address), std::move(st).error()));
  // Only ports a TCP service can listen on: 1 to 65535, decimal digits.
  long port = -1;
  if (!portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos)
    port = std::stol(portText);
  if (port < 1 || port > 65535) return fail("tunnel dial: invalid port \"" + portText + "\"");
  std::optional<Ip6Addr> ip = netstack::parseIp(host);
  if (!ip) return fail("tunnel dial: host \"" + host + "\" is not an IP address");
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return fail("tunnel dial: unsupported network \"" + std::string(network) + "\"");
  auto conn = stack_->DialTCP(ctx, *ip, uint16_t(port));
  if (!conn) return fail(std::move(conn).error());
  return StreamPtr(std::move(*conn));
}

Result<TunnelNetStackResult> newTunnelNetStack(const Context&, std::shared_ptr<Stream> stream,
                                               std::string_view localAddress, uint32_t mtu,
                                               netstack::StackOptions opts) {
  auto stack = std::make_unique<netstack::NetStack>(opts);
  std::optional<Ip6Addr> ip = netstack::parseIp(localAddress);
  if (!ip) {
    stack->Close();
    return fail("tunnel stack: local address \"" + std::string(localAddress) + "\" is not an IP address");
  }
  auto ep = std::make_unique<TunnelLinkEndpoint>(std::move(stream), mtu);
  if (auto st = stack->CreateNIC(1, ep.get()); !st) {
    stack->Close();
    return fail(wrap("tunnel stack: create NIC", std::move(st).error()));
  }
  if (auto st = stack->AddAddress(1, *ip, 64); !st) {
    stack->Close();
    ep->Shutdown();
    return fail(wrap("tunnel stack: add address", std::move(st).error()));
  }
  stack->SetDefaultRoute(1);
  auto tns = std::make_shared<TunnelNetStack>(std::move(stack), std::move(ep));
  std::weak_ptr<TunnelNetStack> w = tns;
  TunnelNetStackResult r;
  r.stack = tns;
  r.close = [w] {
    if (auto s = w.lock()) s->stack().Close();
  };
  return r;
}

}  // namespace tovrax
