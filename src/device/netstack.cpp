// IPv6 and TCP (RFC 8200, RFC 9293, window scaling of RFC 7323) for the device tunnel.
//
// One mutex per stack guards every connection of it. Inbound packets are processed on the link's
// inbound task; timers (retransmission, delayed acknowledgement, TIME-WAIT) run on the stack's clock;
// readers and writers wait on per-connection condition variables. Sent data stays in the send ring
// until acknowledged, so retransmissions are rebuilt from it and no segment copies are kept.
#include "device/netstack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace tovrax::netstack {

namespace {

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

Error sysErr(const Sentinel& s, int code) {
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

}  // namespace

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
                    size_t dataLen) {
    size_t tcpLen = kTcpHeader + options.size() + dataLen;
    // Headers first, then the payload appended from the ring: no pass that zeroes the payload. The
    // buffer is a recycled one where the link has one, so no fresh memory is touched per packet.
    size_t hdrLen = kIp6Header + kTcpHeader + options.size();
    Bytes pkt = link ? link->takeBuffer() : Bytes{};
    pkt.clear();
    pkt.reserve(hdrLen + dataLen);
    pkt.resize(hdrLen);
    if (dataLen) data->appendTo(pkt, dataOff, dataLen);
    uint8_t* p = pkt.data();
    p[0] = 0x60;
    wr16(p + 4, uint16_t(tcpLen));
    p[6] = kNextTcp;
    p[7] = 64;
    std::memcpy(p + 8, src.b.data(), 16);
    std::memcpy(p + 24, dst.b.data(), 16);
    uint8_t* t = p + kIp6Header;
    wr16(t, sport);
    wr16(t + 2, dport);
    wr32(t + 4, seq);
    wr32(t + 8, ack);
    t[12] = uint8_t(((kTcpHeader + options.size()) / 4) << 4);
    t[13] = flags;
    wr16(t + 14, wnd);
    if (!options.empty()) std::memcpy(t + kTcpHeader, options.data(), options.size());
    // Pseudo-header: addresses, upper-layer length, next header.
    uint8_t ph[8] = {0, 0, 0, 0, 0, 0, 0, kNextTcp};
    wr32(ph, uint32_t(tcpLen));
    uint64_t sum = checksumAdd(0, ByteView(p + 8, 32));
    sum = checksumAdd(sum, ByteView(ph, 8));
    sum = checksumAdd(sum, ByteView(t, tcpLen));
    uint16_t ck = uint16_t(~checksumFold(sum));
    std::memcpy(t + 16, &ck, 2);  // native order, as summed
    return pkt;
  }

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

  bool sendSegment(TcpConnState* c, uint8_t flags, uint32_t seq, size_t dataOff, size_t dataLen) {
    uint8_t opt[8];
    size_t optLen = 0;
    bool syn = flags & kSyn;
    if (syn) {
      opt[0] = 2;
      opt[1] = 4;
      wr16(opt + 2, uint16_t(std::min<uint32_t>(ourMss(), 65535)));
      optLen = 4;
      // Window scale is offered in our SYN, and echoed in a SYN-ACK only when the peer offered it.
      if (c->state == State::SynSent || c->wsAgreed) {
        opt[4] = 1;
        opt[5] = 3;
        opt[6] = 3;
        opt[7] = c->rcvShift;
        optLen = 8;
      }
    }
    uint32_t ack = (flags & kAck) ? c->rcvNxt : 0;
    uint16_t wnd = windowField(c, syn);
    Bytes pkt = buildPacket(c->local, c->remote, c->lport, c->rport, seq, ack, flags, wnd, ByteView(opt, optLen),
                            &c->sndBuf, dataOff, dataLen);
    if (!emit(c, std::move(pkt))) return false;
    if (flags & kAck) {
      c->unackedSegs = 0;
      c->ackAt = {};
      c->ackOwed = false;
    }
    return true;
  }

  void sendAck(TcpConnState* c) {
    if (!sendSegment(c, kAck, c->sndNxt, 0, 0)) c->ackOwed = true;
  }

  void sendRstFor(const Ip6Addr& src, const Ip6Addr& dst, const Segment& s) {
    // RFC 9293 3.10.7.1: answer a segment that belongs to no connection.
    Bytes pkt;
    if (s.flags & kAck) {
      pkt = buildPacket(dst, src, s.dport, s.sport, s.ack, 0, kRst, 0, {}, nullptr, 0, 0);
    } else {
      uint32_t len = uint32_t(s.payload.size()) + ((s.flags & kSyn) ? 1 : 0) + ((s.flags & kFin) ? 1 : 0);
      pkt = buildPacket(dst, src, s.dport, s.sport, 0, s.seq + len, kRst | kAck, 0, {}, nullptr, 0, 0);
    }
    emit(nullptr, std::move(pkt));
  }

  void sendRst(TcpConnState* c) {
    Bytes pkt = buildPacket(c->local, c->remote, c->lport, c->rport, c->sndNxt, c->rcvNxt, kRst | kAck, 0, {},
                            nullptr, 0, 0);
    emit(nullptr, std::move(pkt));
  }

  // --- timers (mu held) ---

  void schedule(TcpConnState* c) {
    if (c->state == State::Closed) return;
    TimePoint t{};
    for (TimePoint x : {c->rtoAt, c->ackAt, c->timeWaitAt})
      if (x != TimePoint{} && (t == TimePoint{} || x < t)) t = x;
    if (t == TimePoint{}) return;
    if (c->armedAt != TimePoint{} && c->armedAt <= t) return;  // an earlier wake-up re-arms itself
    c->armedAt = t;
    std::weak_ptr<StackCore> wcore = weak_from_this();
    std::weak_ptr<TcpConnState> wc = find(c);
    Timer tm = clock->at(t, [wcore, wc, t] {
      auto core = wcore.lock();
      auto conn = wc.lock();
      if (core && conn) core->onTimer(conn, t);
    });
    tm.release();
  }

  void onTimer(const std::shared_ptr<TcpConnState>& cp, TimePoint firedFor) {
    std::lock_guard lock(mu);
    TcpConnState* c = cp.get();
    if (c->armedAt == firedFor) c->armedAt = {};
    if (c->state == State::Closed || closed) return;
    TimePoint now = clock->now();
    if (c->timeWaitAt != TimePoint{} && c->timeWaitAt <= now) {
      remove(c);
      return;
    }
    if (c->ackAt != TimePoint{} && c->ackAt <= now) sendAck(c);
    if (c->rtoAt != TimePoint{} && c->rtoAt <= now) onRto(c, now);
    schedule(c);
  }

  void armRto(TcpConnState* c, TimePoint now) { c->rtoAt = now + c->rto; }

  void backoff(TcpConnState* c) { c->rto = std::min<Duration>(c->rto * 2, opts.maxRto); }

  void onRto(TcpConnState* c, TimePoint now) {
    c->rtoAt = {};
    switch (c->state) {
      case State::SynSent:
      case State::SynRcvd:
        if (++c->retries > opts.maxSynRetransmits) {
          fail(c, sysErr(errConnTimedOut, ETIMEDOUT), false);
          return;
        }
        backoff(c);
        sendSegment(c, c->state == State::SynSent ? kSyn : (kSyn | kAck), c->iss, 0, 0);
        armRto(c, now);
        return;
      default:
        break;
    }
    if (c->sndMax != c->sndUna && !c->finAcked) {
      if (++c->retries > opts.maxRetransmits) {
        fail(c, sysErr(errConnTimedOut, ETIMEDOUT), true);
        return;
      }
      backoff(c);
      // Go back to the oldest unacknowledged byte and send everything again.
      c->sndNxt = c->sndUna;
      c->timing = false;
      c->inRecovery = false;
      c->dupAcks = 0;
      output(c, false);
      if (c->rtoAt == TimePoint{}) armRto(c, now);
      return;
    }
    if (!c->sndBuf.empty() && c->sndWnd == 0) {
      // Zero-window probe: an old sequence number makes the peer answer with its window.
      backoff(c);
      sendSegment(c, kAck, c->sndUna - 1, 0, 0);
      armRto(c, now);
    }
  }

  void updateRtt(TcpConnState* c, Duration sample) {
    if (!c->haveRtt) {
      c->srtt = sample;
      c->rttvar = sample / 2;
      c->haveRtt = true;
    } else {
      Duration d = c->srtt > sample ? c->srtt - sample : sample - c->srtt;
      c->rttvar = (3 * c->rttvar + d) / 4;
      c->srtt = (7 * c->srtt + sample) / 8;
    }
    Duration r = c->srtt + std::max<Duration>(std::chrono::milliseconds(1), 4 * c->rttvar);
    c->rto = std::clamp<Duration>(r, opts.minRto, opts.maxRto);
  }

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
  void output(TcpConnState* c, bool more) {
    if (!canSendData(c) || closed) return;
    TimePoint now = clock->now();
    for (;;) {
      uint32_t end = c->dataEnd();
      if (c->finQueued && c->sndNxt == end + 1) break;  // everything, FIN included, is out
      uint32_t unsent = end - c->sndNxt;
      uint32_t inflight = c->sndNxt - c->sndUna;
      uint32_t wnd = c->sndWnd > inflight ? c->sndWnd - inflight : 0;
      uint32_t n = std::min({unsent, c->mss, wnd});
      bool fin = c->finQueued && n == unsent;
      if (n == 0 && !fin) break;
      if (n < c->mss && n < unsent && inflight > 0) break;  // the window is small: wait for more of it
      if (n < c->mss && more && !fin) break;                // the writer is adding to this segment
      uint8_t flags = kAck | (n > 0 && n == unsent ? kPsh : 0) | (fin ? kFin : 0);
      if (!sendSegment(c, flags, c->sndNxt, c->sndNxt - c->sndUna, n)) break;
      if (!c->timing && n > 0) {
        c->timing = true;
        c->rttSeq = c->sndNxt;
        c->rttStart = now;
      }
      c->sndNxt += n + (fin ? 1 : 0);
      if (seqGT(c->sndNxt, c->sndMax)) c->sndMax = c->sndNxt;
      if (c->rtoAt == TimePoint{}) armRto(c, now);
      if (fin) break;
    }
    if (c->ackOwed) sendAck(c);
    if (c->sndNxt == c->sndUna && !c->sndBuf.empty() && c->sndWnd == 0 && c->rtoAt == TimePoint{}) armRto(c, now);
    schedule(c);
  }

  // Sends the segment at the oldest unacknowledged byte again (fast retransmit, partial ack).
  void retransmitFirst(TcpConnState* c) {
    uint32_t len = uint32_t(c->sndBuf.size());
    uint32_t n = std::min(len, c->mss);
    bool fin = c->finQueued && n == len && seqGT(c->sndMax, c->dataEnd());
    if (n == 0 && !fin) return;
    sendSegment(c, kAck | (fin ? kFin : 0), c->sndUna, 0, n);
    c->timing = false;
  }

  // --- lifecycle (mu held) ---

  void remove(TcpConnState* c) {
    auto it = conns.find(ConnKey{c->remote, c->rport, c->lport});
    if (it != conns.end() && it->second.get() == c) conns.erase(it);
    if (c->state == State::SynRcvd)
      if (auto l = c->listener.lock()) l->pending--;
    c->state = State::Closed;
    c->rtoAt = c->ackAt = c->timeWaitAt = {};
    c->cvRead.notify_all();
    c->cvWrite.notify_all();
    c->cvConnect.notify_all();
  }

  void fail(TcpConnState* c, Error e, bool rst) {
    if (rst && c->synchronized()) sendRst(c);
    if (!c->err) c->err = std::move(e);
    remove(c);
  }

  void enterTimeWait(TcpConnState* c) {
    c->state = State::TimeWait;
    c->rtoAt = {};
    c->timeWaitAt = clock->now() + opts.timeWait;
    c->cvRead.notify_all();
    c->cvWrite.notify_all();
  }

  uint8_t chooseShift(size_t buf) const {
    uint8_t s = 0;
    while (s < 14 && (size_t(65535) << s) < buf) ++s;
    return s;
  }

  std::shared_ptr<TcpConnState> newConn(const Ip6Addr& remote, uint16_t rport, uint16_t lport) {
    auto c = std::make_shared<TcpConnState>();
    c->local = *addr;
    c->remote = remote;
    c->rport = rport;
    c->lport = lport;
    c->sndBuf = Ring(opts.sendBuffer);
    c->rcvBuf = RecvQueue(opts.receiveBuffer);
    c->rcvShift = chooseShift(opts.receiveBuffer);
    c->rto = opts.initialRto;
    c->iss = uint32_t(rng());
    c->sndUna = c->iss;
    c->sndNxt = c->iss + 1;
    c->sndMax = c->sndNxt;
    conns[ConnKey{remote, rport, lport}] = c;
    return c;
  }

  void applySynOptions(TcpConnState* c, const Segment& s) {
    c->mss = std::min(s.mss.value_or(kDefaultPeerMss), ourMss());
    if (c->mss < 64) c->mss = 64;
    if (s.wscale) {
      c->wsAgreed = true;
      c->sndShift = std::min<uint8_t>(*s.wscale, 14);
    } else {
      c->wsAgreed = false;
      c->sndShift = 0;
      c->rcvShift = 0;
    }
  }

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

// --- inbound processing ---

void StackCore::deliverPacket(ByteView p) { deliver(p, nullptr, false); }

void StackCore::deliverBuffer(std::unique_ptr<uint8_t[]> buf, size_t len, bool batched) {
  ByteView p(buf.get(), len);
  bool pooled = len <= bufSize();
  deliver(p, &buf, pooled, batched);
  if (buf && pooled) {  // not kept: straight back to the pool
    std::vector<std::unique_ptr<uint8_t[]>> one;
    one.push_back(std::move(buf));
    recycle(one);
  }
}

void StackCore::flushDeliveries() {
  std::lock_guard lock(mu);
  for (auto& sp : flushList) {
    TcpConnState* c = sp.get();
    c->flushQueued = false;
    if (c->heldWakes > 0) {
      c->heldWakes = 0;
      if (c->readWaiters) c->cvRead.notify_all();
    }
    if (c->ackAtFlush) {
      c->ackAtFlush = false;
      if (c->unackedSegs > 0 && c->state != State::Closed && !closed) sendAck(c);
    }
  }
  flushList.clear();
}

void StackCore::deliver(ByteView p, std::unique_ptr<uint8_t[]>* owner, bool pooled, bool batched) {
  if (p.size() < kIp6Header || (p[0] >> 4) != 6) {
    dropped++;
    return;
  }
  size_t total = kIp6Header + rd16(p.data() + 4);
  if (total > p.size()) {
    dropped++;
    return;
  }
  p = p.first(total);
  uint8_t nh = p[6];
  size_t off = kIp6Header;
  // Hop-by-hop, routing and destination options headers are skipped; fragments are not reassembled.
  while (nh == 0 || nh == 43 || nh == 60) {
    if (off + 8 > total) {
      dropped++;
      return;
    }
    uint8_t next = p[off];
    off += (size_t(p[off + 1]) + 1) * 8;
    nh = next;
  }
  if (nh != kNextTcp || off > total) {
    dropped++;  // not for TCP: ICMPv6 and the like are not answered
    return;
  }
  ByteView t = p.subspan(off);
  if (t.size() < kTcpHeader) {
    dropped++;
    return;
  }
  size_t doff = size_t(t[12] >> 4) * 4;
  if (doff < kTcpHeader || doff > t.size()) {
    dropped++;
    return;
  }
  uint8_t ph[8] = {0, 0, 0, 0, 0, 0, 0, kNextTcp};
  wr32(ph, uint32_t(t.size()));
  uint64_t sum = checksumAdd(0, p.subspan(8, 32));
  sum = checksumAdd(sum, ByteView(ph, 8));
  sum = checksumAdd(sum, t);
  if (checksumFold(sum) != 0xffff) {
    dropped++;
    return;
  }
  Segment s;
  s.sport = rd16(t.data());
  s.dport = rd16(t.data() + 2);
  s.seq = rd32(t.data() + 4);
  s.ack = rd32(t.data() + 8);
  s.flags = t[13];
  s.wnd = rd16(t.data() + 14);
  s.payload = t.subspan(doff);
  for (size_t i = kTcpHeader; i < doff;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff) break;
    uint8_t len = t[i + 1];
    if (len < 2 || i + len > doff) break;
    if (kind == 2 && len == 4) s.mss = rd16(t.data() + i + 2);
    if (kind == 3 && len == 3) s.wscale = t[i + 2];
    i += len;
  }
  Ip6Addr src, dst;
  std::memcpy(src.b.data(), p.data() + 8, 16);
  std::memcpy(dst.b.data(), p.data() + 24, 16);
  std::lock_guard lock(mu);
  ownerPooled = pooled;
  batching = batched;
  processSegment(src, dst, s, owner);
  batching = false;
}

void StackCore::processSegment(const Ip6Addr& src, const Ip6Addr& dst, const Segment& s,
                               std::unique_ptr<uint8_t[]>* owner) {
  if (closed) return;
  if (!addr || dst != *addr) {
    dropped++;
    return;
  }
  auto it = conns.find(ConnKey{src, s.sport, s.dport});
  if (it == conns.end()) {
    if (s.flags & kRst) return;
    if ((s.flags & kSyn) && !(s.flags & kAck)) {
      auto lit = listeners.find(s.dport);
      if (lit != listeners.end() && !lit->second->closed) {
        auto l = lit->second;
        if (l->pending + l->ready.size() >= kListenBacklog) return;  // the peer tries again
        auto c = newConn(src, s.sport, s.dport);
        c->state = State::SynRcvd;
        c->listener = l;
        l->pending++;
        c->irs = s.seq;
        c->rcvNxt = s.seq + 1;
        applySynOptions(c.get(), s);
        c->sndWnd = s.wnd;
        c->sndWl1 = s.seq;
        c->sndWl2 = c->iss;
        sendSegment(c.get(), kSyn | kAck, c->iss, 0, 0);
        armRto(c.get(), clock->now());
        schedule(c.get());
        return;
      }
    }
    sendRstFor(src, dst, s);
    return;
  }
  std::shared_ptr<TcpConnState> keep = it->second;
  TcpConnState* c = keep.get();
  switch (c->state) {
    case State::SynSent: {
      if ((s.flags & kAck) && s.ack != c->iss + 1) {
        if (!(s.flags & kRst)) sendRstFor(src, dst, s);
        return;
      }
      if (s.flags & kRst) {
        if (s.flags & kAck) fail(c, sysErr(errConnRefused, ECONNREFUSED), false);
        return;
      }
      if (!(s.flags & kSyn) || !(s.flags & kAck)) return;  // simultaneous open is not supported
      c->irs = s.seq;
      c->rcvNxt = s.seq + 1;
      applySynOptions(c, s);
      if (c->retries == 0) updateRtt(c, clock->now() - c->rttStart);
      c->sndUna = s.ack;
      c->sndNxt = c->sndMax = s.ack;
      c->sndWnd = s.wnd;
      c->sndWl1 = s.seq;
      c->sndWl2 = s.ack;
      c->state = State::Established;
      c->retries = 0;
      c->rtoAt = {};
      sendAck(c);
      c->cvConnect.notify_all();
      schedule(c);
      return;
    }
    case State::SynRcvd: {
      if (s.flags & kRst) {
        remove(c);
        return;
      }
      if (s.flags & kSyn) {
        if (!(s.flags & kAck) && s.seq == c->irs) sendSegment(c, kSyn | kAck, c->iss, 0, 0);
        return;
      }
      if (!(s.flags & kAck)) return;
      if (s.ack != c->iss + 1) {
        sendRstFor(src, dst, s);
        return;
      }
      c->sndUna = c->sndNxt = c->sndMax = s.ack;
      c->sndWnd = uint32_t(s.wnd) << c->sndShift;
      c->sndWl1 = s.seq;
      c->sndWl2 = s.ack;
      c->state = State::Established;
      c->rtoAt = {};
      c->retries = 0;
      auto l = c->listener.lock();
      c->listener.reset();
      if (l) l->pending--;
      if (!l || l->closed) {
        fail(c, sysErr(errConnRefused, ECONNREFUSED), true);
        return;
      }
      l->ready.push_back(keep);
      l->cv.notify_all();
      processSynchronized(c, s, owner);
      return;
    }
    case State::TimeWait:
      if (s.flags & kRst) {
        remove(c);
        return;
      }
      if (s.flags & kFin) {
        sendAck(c);
        c->timeWaitAt = clock->now() + opts.timeWait;
      }
      return;
    case State::Closed:
      return;
    default:
      processSynchronized(c, s, owner);
  }
}

void StackCore::processSynchronized(TcpConnState* c, const Segment& s, std::unique_ptr<uint8_t[]>* owner) {
  TimePoint now = clock->now();
  uint32_t len = uint32_t(s.payload.size());
  bool fin = s.flags & kFin;
  uint32_t wnd = uint32_t(std::max<size_t>(c->rcvBuf.space(), 1));
  if (s.flags & kRst) {
    // RFC 5961: only an exact match resets; one elsewhere in the window gets a challenge ACK.
    if (s.seq == c->rcvNxt)
      fail(c, sysErr(errConnReset, ECONNRESET), false);
    else if (seqGT(s.seq, c->rcvNxt) && seqLT(s.seq, c->rcvNxt + wnd))
      sendAck(c);
    return;
  }
  if (s.flags & kSyn) {
    sendAck(c);
    return;
  }
  if (!(s.flags & kAck)) return;
  if (seqGE(s.seq, c->rcvNxt + wnd) && (len > 0 || fin)) {
    sendAck(c);
    return;
  }

  // Acknowledgement.
  uint32_t ack = s.ack;
  if (seqGT(ack, c->sndMax)) {
    sendAck(c);
    return;
  }
  uint32_t newWnd = uint32_t(s.wnd) << c->sndShift;
  if (seqGT(ack, c->sndUna)) {
    uint32_t end = c->dataEnd();
    if (c->finQueued && seqGT(ack, end)) {
      c->finAcked = true;
      c->sndBuf.clear();
    } else {
      c->sndBuf.consume(ack - c->sndUna);
    }
    c->sndUna = ack;
    if (seqLT(c->sndNxt, c->sndUna)) c->sndNxt = c->sndUna;
    c->retries = 0;
    if (c->timing && seqGT(ack, c->rttSeq)) {
      updateRtt(c, now - c->rttStart);
      c->timing = false;
    }
    if (c->inRecovery) {
      if (seqGE(ack, c->recover)) {
        c->inRecovery = false;
        c->dupAcks = 0;
      } else {
        retransmitFirst(c);  // a partial acknowledgement: the next hole
      }
    } else {
      c->dupAcks = 0;
    }
    c->rtoAt = c->sndUna == c->sndMax ? TimePoint{} : now + c->rto;
    if (c->writeWaiters) c->cvWrite.notify_all();
  } else if (ack == c->sndUna && len == 0 && !fin && c->sndMax != c->sndUna && newWnd == c->sndWnd) {
    if (++c->dupAcks == 3 && !c->inRecovery) {
      c->inRecovery = true;
      c->recover = c->sndMax;
      retransmitFirst(c);
    }
  }
  if (seqLT(c->sndWl1, s.seq) || (c->sndWl1 == s.seq && seqLE(c->sndWl2, ack))) {
    c->sndWnd = newWnd;
    c->sndWl1 = s.seq;
    c->sndWl2 = ack;
  }
  if (c->finAcked) {
    switch (c->state) {
      case State::FinWait1:
        c->state = State::FinWait2;
        // A closed connection whose peer never finishes is dropped after a while.
        if (c->userClosed) c->timeWaitAt = now + std::max<Duration>(opts.timeWait, std::chrono::seconds(30));
        break;
      case State::Closing:
        enterTimeWait(c);
        schedule(c);
        return;
      case State::LastAck:
        remove(c);
        return;
      default:
        break;
    }
  }

  // Data and FIN.
  if (len > 0 || fin) {
    bool canReceive = c->state == State::Established || c->state == State::FinWait1 || c->state == State::FinWait2;
    if (!canReceive) {
      // Data after the peer's FIN: ignore, but acknowledge so it stops.
      sendAck(c);
    } else if (c->userClosed && len > 0) {
      fail(c, sysErr(errConnReset, ECONNRESET), true);
      return;
    } else if (seqGT(s.seq, c->rcvNxt)) {
      sendAck(c);  // out of order: a duplicate ACK asks for the missing bytes
    } else {
      uint32_t skip = c->rcvNxt - s.seq;
      if (skip > len) {
        sendAck(c);  // wholly old
      } else {
        ByteView data = s.payload.subspan(skip);
        c->rcvBuf.setOwnerPooled(ownerPooled);
        size_t n = c->rcvBuf.push(data, owner, bufSize() / 4);
        c->rcvNxt += uint32_t(n);
        if (n > 0) {
          c->unackedSegs++;
          if (c->readWaiters) {
            if (batching && c->heldWakes < kMaxHeld) {
              c->heldWakes++;
              holdForFlush(c);
            } else {
              c->heldWakes = 0;
              c->cvRead.notify_all();
            }
          }
        }
        bool finOk = fin && n == data.size();
        if (finOk && !c->peerFin) {
          c->rcvNxt += 1;
          c->peerFin = true;
          c->cvRead.notify_all();
          switch (c->state) {
            case State::Established:
              c->state = State::CloseWait;
              break;
            case State::FinWait1:
              c->state = State::Closing;
              break;
            case State::FinWait2:
              enterTimeWait(c);
              break;
            default:
              break;
          }
          sendAck(c);
        } else if (n < data.size() || skip > 0 || data.empty()) {
          sendAck(c);
        } else if (c->unackedSegs >= 2 || (s.flags & kPsh)) {
          // In a burst the acknowledgement waits for its end, as with receive offload, so the
          // peer gets one ACK for up to kMaxHeld segments.
          if (batching && c->unackedSegs < kMaxHeld) {
            c->ackAtFlush = true;
            holdForFlush(c);
          } else {
            sendAck(c);
          }
        } else if (c->ackAt == TimePoint{}) {
          c->ackAt = now + opts.delayedAck;
        }
      }
    }
  }
  output(c, false);
}

void kickBlocked(StackCore& core) {
  std::lock_guard lock(core.mu);
  auto list = std::move(core.blockedConns);
  core.blockedConns.clear();
  for (auto& w : list) {
    auto c = w.lock();
    if (!c) continue;
    c->blocked = false;
    if (c->state != State::Closed) core.output(c.get(), false);
  }
}

// --- addresses and checksums ---

bool Ip6Addr::isUnspecified() const {
  for (uint8_t x : b)
    if (x) return false;
  return true;
}

std::string Ip6Addr::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) return "?";
  return buf;
}

std::optional<Ip6Addr> parseIp(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string t(text);
  Ip6Addr a;
  if (inet_pton(AF_INET6, t.c_str(), a.b.data()) == 1) return a;
  uint8_t v4[4];
  if (inet_pton(AF_INET, t.c_str(), v4) == 1) {
    a.b = {};
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(a.b.data() + 12, v4, 4);
    return a;
  }
  return std::nullopt;
}

std::string joinHostPort(const Ip6Addr& a, uint16_t port) {
  std::string out = "[";
  out += a.text();
  out += "]:";
  out += std::to_string(port);
  return out;
}

uint64_t checksumAdd(uint64_t sum, ByteView d) {
  const uint8_t* p = d.data();
  size_t n = d.size();
  uint64_t a = 0, b = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t w0, w1;
    std::memcpy(&w0, p, 4);
    std::memcpy(&w1, p + 4, 4);
    a += w0;
    b += w1;
  }
  sum += a + b;
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
  }
  if (n) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    sum += w;
  }
  return sum;
}

uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

// --- channel endpoint ---

ChannelEndpoint::ChannelEndpoint(size_t queueSize, uint32_t mtu) : cap_(queueSize ? queueSize : 1), mtu_(mtu) {}

void ChannelEndpoint::Attach(PacketDispatcher* d) { dispatcher_.store(d); }

bool ChannelEndpoint::queuePacket(Bytes&& packet) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (q_.size() >= cap_) {
    wantSpace_ = true;
    return false;
  }
  q_.push_back(std::move(packet));
  if (readers_ > 0) cv_.notify_one();
  return true;
}

Bytes ChannelEndpoint::takeBuffer() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return {};
  Bytes b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void ChannelEndpoint::Recycle(std::vector<Bytes>& packets) {
  std::lock_guard lock(mu_);
  for (Bytes& b : packets)
    if (free_.size() < 256) {
      b.clear();
      free_.push_back(std::move(b));
    }
  packets.clear();
}

void ChannelEndpoint::setOnSpace(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onSpace_ = std::move(fn);
}

std::optional<Bytes> ChannelEndpoint::ReadContext(const Context& ctx) {
  CancelHook hook = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::function<void()> kick;
  std::optional<Bytes> out;
  {
    std::unique_lock lock(mu_);
    readers_++;
    cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.done(); });
    readers_--;
    if (q_.empty() || ctx.done()) return std::nullopt;
    out = std::move(q_.front());
    q_.pop_front();
    if (wantSpace_ && q_.size() <= cap_ / 2) {
      wantSpace_ = false;
      kick = onSpace_;
    }
  }
  if (kick) kick();
  return out;
}

size_t ChannelEndpoint::ReadBatch(const Context& ctx, std::vector<Bytes>& out, size_t max) {
  CancelHook hook = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::function<void()> kick;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    readers_++;
    cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.done(); });
    readers_--;
    if (q_.empty() || ctx.done()) return 0;
    while (n < max && !q_.empty()) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
      ++n;
    }
    if (wantSpace_ && q_.size() <= cap_ / 2) {
      wantSpace_ = false;
      kick = onSpace_;
    }
  }
  if (kick) kick();
  return n;
}

void ChannelEndpoint::InjectInbound(ByteView packet) {
  if (PacketDispatcher* d = dispatcher_.load()) d->deliverPacket(packet);
}

std::unique_ptr<uint8_t[]> ChannelEndpoint::NewInboundBuffer(size_t n) {
  if (PacketDispatcher* d = dispatcher_.load()) return d->packetBuffer(n);
  return std::unique_ptr<uint8_t[]>(new uint8_t[n]);
}

void ChannelEndpoint::InjectInboundOwned(std::unique_ptr<uint8_t[]> packet, size_t len) {
  if (PacketDispatcher* d = dispatcher_.load()) d->deliverOwned(std::move(packet), len);
}

void ChannelEndpoint::InjectInboundBatched(std::unique_ptr<uint8_t[]> packet, size_t len) {
  if (PacketDispatcher* d = dispatcher_.load()) d->deliverBatched(std::move(packet), len);
}

void ChannelEndpoint::FlushInbound() {
  if (PacketDispatcher* d = dispatcher_.load()) d->flushDeliveries();
}

void ChannelEndpoint::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  q_.clear();
  cv_.notify_all();
}

size_t ChannelEndpoint::NumQueued() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

// --- stack ---

NetStack::NetStack(StackOptions opts) : core_(std::make_shared<StackCore>(opts)) {}

NetStack::~NetStack() { Close(); }

Status NetStack::CreateNIC(int id, LinkEndpoint* ep) {
  if (id != 1) return fail("create NIC " + std::to_string(id) + ": only NIC 1 is supported");
  if (!ep) return fail("create NIC 1: no link endpoint");
  {
    std::lock_guard lock(core_->mu);
    if (core_->link) return fail("create NIC 1: duplicate NIC id");
    if (core_->closed) return fail(errStackClosed);
    core_->link = ep;
    core_->bufSz = kIp6Header + std::max<uint32_t>(ep->MTU(), 1280);
  }
  std::weak_ptr<StackCore> w = core_;
  ep->setOnSpace([w] {
    if (auto c = w.lock()) kickBlocked(*c);
  });
  ep->Attach(core_.get());
  return ok();
}

Status NetStack::AddAddress(int nic, const Ip6Addr& a, int prefixLen) {
  std::lock_guard lock(core_->mu);
  if (nic != 1 || !core_->link) return fail("add address: unknown NIC " + std::to_string(nic));
  if (prefixLen < 0 || prefixLen > 128) return fail("add address: bad prefix length");
  if (a.isUnspecified()) return fail("add address: unspecified address");
  core_->addr = a;
  return ok();
}

void NetStack::SetDefaultRoute(int nic) {
  std::lock_guard lock(core_->mu);
  core_->routed = nic == 1 && core_->link;
}

uint64_t NetStack::droppedPackets() const { return core_->dropped.load(); }

void NetStack::Close() {
  std::lock_guard lock(core_->mu);
  StackCore& k = *core_;
  if (k.closed) return;
  auto all = k.conns;
  for (auto& [key, c] : all) k.fail(c.get(), Error(errStackClosed), true);
  k.closed = true;
  for (auto& [port, l] : k.listeners) {
    l->closed = true;
    for (auto& c : l->ready)
      if (!c->err) c->err = Error(errStackClosed);
    l->cv.notify_all();
  }
  k.listeners.clear();
  k.blockedConns.clear();
  k.link = nullptr;  // connections that outlive the stack never reach the link again
}

Result<std::unique_ptr<TcpConn>> NetStack::DialTCP(const Context& ctx, const Ip6Addr& remote, uint16_t port) {
  std::string what = "dial tcp " + joinHostPort(remote, port);
  std::shared_ptr<TcpConnState> c;
  StackCore& k = *core_;
  CancelHook hook = ctx.onCancel([&k, &c] {
    std::lock_guard lock(k.mu);
    if (c) c->cvConnect.notify_all();
  });
  std::unique_lock lock(k.mu);
  if (k.closed) return fail(wrap(what, Error(errStackClosed)));
  if (!k.addr || !k.routed) return fail(wrap(what, sysError("connect", ENETUNREACH)));
  if (port == 0) return fail(wrap(what, sysError("connect", ECONNREFUSED)));
  uint16_t lport = 0;
  for (int i = 0; i < 65536 - kEphemeralFirst; ++i) {
    uint16_t p = k.nextPort;
    k.nextPort = p == 65535 ? kEphemeralFirst : uint16_t(p + 1);
    if (!k.conns.count(ConnKey{remote, port, p}) && !k.listeners.count(p)) {
      lport = p;
      break;
    }
  }
  if (lport == 0) return fail(wrap(what, sysError("connect", EADDRNOTAVAIL)));
  c = k.newConn(remote, port, lport);
  c->state = State::SynSent;
  TimePoint now = k.clock->now();
  c->rttStart = now;
  k.sendSegment(c.get(), kSyn, c->iss, 0, 0);
  k.armRto(c.get(), now);
  k.schedule(c.get());
  c->cvConnect.wait(lock, [&] { return c->state != State::SynSent || ctx.done(); });
  if (c->state == State::SynSent) {
    k.remove(c.get());
    Status st = ctx.err();
    return fail(wrap(what, st ? Error(errCanceled) : std::move(st).error()));
  }
  if (c->state == State::Closed || c->err) {
    Error e = c->err ? *c->err : Error(errStackClosed);
    if (e.is(errStackClosed)) return fail(wrap(what, std::move(e)));
    return fail(wrap(what + ": connect", std::move(e)));
  }
  lock.unlock();
  return std::make_unique<TcpConn>(core_, c);
}

Result<std::unique_ptr<TcpListener>> NetStack::ListenTCP(uint16_t port) {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return fail(wrap("listen tcp", Error(errStackClosed)));
  if (port == 0 || core_->listeners.count(port))
    return fail(wrap("listen tcp port " + std::to_string(port), Error(errPortInUse)));
  auto l = std::make_shared<ListenState>();
  l->port = port;
  core_->listeners[port] = l;
  return std::make_unique<TcpListener>(core_, port);
}

// --- listener ---

TcpListener::TcpListener(std::shared_ptr<StackCore> core, uint16_t port) : core_(std::move(core)), port_(port) {}

TcpListener::~TcpListener() { close(); }

Result<std::unique_ptr<TcpConn>> TcpListener::accept(const Context& ctx) {
  std::shared_ptr<ListenState> l;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->listeners.find(port_);
    if (it == core_->listeners.end()) return fail(wrap("accept tcp", Error(errClosed)));
    l = it->second;
  }
  StackCore& k = *core_;
  CancelHook hook = ctx.onCancel([&k, l] {
    std::lock_guard lock(k.mu);
    l->cv.notify_all();
  });
  std::unique_lock lock(k.mu);
  l->cv.wait(lock, [&] { return !l->ready.empty() || l->closed || ctx.done(); });
  if (!l->ready.empty()) {
    auto c = l->ready.front();
    l->ready.pop_front();
    lock.unlock();
    return std::make_unique<TcpConn>(core_, c);
  }
  if (l->closed) return fail(wrap("accept tcp", Error(errClosed)));
  Status st = ctx.err();
  return fail(wrap("accept tcp", st ? Error(errCanceled) : std::move(st).error()));
}

void TcpListener::close() {
  std::lock_guard lock(core_->mu);
  auto it = core_->listeners.find(port_);
  if (it == core_->listeners.end()) return;
  auto l = it->second;
  core_->listeners.erase(it);
  l->closed = true;
  for (auto& c : l->ready) core_->fail(c.get(), Error(errClosed), true);
  l->ready.clear();
  l->cv.notify_all();
}

// --- connection ---

TcpConn::TcpConn(std::shared_ptr<StackCore> core, std::shared_ptr<TcpConnState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

TcpConn::~TcpConn() { (void)close(); }

std::string TcpConn::localAddr() const { return st_->localText(); }
std::string TcpConn::remoteAddr() const { return st_->remoteText(); }

namespace {
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) {
  if (deadline == TimePoint{}) {
    cv.wait(lock);
    return true;
  }
  return cv.wait_until(lock, deadline) == std::cv_status::no_timeout || std::chrono::steady_clock::now() < deadline;
}
}  // namespace

Result<size_t> TcpConn::read(std::span<uint8_t> buf) {
  TcpConnState* c = st_.get();
  std::unique_lock lock(core_->mu);
  auto ctx = [&] { return "read tcp " + c->localText() + "->" + c->remoteText(); };
  for (;;) {
    if (c->userClosed) return fail(wrap(ctx(), Error(errClosed)));
    if (!c->rcvBuf.empty()) {
      if (buf.empty()) return 0;
      // Copy without the lock, so the inbound task keeps going meanwhile; it only appends.
      ByteView runs[64];
      size_t k = c->rcvBuf.headRuns(buf.size(), runs, 64);
      lock.unlock();
      size_t n = 0;
      for (size_t i = 0; i < k; ++i) {
        std::memcpy(buf.data() + n, runs[i].data(), runs[i].size());
        n += runs[i].size();
      }
      lock.lock();
      c->rcvBuf.consume(n, &freed_);
      core_->recycle(freed_);
      bool open = c->state == State::Established || c->state == State::FinWait1 || c->state == State::FinWait2;
      if (open && !c->peerFin && !core_->closed) {
        size_t free = c->rcvBuf.space();
        size_t adv = c->rcvAdvWnd;
        if (free > adv && free - adv >= 2 * size_t(c->mss) &&
            (adv < c->rcvBuf.cap() / 2 || free - adv >= c->rcvBuf.cap() / 4)) {
          core_->sendAck(c);
          core_->schedule(c);
        }
      }
      return n;
    }
    if (c->peerFin) return 0;
    if (c->err) return fail(wrap(ctx(), *c->err));
    if (c->state == State::Closed) return fail(wrap(ctx(), Error(errClosed)));
    if (c->readDeadline != TimePoint{} && std::chrono::steady_clock::now() >= c->readDeadline)
      return fail(wrap(ctx(), Error(errTimeout)));
    c->readWaiters++;
    waitUntil(c->cvRead, lock, c->readDeadline);
    c->readWaiters--;
  }
}

Status TcpConn::write(ByteView data) {
  TcpConnState* c = st_.get();
  std::unique_lock lock(core_->mu);
  auto ctx = [&] { return "write tcp " + c->localText() + "->" + c->remoteText(); };
  auto refused = [&]() -> std::optional<Error> {
    if (c->userClosed) return wrap(ctx(), Error(errClosed));
    if (c->err) return wrap(ctx(), *c->err);
    if (c->writeShut) return wrap(ctx(), sysError("write", EPIPE));
    if (!core_->canSendData(c)) return wrap(ctx(), Error(errClosed));
    return std::nullopt;
  };
  size_t off = 0;
  while (off < data.size()) {
    if (auto e = refused()) return fail(std::move(*e));
    if (c->sndBuf.space() == 0) {
      if (c->writeDeadline != TimePoint{} && std::chrono::steady_clock::now() >= c->writeDeadline)
        return fail(wrap(ctx(), Error(errTimeout)));
      c->writeWaiters++;
      waitUntil(c->cvWrite, lock, c->writeDeadline);
      c->writeWaiters--;
      continue;
    }
    // Fill free space without the lock; nobody else touches it until commit.
    auto run = c->sndBuf.tailRun(data.size() - off);
    lock.unlock();
    std::memcpy(run.data(), data.data() + off, run.size());
    lock.lock();
    if (auto e = refused()) return fail(std::move(*e));  // closed meanwhile: the bytes are not sent
    c->sndBuf.commit(run.size());
    off += run.size();
    core_->output(c, off < data.size());
  }
  return ok();
}

namespace {
void shutWrite(StackCore& k, TcpConnState* c) {
  if (c->finQueued) return;
  c->finQueued = true;
  c->writeShut = true;
  if (c->state == State::Established)
    c->state = State::FinWait1;
  else if (c->state == State::CloseWait)
    c->state = State::LastAck;
  k.output(c, false);
  c->cvWrite.notify_all();
}
}  // namespace

Status TcpConn::closeWrite() {
  std::lock_guard lock(core_->mu);
  TcpConnState* c = st_.get();
  if (c->userClosed) return fail(Error(errClosed));
  if (c->state == State::Established || c->state == State::CloseWait) shutWrite(*core_, c);
  return ok();
}

Status TcpConn::close() {
  std::lock_guard lock(core_->mu);
  TcpConnState* c = st_.get();
  if (c->userClosed) return ok();
  c->userClosed = true;
  c->cvRead.notify_all();
  c->cvWrite.notify_all();
  switch (c->state) {
    case State::Closed:
    case State::TimeWait:
      return ok();
    case State::SynSent:
    case State::SynRcvd:
      core_->remove(c);
      return ok();
    default:
      break;
  }
  if (!c->rcvBuf.empty()) {
    // Unread data: tell the peer that it was not taken (RFC 1122 4.2.2.13).
    core_->fail(c, Error(errClosed), true);
    return ok();
  }
  shutWrite(*core_, c);
  if (c->state == State::FinWait2)
    c->timeWaitAt = core_->clock->now() + std::max<Duration>(core_->opts.timeWait, std::chrono::seconds(30));
  core_->schedule(c);
  return ok();
}

void TcpConn::abort() {
  std::lock_guard lock(core_->mu);
  TcpConnState* c = st_.get();
  c->userClosed = true;
  if (c->state != State::Closed) core_->fail(c, Error(errClosed), true);
}

Status TcpConn::setReadDeadline(TimePoint t) {
  std::lock_guard lock(core_->mu);
  st_->readDeadline = t;
  st_->cvRead.notify_all();
  return ok();
}

Status TcpConn::setWriteDeadline(TimePoint t) {
  std::lock_guard lock(core_->mu);
  st_->writeDeadline = t;
  st_->cvWrite.notify_all();
  return ok();
}

}  // namespace tovrax::netstack
