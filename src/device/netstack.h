// A lean user-space IPv6 + TCP stack for the device tunnel. The tunnel link is a reliable, in-order
// byte stream of raw IPv6 packets with a large MTU, so the stack favours large windows (window
// scaling), segments as large as the MTU allows and cheap in-order delivery; it still retransmits on
// timeout and after duplicate acknowledgements, so it also works over lossy links (a TUN device).
// One stack per tunnel; several stacks may run at once. Connections are Streams.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace tovrax::netstack {

inline const Sentinel errStackClosed{"network stack closed"};
inline const Sentinel errConnRefused{"connection refused"};
inline const Sentinel errConnReset{"connection reset by peer"};
inline const Sentinel errConnTimedOut{"connection timed out"};
inline const Sentinel errPortInUse{"address already in use"};

struct Ip6Addr {
  std::array<uint8_t, 16> b{};
  bool operator==(const Ip6Addr&) const = default;
  auto operator<=>(const Ip6Addr&) const = default;
  bool isUnspecified() const;
  // RFC 5952 text ("fd00::1"); an IPv4-mapped address prints as "::ffff:1.2.3.4".
  std::string text() const;
};

// An IPv6 literal, or an IPv4 literal as its IPv4-mapped IPv6 address. No names are resolved.
std::optional<Ip6Addr> parseIp(std::string_view text);
// "[addr]:port".
std::string joinHostPort(const Ip6Addr& a, uint16_t port);

// The Internet checksum (RFC 1071): checksumAdd sums data in native byte order onto `sum` (pieces of
// even length may be chained), checksumFold folds the sum to 16 bits (not yet complemented).
uint64_t checksumAdd(uint64_t sum, ByteView data);
uint16_t checksumFold(uint64_t sum);

// Where the stack delivers inbound packets (the link endpoint's dispatcher).
class PacketDispatcher {
 public:
  virtual ~PacketDispatcher() = default;
  // One complete IPv6 packet; the stack copies what it keeps.
  virtual void deliverPacket(ByteView packet) = 0;
  // The same for a packet in a fresh buffer that the stack may keep (saving a copy of its payload).
  // The buffer should come from packetBuffer(), which recycles buffers the stack is done with.
  virtual void deliverOwned(std::unique_ptr<uint8_t[]> buf, size_t len) { deliverPacket(ByteView(buf.get(), len)); }
  virtual std::unique_ptr<uint8_t[]> packetBuffer(size_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n]); }
  // Like deliverOwned, from a link that calls flushDeliveries() before it next waits for input:
  // until then the stack may hold back acknowledgements and reader wake-ups (bounded), so a burst
  // of packets costs one of each instead of one per packet or two.
  virtual void deliverBatched(std::unique_ptr<uint8_t[]> buf, size_t len) { deliverOwned(std::move(buf), len); }
  virtual void flushDeliveries() {}
};

// A link endpoint: moves packets between the stack and a link.
class LinkEndpoint {
 public:
  virtual ~LinkEndpoint() = default;
  virtual void Attach(PacketDispatcher* dispatcher) = 0;
  virtual uint32_t MTU() const = 0;
  // Queues one outbound packet; false when the queue is full (the packet is then dropped and TCP
  // sends it again). A full queue calls `onSpace` once room is back.
  virtual bool queuePacket(Bytes&& packet) = 0;
  virtual void setOnSpace(std::function<void()> onSpace) = 0;
  // An empty buffer to build the next outbound packet in (one of the link's recycled ones, if any).
  virtual Bytes takeBuffer() { return {}; }
};

// A channel-style link endpoint: outbound packets wait in a bounded queue until the link side reads
// them; inbound packets are injected by the link side.
class ChannelEndpoint : public LinkEndpoint {
 public:
  ChannelEndpoint(size_t queueSize, uint32_t mtu);
  void Attach(PacketDispatcher* dispatcher) override;
  uint32_t MTU() const override { return mtu_; }
  bool queuePacket(Bytes&& packet) override;
  void setOnSpace(std::function<void()> onSpace) override;
  Bytes takeBuffer() override;
  // Gives written packets' buffers back for reuse (their contents are dropped).
  void Recycle(std::vector<Bytes>& packets);

  // The next outbound packet, or none once ctx is done (or the endpoint is closed).
  std::optional<Bytes> ReadContext(const Context& ctx);
  // Like ReadContext, but takes every queued packet (up to max) at once; 0 once ctx is done.
  size_t ReadBatch(const Context& ctx, std::vector<Bytes>& out, size_t max);
  // Hands an inbound packet to the stack (dropped before Attach).
  void InjectInbound(ByteView packet);
  void InjectInboundOwned(std::unique_ptr<uint8_t[]> packet, size_t len);
  // A packet of a burst: FlushInbound() must follow before the link side waits for more input.
  void InjectInboundBatched(std::unique_ptr<uint8_t[]> packet, size_t len);
  void FlushInbound();
  // A buffer for an inbound packet of n bytes (recycled by the stack when attached).
  std::unique_ptr<uint8_t[]> NewInboundBuffer(size_t n);
  // Wakes readers and drops queued packets; later packets are dropped.
  void Close();
  size_t NumQueued() const;

 private:
  size_t cap_;
  uint32_t mtu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
  std::vector<Bytes> free_;
  bool closed_ = false;
  bool wantSpace_ = false;
  int readers_ = 0;
  std::function<void()> onSpace_;
  std::atomic<PacketDispatcher*> dispatcher_{nullptr};
};

struct StackOptions {
  // TCP timers run on this clock (a FakeClock makes retransmission tests take milliseconds).
  Clock* clock = nullptr;  // null: the system clock
  Duration initialRto = std::chrono::seconds(1);
  Duration minRto = std::chrono::milliseconds(200);
  Duration maxRto = std::chrono::seconds(30);
  int maxRetransmits = 8;  // per segment, then the connection times out
  int maxSynRetransmits = 5;
  Duration delayedAck = std::chrono::milliseconds(5);
  Duration timeWait = std::chrono::seconds(2);
  size_t receiveBuffer = 8 << 20;  // per connection; sets the window (scaled)
  size_t sendBuffer = 8 << 20;
};

class NetStack;
struct TcpConnState;
struct StackCore;

// A TCP connection through the stack.
class TcpConn : public Stream {
 public:
  TcpConn(std::shared_ptr<StackCore> core, std::shared_ptr<TcpConnState> st);
  ~TcpConn() override;
  Result<size_t> read(std::span<uint8_t> buf) override;
  Status write(ByteView data) override;
  // Graceful close (FIN after the data still queued); aborts with a reset when received data was
  // left unread. Wakes blocked reads and writes of other threads.
  Status close() override;
  Status setReadDeadline(TimePoint t) override;
  Status setWriteDeadline(TimePoint t) override;
  // Ends our sending direction after the queued data; reading goes on.
  Status closeWrite();
  // Sends a reset and drops the connection.
  void abort();
  std::string localAddr() const;
  std::string remoteAddr() const;

 private:
  std::shared_ptr<StackCore> core_;
  std::shared_ptr<TcpConnState> st_;
  std::vector<std::unique_ptr<uint8_t[]>> freed_;  // reader's scratch list of finished buffers
};

class TcpListener {
 public:
  TcpListener(std::shared_ptr<StackCore> core, uint16_t port);
  ~TcpListener();
  Result<std::unique_ptr<TcpConn>> accept(const Context& ctx = Context::background());
  void close();
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<StackCore> core_;
  uint16_t port_;
};

// IPv6 + TCP over one NIC.
class NetStack {
 public:
  explicit NetStack(StackOptions opts = {});
  ~NetStack();
  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;

  // Attaches the endpoint (which may start its packet tasks). Only NIC id 1 exists.
  Status CreateNIC(int id, LinkEndpoint* ep);
  Status AddAddress(int nic, const Ip6Addr& addr, int prefixLen);
  // Every destination goes through NIC 1 (the only route kind there is).
  void SetDefaultRoute(int nic);

  // Connects from the NIC's address and a free port; honours ctx's deadline and cancellation.
  Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, const Ip6Addr& remote, uint16_t port);
  Result<std::unique_ptr<TcpListener>> ListenTCP(uint16_t port);

  // Aborts every connection (peers get a reset) and refuses new ones. Idempotent.
  void Close();

  // Packets the stack dropped as malformed or unexpected (for tests).
  uint64_t droppedPackets() const;

 private:
  std::shared_ptr<StackCore> core_;
};

}  // namespace tovrax::netstack
