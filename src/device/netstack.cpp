// IPv6 and TCP (RFC 8200, RFC 9293, window scaling of RFC 7323) for the device tunnel.
//
// One mutex per stack guards every connection of it. Inbound packets are processed on the link's
// inbound task; timers (retransmission, delayed acknowledgement, TIME-WAIT) run on the stack's clock;
// readers and writers wait on per-connection condition variables. Sent data stays in the send ring
// until acknowledged, so retransmissions are rebuilt from it and no segment copies are kept.
#include "device/netstack_core.h"

#include <set>

namespace tovrax::netstack {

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
