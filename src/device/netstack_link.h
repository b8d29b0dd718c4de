// The tunnel's network interface: a link endpoint whose link is the tunnel byte stream (IPv6
// packets back to back, no other framing), the stack built on it, and its TCP dialler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/spawn.h"
#include "base/stream.h"
#include "base/sync.h"
#include "device/netstack.h"

namespace tovrax {

// Opens TCP connections through a tunnel.
class TunnelDialer {
 public:
  virtual ~TunnelDialer() = default;
  // network "tcp", "tcp4" or "tcp6"; address "host:port" with a literal IP host ("[v6]:port").
  virtual Result<StreamPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) = 0;
};

// Moves packets between the stream and the stack: the outbound task writes each queued packet in
// one write call, the inbound task reads header and payload and injects them. Both end when the
// stream fails or ends or a packet is not IPv6.
class TunnelLinkEndpoint : public netstack::ChannelEndpoint {
 public:
  static constexpr size_t kQueueSize = 1024;
  TunnelLinkEndpoint(std::shared_ptr<Stream> stream, uint32_t mtu);
  ~TunnelLinkEndpoint() override;
  // The first call starts the two packet tasks.
  void Attach(netstack::PacketDispatcher* dispatcher) override;
  // Blocks until both packet tasks have ended.
  void Wait();
  // Closes the stream, which ends both tasks, and waits for them.
  void Shutdown();
  // Packet tasks still running (0, or 2 while the link is up).
  int tasksRunning() const { return tasks_.count(); }
  // True once the inbound task has stopped.
  bool stopped() const { return stopped_.load(); }

 private:
  void outbound();
  void inbound();

  std::shared_ptr<Stream> stream_;
  uint32_t mtu_;
  Once start_;
  WaitGroup tasks_;
  Context ctx_;
  Worker out_, in_;
  std::atomic<bool> stopped_{false};
};

class TunnelNetStack : public TunnelDialer {
 public:
  TunnelNetStack(std::unique_ptr<netstack::NetStack> stack, std::unique_ptr<TunnelLinkEndpoint> ep)
      : stack_(std::move(stack)), ep_(std::move(ep)) {}
  // Closes the stack, then the stream, and joins the packet tasks.
  ~TunnelNetStack() override;
  Result<StreamPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override;
  netstack::NetStack& stack() { return *stack_; }
  TunnelLinkEndpoint& endpoint() { return *ep_; }
  int nic() const { return 1; }

 private:
  std::unique_ptr<netstack::NetStack> stack_;  // destroyed after the endpoint's tasks have ended
  std::unique_ptr<TunnelLinkEndpoint> ep_;
};

struct TunnelNetStackResult {
  std::shared_ptr<TunnelNetStack> stack;
  // Closes the stack: every TCP connection through it is aborted.
  std::function<void()> close;
};

// Builds the stack on the stream with the local address (IPv6, or IPv4 as IPv4-mapped) at prefix
// length 64 and one default route. The context is accepted and not used. On failure the stack is
// closed; the stream is left to the caller unless the packet tasks had already started (they are
// then ended, which closes it).
Result<TunnelNetStackResult> newTunnelNetStack(const Context& ctx, std::shared_ptr<Stream> stream,
                                               std::string_view localAddress, uint32_t mtu,
                                               netstack::StackOptions opts = {});

// Go's net.SplitHostPort: "host:port" or "[host]:port".
Status splitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace tovrax
