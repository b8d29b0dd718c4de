#include "dtx/connection.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/spawn.h"
#include "dtx/dtx_protocol.h"
#include "dtx/fanout.h"

namespace tovrax::dtx {

namespace p = protocol;

namespace {

constexpr size_t kReadBufferSize = 4096;
constexpr size_t kMaxAbandoned = 256;
constexpr std::string_view kDefaultReceiverName = "dtx.default-receiver";
constexpr std::string_view kDefaultDetail = "no details from the device";
constexpr std::string_view kExpectsReplyKey = "er";

// Reads through a 4096-byte buffer; writes go straight through.
class BufferedStream : public Stream {
 public:
  explicit BufferedStream(Stream& s) : s_(s) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == end_) {
      if (buf.size() >= kReadBufferSize) return s_.read(buf);
      size_t n = TRY(s_.read(buf_));
      if (n == 0) return size_t{0};
      pos_ = 0;
      end_ = n;
    }
    size_t n = std::min(buf.size(), end_ - pos_);
    std::copy_n(buf_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status write(ByteView data) override { return s_.write(data); }
  Status close() override { return s_.close(); }
  Status setReadDeadline(TimePoint t) override { return s_.setReadDeadline(t); }
  Status setWriteDeadline(TimePoint t) override { return s_.setWriteDeadline(t); }

 private:
  Stream& s_;
  uint8_t buf_[kReadBufferSize];
  size_t pos_ = 0, end_ = 0;
};

Clock& clockOf(const DtxOptions& o) { return o.clock ? *o.clock : systemClock(); }

std::string firstPayloadText(const DtxMessage& m) {
  if (m.payload.empty()) return std::string(kDefaultDetail);
  return plist::archiveValueText(m.payload[0]);
}

const std::string* firstText(const DtxMessage& m) {
  if (m.payload.empty()) return nullptr;
  return m.payload[0].asString();
}

Bytes archivedText(std::string_view s) {
  // Texts always archive.
  auto b = plist::archiveObject(DtxValue(std::string(s)));
  return b ? std::move(*b) : Bytes{};
}

std::string auxText(const DtxMessage& m) {
  std::string out = "[";
  for (size_t i = 0; i < m.auxiliary.values.size(); ++i)
    out += (i ? " " : "") + formatDtxValue(m.auxiliary.values[i]);
  return out + "]";
}

}  // namespace

// A task that runs the deliveries of one dispatcher in order, off the reader.
struct DtxChannel::Delivery {
  explicit Delivery(size_t cap) : q(cap) {}
  Chan<std::function<void()>> q;
  bool post(std::function<void()> fn) { return q.trySend(std::move(fn)); }
};

std::string formatDtxValue(const DtxValue& v) {
  if (const Bytes* b = v.asBytes()) {
    if (b->size() <= 32) return "bytes(" + toHex(*b) + ")";
    return "bytes[" + std::to_string(b->size()) + "](" + toHex(ByteView(*b).first(32)) + "...)";
  }
  if (v.empty()) return "<nil>";
  return plist::archiveValueText(v);
}

// ---------------------------------------------------------------- dispatchers

void DtxDefaultDispatcher::Dispatch(DtxMessage m) {
  if (auto c = connection.lock()) c->sendAck(m);
}

void DtxNullDispatcher::Dispatch(DtxMessage m) { offerNewest(*queue, m); }

class GlobalChannelDispatcher : public DtxDispatcher {
 public:
  explicit GlobalChannelDispatcher(DtxConnection* c) : c_(c) {}
  void Dispatch(DtxMessage m) override;

 private:
  DtxConnection* c_;  // owns the global channel; runs only on its reader
};

// ---------------------------------------------------------------- channel

DtxChannel::DtxChannel(int64_t code, std::string name, std::weak_ptr<DtxConnection> conn, DtxDispatcherPtr d,
                       int64_t nextIdentifier, const DtxOptions& opts, bool inlineDispatch)
    : code_(code),
      name_(std::move(name)),
      conn_(std::move(conn)),
      dispatcher_(std::move(d)),
      opts_(opts),
      inline_(inlineDispatch),
      clock_(clockOf(opts)),
      timeout_(opts.callTimeout),
      nextIdentifier_(nextIdentifier) {}

DtxChannel::~DtxChannel() {
  if (delivery_) delivery_->q.close();
}

Status DtxChannel::FaultErr() const {
  if (!fault_.done()) return ok();
  std::lock_guard lock(mu_);
  return fail(*faultErr_);
}

Status DtxChannel::RejectedErr() const {
  if (!rejected_.done()) return ok();
  std::lock_guard lock(mu_);
  return fail(*rejectedErr_);
}

void DtxChannel::markChannelFault(Error e) {
  {
    std::lock_guard lock(mu_);
    if (faultErr_) return;
    faultErr_ = std::make_unique<Error>(std::move(e));
  }
  fault_.cancel();
}

void DtxChannel::markChannelRejected(Error e) {
  {
    std::lock_guard lock(mu_);
    if (rejectedErr_) return;
    rejectedErr_ = std::make_unique<Error>(std::move(e));
  }
  rejected_.cancel();
}

size_t DtxChannel::pendingWaiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

size_t DtxChannel::pendingAssemblers() const {
  std::lock_guard lock(mu_);
  return assemblers_.size();
}

Status DtxChannel::Send(bool expectsReply, uint32_t messageType, ByteView payload, const DtxAuxiliary& aux) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = takeIdentifierLocked();
  }
  Bytes bytes = TRY(encodeDtxMessage(id, 0, code_, expectsReply, messageType, payload, aux));
  auto conn = conn_.lock();
  if (!conn) return fail(errDtxConnectionClosed);
  return conn->Send(bytes);
}

Result<DtxMessage> DtxChannel::sendAndWait(const Context& ctx, bool expectsReply, uint32_t type, ByteView payload,
                                           const DtxAuxiliary& aux) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = takeIdentifierLocked();
  }
  Bytes bytes = TRY(encodeDtxMessage(id, 0, code_, expectsReply, type, payload, aux));
  auto key = static_cast<uint32_t>(id);
  auto waiter = std::make_shared<Chan<Result<DtxMessage>>>(1);
  auto drop = [&] {
    std::lock_guard lock(mu_);
    if (auto it = waiters_.find(key); it != waiters_.end() && it->second == waiter) waiters_.erase(it);
  };
  {
    std::lock_guard lock(mu_);
    if (shut_) return fail(*shutErr_);
    waiters_[key] = waiter;
  }
  auto conn = conn_.lock();
  if (!conn) {
    drop();
    return fail(errDtxConnectionClosed);
  }
  if (Status st = conn->Send(bytes); !st) {
    drop();
    return fail(std::move(st).error());
  }
  conn.reset();
  auto got = waiter->recv(ctx);
  if (got) return std::move(*got);
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(key);
    if (it != waiters_.end() && it->second == waiter) {
      waiters_.erase(it);
      // The device may still answer; that late reply is absorbed, not dispatched.
      abandoned_.push_back(key);
      if (abandoned_.size() > kMaxAbandoned) abandoned_.erase(abandoned_.begin());
    }
  }
  if (auto late = waiter->tryRecv()) return std::move(*late);
  Status why = ctx.err();
  Error cause = why ? Error(errDeadlineExceeded) : why.error();
  return fail(wrap("dtx: no reply to message " + std::to_string(key) + " on channel " + std::to_string(code_),
                   std::move(cause)));
}

Result<DtxMessage> DtxChannel::invokeMethod(const Context& ctx, std::string_view selector, const DtxAuxiliary& aux) {
  TRY(FaultErr());
  Bytes payload = archivedText(selector);
  DtxMessage reply = TRY(sendAndWait(ctx, true, p::kTypeMethodInvocation, payload, aux));
  if (reply.HasError()) {
    Error e("dtx: " + std::string(selector) + " failed on " + name_ + ": " + firstPayloadText(reply), errDtxCallFailed);
    e.attach(reply);
    return fail(std::move(e));
  }
  return reply;
}

Result<DtxMessage> DtxChannel::MethodCall(std::string_view selector, const DtxValues& args) {
  Context ctx = Context::background().withTimeout(timeout_.load(), clock_);
  auto r = MethodCallWithContext(ctx, selector, args);
  ctx.cancel();
  return r;
}

Result<DtxMessage> DtxChannel::MethodCallWithContext(const Context& ctx, std::string_view selector,
                                                     const DtxValues& args) {
  Context use = ctx;
  bool own = !ctx.deadline();
  if (own) use = ctx.withTimeout(timeout_.load(), clock_);
  DtxAuxiliary aux;
  for (const auto& a : args) TRY(aux.AddNsKeyedArchivedObject(a));
  auto r = invokeMethod(use, selector, aux);
  if (own) use.cancel();
  return r;
}

Result<DtxMessage> DtxChannel::MethodCallWithAuxiliary(std::string_view selector, const DtxAuxiliary& aux) {
  Context ctx = Context::background().withTimeout(timeout_.load(), clock_);
  auto r = invokeMethod(ctx, selector, aux);
  ctx.cancel();
  return r;
}

Status DtxChannel::MethodCallAsync(std::string_view selector, const DtxValues& args) {
  TRY(FaultErr());
  Bytes payload = archivedText(selector);
  DtxAuxiliary aux;
  for (const auto& a : args) TRY(aux.AddNsKeyedArchivedObject(a));
  return Send(false, p::kTypeMethodInvocation, payload, aux);
}

void DtxChannel::RegisterMethodForRemote(std::string_view selector) {
  auto q = std::make_shared<Chan<DtxMessage>>(opts_.receiverQueue);
  std::lock_guard lock(mu_);
  if (shut_) q->close();
  receivers_[std::string(selector)] = std::move(q);
}

Result<DtxMessage> DtxChannel::ReceiveMethodCall(std::string_view selector) {
  return ReceiveMethodCallWithContext(Context::background(), selector);
}

Result<DtxMessage> DtxChannel::ReceiveMethodCallWithContext(const Context& ctx, std::string_view selector) {
  std::shared_ptr<Chan<DtxMessage>> q;
  {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(selector);
    if (it == receivers_.end()) return fail("dtx: selector " + std::string(selector) + " is not registered on " + name_);
    q = it->second;
  }
  auto m = q->recv(ctx);
  if (m) return std::move(*m);
  if (m.error().is(errChanClosed)) {
    std::lock_guard lock(mu_);
    if (shutErr_) return fail(*shutErr_);
  }
  return fail(std::move(m).error());
}

void DtxChannel::expireAssemblersLocked(TimePoint now) {
  for (auto it = assemblers_.begin(); it != assemblers_.end();) {
    if (now - it->second.started >= opts_.assemblerTimeout) {
      log::debug("dtx: dropped an incomplete fragmented message", {{"channel", name_}, {"id", it->first}});
      it = assemblers_.erase(it);
    } else {
      ++it;
    }
  }
}

void DtxChannel::Dispatch(DtxMessage m) {
  std::unique_lock lock(mu_);
  if (int64_t{m.identifier} >= nextIdentifier_) nextIdentifier_ = int64_t{m.identifier} + 1;

  if (m.messageType() == p::kTypeMethodInvocation) {
    if (const std::string* sel = firstText(m)) {
      if (auto it = receivers_.find(*sel); it != receivers_.end()) {
        auto q = it->second;
        std::string selector = *sel;
        lock.unlock();
        if (!q->trySend(std::move(m)))
          log::debug("dtx: device call dropped, its receiver is behind", {{"channel", name_}, {"selector", selector}});
        return;
      }
    }
  }
  if (m.fragmentCount <= 1) {
    lock.unlock();
    deliverToChannel(std::move(m));
    return;
  }
  TimePoint now = clock_.now();
  expireAssemblersLocked(now);
  if (m.fragmentIndex == 0) {
    assemblers_.erase(m.identifier);
    while (!assemblers_.empty() && assemblers_.size() >= std::max<size_t>(1, opts_.maxAssemblers)) {
      auto oldest = std::min_element(assemblers_.begin(), assemblers_.end(),
                                     [](auto& a, auto& b) { return a.second.started < b.second.started; });
      log::debug("dtx: dropped an incomplete fragmented message", {{"channel", name_}, {"id", oldest->first}});
      assemblers_.erase(oldest);
    }
    assemblers_.emplace(m.identifier, Assembly{DtxFragmentAssembler(m), now});
    if (m.expectsReply)
      if (auto c = conn_.lock()) c->sendAck(m);
    return;
  }
  auto it = assemblers_.find(m.identifier);
  if (it == assemblers_.end()) {
    log::debug("dtx: fragment without its first fragment dropped", {{"channel", name_}, {"id", m.identifier}});
    return;
  }
  DtxFragmentAssembler& a = it->second.assembler;
  if (!a.AddFragment(m)) {
    log::debug("dtx: fragment refused", {{"channel", name_}, {"id", m.identifier}});
    return;
  }
  if (a.IsBroken()) {
    log::debug("dtx: fragments do not add up to their message", {{"channel", name_}, {"id", m.identifier}});
    assemblers_.erase(it);
    return;
  }
  if (!a.HasFinished()) return;
  auto joined = a.Extract();
  assemblers_.erase(it);
  lock.unlock();
  if (!joined) return;
  auto decoded = decodeDtxMessage(*joined);
  if (!decoded || !decoded->rest.empty()) {
    log::debug("dtx: joined message dropped", {{"channel", name_}, {"err", decoded ? Error("bytes left over") : decoded.error()}});
    return;
  }
  deliverToChannel(std::move(decoded->message));
}

void DtxChannel::deliverToChannel(DtxMessage m) {
  if (m.conversationIndex > 0 && m.messageType() != p::kTypeObject) {
    std::unique_lock lock(mu_);
    if (auto it = waiters_.find(m.identifier); it != waiters_.end()) {
      Waiter w = std::move(it->second);
      waiters_.erase(it);
      lock.unlock();
      (void)w->trySend(std::move(m));
      return;
    }
    if (auto it = std::find(abandoned_.begin(), abandoned_.end(), m.identifier); it != abandoned_.end()) {
      abandoned_.erase(it);
      lock.unlock();
      log::debug("dtx: late reply absorbed", {{"channel", name_}, {"id", m.identifier}});
      return;
    }
    lock.unlock();
    if (m.HasError()) {
      std::string detail = firstPayloadText(m);
      if (detail.find(p::kChannelRejectionMarker) != std::string::npos) {
        log::debug("dtx: channel rejected by the device", {{"channel", name_}, {"detail", detail}});
        markChannelRejected(Error("dtx: channel " + name_ + " was rejected by the device", errDtxChannelRejected));
      } else {
        markChannelRejected(Error("dtx: channel " + name_ + " was rejected: " + detail, errDtxChannelRejected));
      }
      return;
    }
  }
  if (m.messageType() == p::kTypeCompressed) m.payloadHeader.messageType = p::kTypeObject;
  handToDispatcher(std::move(m));
}

void DtxChannel::handToDispatcher(DtxMessage m) {
  if (!dispatcher_) return;
  if (inline_) {
    dispatcher_->Dispatch(std::move(m));
    return;
  }
  std::shared_ptr<Delivery> d;
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    if (!delivery_)
      if (auto c = conn_.lock()) delivery_ = c->startDelivery("dtx channel " + name_);
    d = delivery_;
  }
  if (!d) return;
  DtxDispatcherPtr target = dispatcher_;
  auto shared = std::make_shared<DtxMessage>(std::move(m));
  if (!d->post([target, shared] { target->Dispatch(std::move(*shared)); }))
    log::debug("dtx: message dropped, its dispatcher is behind", {{"channel", name_}});
}

void DtxChannel::shutdown(const Error& why) {
  std::map<uint32_t, Waiter> waiters;
  std::vector<std::shared_ptr<Chan<DtxMessage>>> receivers;
  std::shared_ptr<Delivery> d;
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    shut_ = true;
    shutErr_ = std::make_unique<Error>(why);
    waiters.swap(waiters_);
    for (auto& [k, q] : receivers_) receivers.push_back(q);
    d = delivery_;
  }
  for (auto& [k, w] : waiters) (void)w->trySend(fail(why));
  for (auto& q : receivers) q->close();
  if (d) d->q.close();
}

// ---------------------------------------------------------------- connection

DtxConnection::DtxConnection(StreamPtr stream, DtxOptions opts)
    : stream_(std::move(stream)), opts_(opts), channelRequests_(opts.channelRequestQueue) {}

DtxConnection::~DtxConnection() {
  if (stream_) (void)stream_->close();
  closeDtxConnection(Error(errDtxConnectionClosed), false);
  joinWorkers();
}

DtxConnectionPtr newDtxConnection(StreamPtr stream, DtxOptions opts) {
  DtxConnectionPtr c(new DtxConnection(std::move(stream), opts));
  c->start();
  return c;
}

DtxChannelPtr DtxConnection::makeChannel(int64_t code, std::string name, DtxDispatcherPtr d, int64_t nextIdentifier,
                                         bool inlineDispatch) {
  return DtxChannelPtr(
      new DtxChannel(code, std::move(name), weak_from_this(), std::move(d), nextIdentifier, opts_, inlineDispatch));
}

void DtxConnection::start() {
  global_ = makeChannel(0, "global", std::make_shared<GlobalChannelDispatcher>(this), 5, true);
  if (stream_) {
    auto self = shared_from_this();
    std::lock_guard lock(workersMu_);
    workers_.emplace_back([self] { runGuarded("dtx reader", [&] { self->readLoop(); }); });
    readerId_ = workers_.back().get_id();
  } else {
    closeDtxConnection(Error(errDtxConnectionClosed), true);
  }
  announceCapabilities();
}

std::shared_ptr<DtxChannel::Delivery> DtxConnection::startDelivery(const std::string& name) {
  auto d = std::make_shared<DtxChannel::Delivery>(opts_.deliveryQueue);
  std::lock_guard lock(workersMu_);
  workers_.emplace_back([d, name] {
    for (;;) {
      auto fn = d->q.recv();
      if (!fn) return;
      runGuarded(name, *fn);
    }
  });
  return d;
}

void DtxConnection::joinWorkers() {
  std::vector<std::thread> ws;
  {
    std::lock_guard lock(workersMu_);
    ws.swap(workers_);
  }
  for (auto& t : ws) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
}

void DtxConnection::announceCapabilities() {
  plist::ArchiveDict caps;
  caps[std::string(p::kCapBlockCompression)] = DtxValue(p::kCapBlockCompressionValue);
  caps[std::string(p::kCapConnection)] = DtxValue(p::kCapConnectionValue);
  DtxAuxiliary aux;
  if (!aux.AddNsKeyedArchivedObject(DtxValue(caps))) return;
  (void)global_->Send(false, p::kTypeMethodInvocation, archivedText(p::kSelNotifyCapabilities), aux);
}

Status DtxConnection::Send(ByteView b) {
  if (b.size() >= 32 && log::enabled(log::Level::debug)) {
    Cursor c(b.subspan(16, 16));
    uint32_t id = c.le32(), ci = c.le32();
    auto ch = static_cast<int32_t>(c.le32());
    uint32_t er = c.le32();
    log::debug("dtx: tx", {{"len", b.size()}, {"id", id}, {"ci", ci}, {"ch", ch}, {kExpectsReplyKey, er}});
  }
  if (!stream_) return fail(errDtxConnectionClosed);
  std::lock_guard lock(sendMu_);
  return stream_->write(b);
}

void DtxConnection::sendAck(const DtxMessage& m) {
  if (m.expectsReply) (void)Send(buildDtxAck(m));
}

void DtxConnection::readLoop() {
  BufferedStream in(*stream_);
  for (;;) {
    auto m = readDtxMessage(in);
    if (!m) {
      const Error& e = m.error();
      bool clean = e.is(errEOF) || e.text().find(errClosed.text) != std::string::npos;
      closeDtxConnection(clean ? Error(errDtxConnectionClosed) : e, true);
      return;
    }
    if (auto ch = channel(static_cast<int64_t>(m->channelCode))) ch->Dispatch(std::move(*m));
    else global_->Dispatch(std::move(*m));
  }
}

void DtxConnection::closeDtxConnection(Error e, bool record) {
  std::vector<DtxChannelPtr> chans;
  std::shared_ptr<DtxChannel::Delivery> d;
  Error why = Error(errDtxConnectionClosed);
  {
    std::lock_guard lock(closeMu_);
    if (ended_) return;
    ended_ = true;
    if (record) closeErr_ = std::make_unique<Error>(e);
    if (!e.is(errDtxConnectionClosed)) why = wrap(errDtxConnectionClosed.text, e, errDtxConnectionClosed);
  }
  closed_.cancel();
  channelRequests_.close();
  {
    std::lock_guard lock(channelsMu_);
    for (auto& [k, ch] : channels_) chans.push_back(ch);
  }
  if (global_) chans.push_back(global_);
  for (auto& ch : chans) ch->shutdown(why);
  {
    std::unique_lock lock(dispatcherMu_);
    d = delivery_;
  }
  if (d) d->q.close();
}

Status DtxConnection::Err() const {
  std::lock_guard lock(closeMu_);
  if (closeErr_) return fail(*closeErr_);
  return ok();
}

Status DtxConnection::Close() {
  Status st = ok();
  if (!stream_) {
    closeDtxConnection(Error(errDtxConnectionClosed), true);
  } else {
    st = stream_->close();
    closeDtxConnection(st ? Error(errDtxConnectionClosed) : st.error(), !st);
  }
  joinWorkers();
  return st;
}

DtxChannelPtr DtxConnection::channel(int64_t code) const {
  std::lock_guard lock(channelsMu_);
  auto it = channels_.find(code);
  return it == channels_.end() ? nullptr : it->second;
}

void DtxConnection::storeChannel(const DtxChannelPtr& ch) {
  {
    std::lock_guard lock(channelsMu_);
    channels_[ch->Code()] = ch;
  }
  // A channel stored after the end still wakes its callers at once.
  if (closed_.done()) ch->shutdown(Error(errDtxConnectionClosed));
}

void DtxConnection::SetMessageDispatcher(DtxDispatcherPtr d) {
  std::unique_lock lock(dispatcherMu_);
  dispatcher_ = std::move(d);
}

void DtxConnection::Dispatch(DtxMessage m) {
  DtxDispatcherPtr d;
  std::shared_ptr<DtxChannel::Delivery> task;
  {
    std::unique_lock lock(dispatcherMu_);
    d = dispatcher_;
    if (!d) return;
    if (!delivery_ && !closed_.done()) delivery_ = startDelivery("dtx connection dispatcher");
    task = delivery_;
  }
  if (!task) return;
  auto shared = std::make_shared<DtxMessage>(std::move(m));
  if (!task->post([d, shared] { d->Dispatch(std::move(*shared)); }))
    log::debug("dtx: message dropped, the connection dispatcher is behind");
}

Result<DtxChannelPtr> DtxConnection::RequestChannelIdentifier(std::string_view identifier, DtxDispatcherPtr d,
                                                              const std::vector<DtxChannelOption>& options) {
  int64_t code;
  {
    std::lock_guard lock(sendMu_);
    code = nextChannelCode_++;
  }
  DtxAuxiliary aux;
  aux.AddInt32(static_cast<uint32_t>(code));
  aux.AddBytes(archivedText(identifier));
  Context ctx = Context::background().withTimeout(opts_.callTimeout, clockOf(opts_));
  log::debug("dtx: request channel", {{"identifier", identifier}});
  auto reply = global_->sendAndWait(ctx, true, p::kTypeMethodInvocation, archivedText(p::kSelRequestChannel), aux);
  ctx.cancel();
  std::string what = "dtx: open channel \"" + std::string(identifier) + "\"";
  if (!reply) {
    log::debug("dtx: channel request failed", {{"identifier", identifier}, {"err", reply.error()}});
    return fail(wrap(what, std::move(reply).error()));
  }
  if (reply->HasError()) {
    std::string detail = firstPayloadText(*reply);
    log::debug("dtx: channel request refused", {{"identifier", identifier}, {"err", detail}});
    return fail(Error(what + ": refused by the device: " + detail, errDtxChannelRefused));
  }
  log::debug("dtx: channel opened", {{"identifier", identifier}, {"code", code}});
  auto ch = makeChannel(code, std::string(identifier), std::move(d), 1);
  for (const auto& o : options) o(*ch);
  storeChannel(ch);
  return ch;
}

Result<DtxChannelPtr> DtxConnection::ForChannelRequest(const Context& ctx, DtxDispatcherPtr d) {
  auto m = channelRequests_.recv(ctx);
  if (!m) {
    if (m.error().is(errChanClosed)) return fail(errDtxConnectionClosed);
    return fail(std::move(m).error());
  }
  const DtxValues& args = m->auxiliary.values;
  const Bytes* b = args.size() > 1 ? args[1].asBytes() : nullptr;
  if (!b) return fail("dtx: channel request from the device without an identifier");
  auto values = plist::unarchiveObjects(*b);
  if (!values || values->empty() || !(*values)[0].asString())
    return fail("dtx: channel request from the device with an unreadable identifier");
  auto ch = makeChannel(-1, *(*values)[0].asString(), std::move(d), 1);
  storeChannel(ch);
  return ch;
}

DtxChannelPtr DtxConnection::AddDefaultChannelReceiver(DtxDispatcherPtr d) {
  auto ch = makeChannel(-1, std::string(kDefaultReceiverName), std::move(d), 1);
  storeChannel(ch);
  return ch;
}

void DtxConnection::faultNotifiedChannel(const DtxMessage& m) {
  const DtxValues& args = m.auxiliary.values;
  if (args.empty()) return;
  const DtxValue& v = args[0];
  int64_t code;
  if (auto* u = v.get<uint32_t>()) code = static_cast<int32_t>(*u);
  else if (auto* i = v.get<int32_t>()) code = *i;
  else if (auto* i64 = v.get<int64_t>()) code = *i64;
  else if (auto* u64 = v.get<uint64_t>()) code = static_cast<int64_t>(*u64);
  else {
    log::debug("dtx: channel notice with an unexpected argument", {{"type", plist::archiveTypeName(v)}});
    return;
  }
  int64_t key = code < 0 ? -code : code;
  auto ch = channel(key);
  if (!ch) return;
  log::debug("dtx: channel canceled by the device", {{"channel", ch->Name()}, {"code", key}});
  ch->markChannelFault(Error("dtx: channel " + ch->Name() + " was canceled by the device", errDtxChannelFault));
}

void DtxConnection::globalDispatch(DtxMessage m) {
  if (log::enabled(log::Level::debug))
    log::debug("dtx: global message", {{"type", toString(m.payloadHeader.type())},
                                       {"id", m.identifier},
                                       {"ci", m.conversationIndex},
                                       {"payload", m.payload.empty() ? std::string("<nil>") : formatDtxValue(m.payload[0])},
                                       {"aux", auxText(m)}});
  sendAck(m);
  if (m.payload.empty()) return;
  if (const std::string* sel = firstText(m)) {
    if (*sel == p::kSelNotifyCapabilities) {
      announceCapabilities();
      return;
    }
    if (*sel == p::kSelChannelCanceled) {
      faultNotifiedChannel(m);
      return;
    }
    if (*sel == p::kSelDeviceRequestChannel) {
      if (!channelRequests_.trySend(std::move(m))) log::debug("dtx: channel request from the device dropped, queue full");
      return;
    }
  }
  switch (m.messageType()) {
    case p::kTypeObject:
    case p::kTypeMethodInvocation:
    case p::kTypeResponse:
    case p::kTypeCompressed:
      Dispatch(std::move(m));
      return;
    default:
      return;
  }
}

void GlobalChannelDispatcher::Dispatch(DtxMessage m) { c_->globalDispatch(std::move(m)); }

}  // namespace tovrax::dtx
