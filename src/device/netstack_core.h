// The stack's inner parts, shared by its own files only: the send ring and receive queue, the
// connection record, and StackCore, whose work is split by layer:
//   netstack_codec.cpp   addresses, checksums, packet building and decoding
//   netstack_tcp.cpp     inbound processing and the connection state machine, output
//   netstack_timers.cpp  retransmission, delayed acknowledgement and TIME-WAIT timers, RTT
//   netstack.cpp         the stack and its channel link, listeners and the user side of connections
// Every StackCore member marked "mu held" runs with StackCore::mu locked.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "device/netstack.h"

namespace tovrax::netstack {

constexpr uint8_t kNextTcp = 6;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
constexpr size_t kIp6Header = 40;
constexpr size_t kTcpHeader = 20;
constexpr uint32_t kDefaultPeerMss = 1220;  // IPv6 minimum MTU less the headers
constexpr size_t kListenBacklog = 128;
constexpr uint16_t kEphemeralFirst = 49152;

inline bool seqLT(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool seqLE(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool seqGT(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool seqGE(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void wr16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline Error sysErr(const Sentinel& s, int code) {
  Error e(errnoText(code), s);
  e.attach(SysErrno{code});
  return e;
}

// A fixed-capacity byte ring. Storage is allocated on first use and left uninitialised, so idle
// connections cost no memory pages.
class Ring {
 public:
  explicit Ring(size_t cap = 0) : cap_(cap) {}
  size_t size() const { return size_; }
  size_t cap() const { return cap_; }
  size_t space() const { return cap_ - size_; }
  bool empty() const { return size_ == 0; }
  size_t push(ByteView d) {
    size_t n = std::min(d.size(), space());
    if (n == 0) return 0;
    ensure();
    size_t tail = (head_ + size_) % cap_;
    size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, d.data(), first);
    std::memcpy(buf_.get(), d.data() + first, n - first);
    size_ += n;
    return n;
  }
  void peek(size_t off, uint8_t* dst, size_t n) const {
    size_t at = (head_ + off) % cap_;
    size_t first = std::min(n, cap_ - at);
    std::memcpy(dst, buf_.get() + at, first);
    std::memcpy(dst + first, buf_.get(), n - first);
  }
  void appendTo(Bytes& out, size_t off, size_t n) const {
    size_t at = (head_ + off) % cap_;
    size_t first = std::min(n, cap_ - at);
    out.insert(out.end(), buf_.get() + at, buf_.get() + at + first);
    out.insert(out.end(), buf_.get(), buf_.get() + (n - first));
  }
  void consume(size_t n) {
    // The head is not reset when the ring empties: a writer may be filling the tail outside the lock.
    n = std::min(n, size_);
    if (cap_) head_ = (head_ + n) % cap_;
    size_ -= n;
  }
  size_t pop(std::span<uint8_t> dst) {
    size_t n = std::min(dst.size(), size_);
    if (n == 0) return 0;
    peek(0, dst.data(), n);
    consume(n);
    return n;
  }
  void clear() {
    size_ = 0;
    head_ = 0;
  }
  // The first contiguous run of stored bytes (at most n).
  std::span<const uint8_t> headRun(size_t n) const {
    n = std::min(n, size_);
    if (n == 0) return {};
    return {buf_.get() + head_, std::min(n, cap_ - head_)};
  }
  // The first contiguous run of free space (at most n), allocated if need be. Bytes copied there
  // become part of the ring with commit(); until then readers and writers of the stored bytes do
  // not touch it.
  std::span<uint8_t> tailRun(size_t n) {
    n = std::min(n, space());
    if (n == 0) return {};
    ensure();
    size_t tail = (head_ + size_) % cap_;
    return {buf_.get() + tail, std::min(n, cap_ - tail)};
  }
  void commit(size_t n) { size_ += std::min(n, space()); }

 private:
  void ensure() {
    if (!buf_) buf_.reset(new uint8_t[cap_]);
  }
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, head_ = 0, size_ = 0;
};

// Received bytes not yet read. Large payloads stay in the packet buffer they arrived in (the
// inbound task hands it over), so the only copy on the way in is the one into that buffer; small
// ones are gathered into shared buffers so that a flood of tiny segments cannot pin a buffer each.
class RecvQueue {
 public:
  explicit RecvQueue(size_t cap = 0) : cap_(cap) {}
  size_t size() const { return bytes_; }
  size_t cap() const { return cap_; }
  size_t space() const { return cap_ - bytes_; }
  bool empty() const { return bytes_ == 0; }
  // Takes up to space() bytes of d; `owner`, when given, holds the buffer d points into and may be
  // taken over.
  // A packet buffer is kept only for a payload of at least `minOwn` bytes, which bounds the memory
  // held per received byte.
  size_t push(ByteView d, std::unique_ptr<uint8_t[]>* owner, size_t minOwn = kOwnMin) {
    size_t n = std::min(d.size(), space());
    if (n == 0) return 0;
    if (owner && *owner && n >= std::max(minOwn, kOwnMin)) {
      q_.push_back(Chunk{std::move(*owner), {}, d.data(), n, 0});
      q_.back().pooled = ownerPooled_;
    } else {
      if (q_.empty() || q_.back().own || q_.back().copy.capacity() - q_.back().copy.size() < n) {
        Chunk c;
        c.copy.reserve(std::max(n, kCopyChunk));
        q_.push_back(std::move(c));
      }
      Chunk& b = q_.back();
      b.copy.insert(b.copy.end(), d.data(), d.data() + n);  // within capacity: no reallocation
      b.data = b.copy.data();
      b.len = b.copy.size();
    }
    bytes_ += n;
    return n;
  }
  // Up to `max` runs covering at most n bytes from the front; they stay valid while only push() runs.
  size_t headRuns(size_t n, ByteView* runs, size_t max) const {
    size_t k = 0;
    for (auto it = q_.begin(); it != q_.end() && n && k < max; ++it, ++k) {
      size_t len = std::min(n, it->len - it->off);
      runs[k] = ByteView(it->data + it->off, len);
      n -= len;
    }
    return k;
  }
  // Whether the next owner buffer handed to push() is a pool buffer.
  void setOwnerPooled(bool p) { ownerPooled_ = p; }
  // Consumes n bytes; pool buffers of finished chunks go to `freed`.
  void consume(size_t n, std::vector<std::unique_ptr<uint8_t[]>>* freed = nullptr) {
    while (n && !q_.empty()) {
      Chunk& f = q_.front();
      size_t k = std::min(n, f.len - f.off);
      f.off += k;
      bytes_ -= k;
      n -= k;
      if (f.off == f.len) {
        if (freed && f.own && f.pooled) freed->push_back(std::move(f.own));
        q_.pop_front();
      }
    }
  }

 private:
  static constexpr size_t kOwnMin = 2048;
  static constexpr size_t kCopyChunk = 16384;
  struct Chunk {
    std::unique_ptr<uint8_t[]> own;
    Bytes copy;
    const uint8_t* data = nullptr;
    size_t len = 0, off = 0;
    bool pooled = false;
  };
  std::deque<Chunk> q_;
  size_t cap_ = 0, bytes_ = 0;
  bool ownerPooled_ = false;
};

enum class State { SynSent, SynRcvd, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait, Closed };

struct ConnKey {
  Ip6Addr remote;
  uint16_t rport;
  uint16_t lport;
  auto operator<=>(const ConnKey&) const = default;
};

struct Segment {
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t flags;
  uint16_t wnd;
  std::optional<uint32_t> mss;
  std::optional<uint8_t> wscale;
  ByteView payload;
};

struct ListenState {
  uint16_t port;
  std::deque<std::shared_ptr<TcpConnState>> ready;
  size_t pending = 0;
  bool closed = false;
  std::condition_variable cv;
};

struct TcpConnState {
  State state = State::Closed;
  Ip6Addr local, remote;
  uint16_t lport = 0, rport = 0;

  // Send side.
  uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0;
  uint32_t sndWnd = 0, sndWl1 = 0, sndWl2 = 0;
  uint8_t sndShift = 0, rcvShift = 0;
  bool wsAgreed = false;
  uint32_t mss = kDefaultPeerMss;
  Ring sndBuf;
  bool finQueued = false, finAcked = false;

  // Receive side.
  uint32_t irs = 0, rcvNxt = 0, rcvAdvWnd = 0;
  RecvQueue rcvBuf;
  bool peerFin = false;

  // User side.
  bool userClosed = false;
  bool writeShut = false;
  int readWaiters = 0, writeWaiters = 0;
  std::optional<Error> err;
  TimePoint readDeadline{}, writeDeadline{};
  std::condition_variable cvRead, cvWrite, cvConnect;

  // Timers (zero: not pending) and retransmission.
  TimePoint rtoAt{}, ackAt{}, timeWaitAt{}, armedAt{};
  Duration rto{};
  int retries = 0;
  bool timing = false;
  uint32_t rttSeq = 0;
  TimePoint rttStart{};
  bool haveRtt = false;
  Duration srtt{}, rttvar{};
  int dupAcks = 0;
  bool inRecovery = false;
  uint32_t recover = 0;
  int unackedSegs = 0;
  bool ackOwed = false;
  bool blocked = false;
  // Work held back while a burst of packets is delivered (see StackCore::batching).
  bool flushQueued = false, ackAtFlush = false;
  int heldWakes = 0;
  std::weak_ptr<ListenState> listener;

  bool synchronized() const { return state != State::SynSent && state != State::SynRcvd && state != State::Closed; }
  uint32_t dataEnd() const { return sndUna + uint32_t(sndBuf.size()); }
  std::string localText() const { return joinHostPort(local, lport); }
  std::string remoteText() const { return joinHostPort(remote, rport); }
};

struct StackCore : PacketDispatcher, std::enable_shared_from_this<StackCore> {
  explicit StackCore(StackOptions o) : opts(o), clock(o.clock ? o.clock : &systemClock()) {
    std::random_device rd;
    rng.seed((uint64_t(rd()) << 32) ^ rd());
    nextPort = uint16_t(kEphemeralFirst + rng() % (65536 - kEphemeralFirst));
  }

  StackOptions opts;
  Clock* clock;
  std::mutex mu;
  LinkEndpoint* link = nullptr;
  std::optional<Ip6Addr> addr;
  bool routed = false;
  bool closed = false;
  std::map<ConnKey, std::shared_ptr<TcpConnState>> conns;
  std::map<uint16_t, std::shared_ptr<ListenState>> listeners;
  std::vector<std::weak_ptr<TcpConnState>> blockedConns;
  bool ownerPooled = false;  // of the packet being delivered (mu held)
  // The packet being delivered is part of a burst that ends with flushDeliveries(): ACKs and
  // reader wake-ups may wait for it, up to kMaxHeld segments per connection (mu held).
  bool batching = false;
  static constexpr int kMaxHeld = 16;
  std::vector<std::shared_ptr<TcpConnState>> flushList;
  std::mt19937_64 rng;
  uint16_t nextPort;
  std::atomic<uint64_t> dropped{0};

  // Inbound packet buffers of bufSize bytes, reused so that the inbound copy lands in warm memory.
  std::mutex poolMu;
  std::vector<std::unique_ptr<uint8_t[]>> pool;
  static constexpr size_t kPoolMax = 768;  // about a full default window of 16 KB packets
  std::atomic<size_t> bufSz{kIp6Header + 1280};  // set with the NIC; read by the inbound task unlocked
  size_t bufSize() const { return bufSz.load(std::memory_order_relaxed); }
  std::unique_ptr<uint8_t[]> packetBuffer(size_t n) override {
    size_t sz = bufSize();
    if (n > sz) return std::unique_ptr<uint8_t[]>(new uint8_t[n]);
    {
      std::lock_guard lock(poolMu);
      if (!pool.empty()) {
        auto b = std::move(pool.back());
        pool.pop_back();
        return b;
      }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[sz]);
  }
  void recycle(std::vector<std::unique_ptr<uint8_t[]>>& bufs) {
    if (bufs.empty()) return;
    std::lock_guard lock(poolMu);
    for (auto& b : bufs)
      if (pool.size() < kPoolMax) pool.push_back(std::move(b));
    bufs.clear();
  }

  uint32_t mtu() const { return link ? link->MTU() : 1280; }
  uint32_t ourMss() const {
    uint32_t m = mtu();
    return m > kIp6Header + kTcpHeader + 64 ? m - uint32_t(kIp6Header + kTcpHeader) : 64;
  }

  void deliverPacket(ByteView packet) override;

  // --- packet output (mu held) ---

  bool emit(TcpConnState* c, Bytes&& pkt) {
    if (closed || !link) return false;
    if (link->queuePacket(std::move(pkt))) return true;
    if (c && !c->blocked) {
      c->blocked = true;
      blockedConns.push_back(find(c));
    }
    return false;
  }

  std::weak_ptr<TcpConnState> find(TcpConnState* c) {
    auto it = conns.find(ConnKey{c->remote, c->rport, c->lport});
    if (it != conns.end() && it->second.get() == c) return it->second;
    return {};
  }

  Bytes buildPacket(const Ip6Addr& src, const Ip6Addr& dst, uint16_t sport, uint16_t dport, uint32_t seq,
                    uint32_t ack, uint8_t flags, uint16_t wnd, ByteView options, const Ring* data, size_t dataOff,
                    size_t dataLen);

  uint16_t windowField(TcpConnState* c, bool syn) {
    size_t free = c->rcvBuf.space();
    uint32_t w;
    if (syn) {
      w = uint32_t(std::min<size_t>(free, 65535));
      c->rcvAdvWnd = w;
    } else {
      w = uint32_t(std::min<size_t>(free >> c->rcvShift, 65535));
      c->rcvAdvWnd = w << c->rcvShift;
    }
    return uint16_t(w);
  }

  bool sendSegment(TcpConnState* c, uint8_t flags, uint32_t seq, size_t dataOff, size_t dataLen);

  void sendAck(TcpConnState* c) {
    if (!sendSegment(c, kAck, c->sndNxt, 0, 0)) c->ackOwed = true;
  }

  void sendRstFor(const Ip6Addr& src, const Ip6Addr& dst, const Segment& s);

  void sendRst(TcpConnState* c);

  // --- timers (mu held) ---

  void schedule(TcpConnState* c);

  void onTimer(const std::shared_ptr<TcpConnState>& cp, TimePoint firedFor);

  void armRto(TcpConnState* c, TimePoint now) { c->rtoAt = now + c->rto; }

  void backoff(TcpConnState* c) { c->rto = std::min<Duration>(c->rto * 2, opts.maxRto); }

  void onRto(TcpConnState* c, TimePoint now);

  void updateRtt(TcpConnState* c, Duration sample);

  // --- output (mu held) ---

  bool canSendData(const TcpConnState* c) const {
    switch (c->state) {
      case State::Established:
      case State::CloseWait:
      case State::FinWait1:
      case State::Closing:
      case State::LastAck:
        return !c->finAcked;
      default:
        return false;
    }
  }

  // Sends what the peer's window allows. `more`: the writer is about to add data, so a partial
  // segment at the end waits for it.
  void output(TcpConnState* c, bool more);

  // Sends the segment at the oldest unacknowledged byte again (fast retransmit, partial ack).
  void retransmitFirst(TcpConnState* c);

  // --- lifecycle (mu held) ---

  void remove(TcpConnState* c);

  void fail(TcpConnState* c, Error e, bool rst);

  void enterTimeWait(TcpConnState* c);

  uint8_t chooseShift(size_t buf) const {
    uint8_t s = 0;
    while (s < 14 && (size_t(65535) << s) < buf) ++s;
    return s;
  }

  std::shared_ptr<TcpConnState> newConn(const Ip6Addr& remote, uint16_t rport, uint16_t lport);

  void applySynOptions(TcpConnState* c, const Segment& s);

  void deliverOwned(std::unique_ptr<uint8_t[]> buf, size_t len) override { deliverBuffer(std::move(buf), len, false); }
  void deliverBatched(std::unique_ptr<uint8_t[]> buf, size_t len) override { deliverBuffer(std::move(buf), len, true); }
  void deliverBuffer(std::unique_ptr<uint8_t[]> buf, size_t len, bool batched);
  void flushDeliveries() override;
  void holdForFlush(TcpConnState* c) {
    if (c->flushQueued) return;
    if (auto sp = find(c).lock()) {
      c->flushQueued = true;
      flushList.push_back(std::move(sp));
    }
  }
  void deliver(ByteView packet, std::unique_ptr<uint8_t[]>* owner, bool pooled, bool batched = false);
  void processSegment(const Ip6Addr& src, const Ip6Addr& dst, const Segment& s, std::unique_ptr<uint8_t[]>* owner);
  void processSynchronized(TcpConnState* c, const Segment& s, std::unique_ptr<uint8_t[]>* owner);
};

// Reads one IPv6 packet carrying TCP: header chain, lengths, checksum and options. False for a
// packet the stack drops (too short, not IPv6 or TCP, bad lengths or checksum).
bool decodeSegment(ByteView packet, Ip6Addr& src, Ip6Addr& dst, Segment& s);

// Sends again on every connection whose output the link refused while it was full.
void kickBlocked(StackCore& core);

}  // namespace tovrax::netstack
