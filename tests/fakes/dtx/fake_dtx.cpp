/*
 * Plays the device end of DTX over a stream and lets tests script its answers.
 * FakeDtxDevice::serve wraps each stream in a FakeDtxConn, runs the connect hooks, then reads on
 * the calling thread until reading fails. Messages read are recorded, and method calls become a
 * DtxPeerCall that is looked up in the device's service table. Answers and unasked messages alike
 * leave through FakeDtxConn::send. Each class guards its tables with its own mu_, and handlers run
 * with neither lock held, so they may call back into both.
 */
#include "fakes/dtx/fake_dtx.h"

#include <lz4.h>

#include <algorithm>
#include <thread>

#include "base/spawn.h"
#include "dtx/dtx_protocol.h"
#include "plist/archive.h"
#include "plist/archive_protocol.h"
#include "plist/plist.h"

namespace tovrax::fakes {

namespace p = dtx::protocol;
namespace ap = plist::archive_protocol;
using plist::Value;
using plist::ValuePtr;

namespace {

Bytes archive(const DtxValue& v) {
  auto b = plist::archiveObject(v);
  return b ? std::move(*b) : Bytes{};
}

// The fields add up to the 32 bytes stated in the second one. send() needs this for fragments, as
// encodeDtxMessage writes one header for the whole message.
Bytes header(const DtxPeerMessage& m, uint32_t id, uint16_t index, uint16_t count, uint32_t length) {
  ByteWriter w(32);
  w.le32(p::kMagicLE).le32(32).le16(index).le16(count).le32(length).le32(id).le32(m.conversationIndex);
  w.le32(m.channelCode).le32(m.expectsReply ? 1 : 0);
  return w.take();
}

// "bv41" blocks of an LZ4 stream: each block may refer back into the ones before it.
Bytes compressBlocks(ByteView plain, size_t blockSize) {
  // Zero means one block for the whole input. The floor of 1 keeps the step above zero; empty
  // input then skips the loop and gives just the end marker.
  if (blockSize == 0) blockSize = std::max<size_t>(plain.size(), 1);
  ByteWriter w;
  LZ4_stream_t* st = LZ4_createStream();
  // One stream state serves the whole loop, so a block can point at bytes of earlier ones; that
  // needs plain to stay in place and unchanged until the last call. With 10 bytes and a block size
  // of 4 the blocks hold 4, 4 and 2 bytes.
  for (size_t at = 0; at < plain.size(); at += blockSize) {
    size_t n = std::min(blockSize, plain.size() - at);
    std::vector<char> out(LZ4_compressBound(static_cast<int>(n)));
    int c = LZ4_compress_fast_continue(st, reinterpret_cast<const char*>(plain.data() + at), out.data(),
                                       static_cast<int>(n), static_cast<int>(out.size()), 1);
    w.str(p::kBlockLz4).le32(static_cast<uint32_t>(n)).le32(static_cast<uint32_t>(c));
    w.bytes(ByteView(reinterpret_cast<const uint8_t*>(out.data()), static_cast<size_t>(c)));
  }
  LZ4_freeStream(st);
  w.str(p::kBlockEnd);
  return w.take();
}

ValuePtr uid(uint64_t i) { return Value::uid(i); }

ValuePtr classRecord(std::string_view name) {
  return Value::dict({{ap::kClassNameKey, Value::string(std::string(name))},
                      {ap::kClassChainKey, Value::array({Value::string(std::string(name)), Value::string("NSObject")})}});
}

}  // namespace

// Builds the keyed archive by hand. A uid is an index into the objects list, so the order of the
// entries matters: the error is entry 1, the root, and its class record is entry 7, the last.
// Inserting or moving an entry means renumbering the uids that point at or past it.
Bytes archivedNsError(const std::string& domain, int64_t code, const std::string& description) {
  // $null, the error, its domain, the user info, its one key and value, and the two class records.
  std::vector<ValuePtr> objects = {
      Value::string(std::string(ap::kNullObject)),
      Value::dict({{ap::kClassKey, uid(7)},
                   {ap::kErrorCodeKey, Value::integer(code)},
                   {ap::kErrorDomainKey, uid(2)},
                   {ap::kErrorUserInfoKey, uid(3)}}),
      Value::string(domain),
      Value::dict({{ap::kClassKey, uid(6)},
                   {ap::kDictKeysKey, Value::array({uid(4)})},
                   {ap::kDictValuesKey, Value::array({uid(5)})}}),
      Value::string(std::string(ap::kErrorDescriptionKey)),
      Value::string(description),
      classRecord(ap::kDictionaryClass),
      classRecord(ap::kErrorClass),
  };
  ValuePtr root = Value::dict({{ap::kArchiverKey, Value::string(std::string(ap::kArchiverName))},
                               {ap::kVersionKey, Value::unsignedInteger(ap::kArchiveVersion)},
                               {ap::kTopKey, Value::dict({{ap::kRootKey, uid(1)}})},
                               {ap::kObjectsKey, Value::array(std::move(objects))}});
  Bytes out;
  plist::BytesSink sink(out);
  (void)plist::writeBinaryPlist(sink, root);
  return out;
}

// ---------------------------------------------------------------- calls

DtxPeerMessage DtxPeerCall::replyTemplate(uint32_t type) const {
  DtxPeerMessage r;
  r.identifier = message.identifier;
  r.conversationIndex = message.conversationIndex + 1;
  r.channelCode = message.channelCode;
  r.type = type;
  return r;
}

Status DtxPeerCall::reply(DtxValue v, uint32_t type) const {
  DtxPeerMessage r = replyTemplate(type);
  r.value = std::move(v);
  return conn->send(std::move(r));
}

Status DtxPeerCall::replyEmpty() const { return conn->send(replyTemplate(p::kTypeAck)); }

Status DtxPeerCall::replyError(const std::string& description, int64_t code) const {
  // The archive is already a finished plist, so it goes in as rawPayload; as a value it would be
  // archived a second time.
  DtxPeerMessage r = replyTemplate(p::kTypeError);
  r.rawPayload = archivedNsError("DTXMessage", code, description);
  return conn->send(std::move(r));
}

Status DtxPeerCall::send(DtxPeerMessage m) const { return conn->send(std::move(m)); }

// ---------------------------------------------------------------- connection

FakeDtxConn::FakeDtxConn(FakeDtxDevice& dev, StreamPtr s) : dev_(dev), s_(std::move(s)) {}

Status FakeDtxConn::sendRaw(ByteView bytes) {
  std::lock_guard lock(sendMu_);
  return s_->write(bytes);
}

Status FakeDtxConn::send(DtxPeerMessage m) {
  uint32_t id = m.identifier;
  // Replies carry the identifier of the host's message. Messages the device starts leave it 0 and
  // take the next number, counted per connection from 1.
  if (id == 0) {
    std::lock_guard lock(mu_);
    id = nextIdentifier_++;
  }
  Bytes payload;
  // rawPayload wins when both are set; with neither, the payload is empty.
  if (m.rawPayload) payload = *m.rawPayload;
  else if (m.value) payload = archive(*m.value);
  uint32_t type = m.type;
  if (m.compress) {
    payload = compressBlocks(payload, m.blockSize);
    type = p::kTypeCompressed;
  }
  Bytes whole = TRY(dtx::encodeDtxMessage(id, m.conversationIndex, m.channelCode, m.expectsReply, type, payload, m.aux));
  if (m.fragments <= 1) return sendRaw(whole);
  // Fragments are cut from the finished message: its own header is dropped and the body split
  // again under new ones. The first header gives the full body length, the others the length of
  // their piece.
  ByteView body = ByteView(whole).subspan(32);
  size_t pieces = static_cast<size_t>(m.fragments - 1);
  auto count = static_cast<uint16_t>(m.fragments);
  Bytes out = header(m, id, 0, count, static_cast<uint32_t>(body.size()));
  // Rounded up so that the pieces cover the body: 10 bytes with 4 fragments make 3 pieces of 4, 4
  // and 2. With fewer bytes than pieces, such as 2 bytes in 4, the clamps below leave the last
  // pieces empty and keep the subtraction from wrapping.
  size_t per = (body.size() + pieces - 1) / pieces;
  for (size_t i = 0; i < pieces; ++i) {
    size_t at = std::min(body.size(), i * per);
    size_t n = std::min(per, body.size() - at);
    Bytes h = header(m, id, static_cast<uint16_t>(i + 1), count, static_cast<uint32_t>(n));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), body.begin() + at, body.begin() + at + n);
  }
  // One write for all the fragments, so that no other thread's message lands between them.
  return sendRaw(out);
}

Status FakeDtxConn::push(const std::string& identifier, DtxPeerMessage m) {
  uint32_t code = channelCode(identifier);
  if (code == 0) return fail("simulated device: no channel open for " + identifier);
  m.channelCode = code;
  return send(std::move(m));
}

uint32_t FakeDtxConn::channelCode(const std::string& identifier) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(identifier);
  // 0 can mean not found because channel 0 is the control channel, which exists without a request.
  return it == codes_.end() ? 0 : it->second;
}

Status FakeDtxConn::notifyChannelCanceled(uint32_t code) {
  DtxPeerMessage m;
  m.type = p::kTypeMethodInvocation;
  m.value = DtxValue(std::string(p::kSelChannelCanceled));
  m.aux.AddInt32(code);
  return send(std::move(m));
}

Status FakeDtxConn::callHost(uint32_t channelCode, const std::string& selector, const DtxValues& args,
                             bool expectsReply) {
  DtxPeerMessage m;
  m.channelCode = channelCode;
  m.type = p::kTypeMethodInvocation;
  m.expectsReply = expectsReply;
  m.value = DtxValue(selector);
  // An argument that can't be archived ends the call before anything is sent. handle() doesn't
  // dispatch the host's answer; find it with received() or waitFor().
  for (const auto& a : args) TRY(m.aux.AddNsKeyedArchivedObject(a));
  return send(std::move(m));
}

std::vector<dtx::DtxMessage> FakeDtxConn::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<dtx::DtxMessage> FakeDtxConn::waitFor(const std::function<bool(const dtx::DtxMessage&)>& pred,
                                                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  std::optional<dtx::DtxMessage> found;
  // pred runs with mu_ held, so it must not call methods of this connection that lock it, such as
  // received(). The end of the connection stops the wait early.
  cv_.wait_for(lock, limit, [&] {
    for (const auto& m : received_)
      if (pred(m)) {
        found = m;
        return true;
      }
    return ended_;
  });
  if (!found)
    for (const auto& m : received_)
      if (pred(m)) return m;
  return found;
}

std::vector<dtx::DtxMessage> FakeDtxConn::calls(const std::string& selector) const {
  std::vector<dtx::DtxMessage> out;
  for (auto& m : received())
    if (m.messageType() == p::kTypeMethodInvocation && !m.payload.empty() && m.payload[0].asString() &&
        *m.payload[0].asString() == selector)
      out.push_back(m);
  return out;
}

void FakeDtxConn::close() { (void)s_->close(); }

bool FakeDtxConn::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void FakeDtxConn::run() {
  for (;;) {
    auto m = dtx::readDtxMessage(*s_);
    if (!m) break;
    {
      // Recorded before it is handled: a handler finds its own call in received(), and a waiter
      // may wake before the call is answered. Nothing more is read until the handler returns.
      std::lock_guard lock(mu_);
      received_.push_back(*m);
    }
    cv_.notify_all();
    handle(*m);
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  (void)s_->close();
}

void FakeDtxConn::handle(const dtx::DtxMessage& m) {
  if (m.messageType() != p::kTypeMethodInvocation || m.payload.empty() || !m.payload[0].asString()) return;
  DtxPeerCall call;
  call.conn = shared_from_this();
  call.channelCode = m.channelCode;
  call.selector = *m.payload[0].asString();
  call.message = m;
  for (size_t i = 0; i < m.auxiliary.values.size(); ++i) {
    const DtxValue& v = m.auxiliary.values[i];
    if (const Bytes* b = v.asBytes()) {
      // Byte entries are tried as archives and the first object is taken; bytes that give no
      // object are passed on as they came.
      auto un = plist::unarchiveObjects(*b);
      call.args.push_back(un && !un->empty() ? (*un)[0] : v);
    } else {
      call.args.push_back(v);
    }
  }
  if (m.channelCode == 0) {
    call.service = "global";
    // The capability notice gets no answer, not even from a handler registered for "global".
    // Selectors other than this and the channel request are looked up under that name.
    if (call.selector == p::kSelNotifyCapabilities) return;
    if (call.selector == p::kSelRequestChannel) {
      const uint32_t* code = call.args.size() > 0 ? call.args[0].get<uint32_t>() : nullptr;
      const std::string* id = call.args.size() > 1 ? call.args[1].asString() : nullptr;
      if (!code || !id) {
        (void)call.replyError("Unable to read the channel request");
        return;
      }
      auto svc = dev_.service(*id);
      if (!svc) {
        (void)call.replyError("Unable to find a service with the identifier " + *id);
        return;
      }
      // Tested before refusal, so silent wins when a service has both.
      if (svc->silent) return;
      if (svc->refusal) {
        (void)call.replyError(*svc->refusal);
        return;
      }
      {
        // The code is stored before the reply goes out, so push() works as soon as the host sees
        // the channel open. A second request for the same identifier moves push() to the newer
        // code, while calls on the older one still find the service.
        std::lock_guard lock(mu_);
        codes_[*id] = *code;
        names_[*code] = *id;
      }
      (void)call.replyEmpty();
      return;
    }
  } else {
    std::lock_guard lock(mu_);
    auto it = names_.find(m.channelCode);
    if (it != names_.end()) call.service = it->second;
  }
  DtxCallHandler h;
  // svc is a copy, so the handler runs outside the device's lock and may itself register services.
  if (auto svc = dev_.service(call.service))
    if (auto it = svc->calls.find(call.selector); it != svc->calls.end()) h = it->second;
  if (h) {
    h(call);
    return;
  }
  if (m.expectsReply)
    (void)call.replyError("Unable to invoke -[" + call.service + " " + call.selector +
                          "] - it does not respond to the selector");
}

// ---------------------------------------------------------------- device

FakeDtxDevice::FakeDtxDevice() = default;
FakeDtxDevice::~FakeDtxDevice() { stop(); }

void FakeDtxDevice::addService(const std::string& identifier) {
  std::lock_guard lock(mu_);
  services_[identifier];
}

void FakeDtxDevice::onCall(const std::string& identifier, const std::string& selector, DtxCallHandler h) {
  std::lock_guard lock(mu_);
  // Also creates the service, so addService() isn't needed first; a second handler for the same
  // pair replaces the first.
  services_[identifier].calls[selector] = std::move(h);
}

void FakeDtxDevice::refuseService(const std::string& identifier, const std::string& description) {
  std::lock_guard lock(mu_);
  services_[identifier].refusal = description;
}

void FakeDtxDevice::ignoreChannelRequests(const std::string& identifier) {
  std::lock_guard lock(mu_);
  services_[identifier].silent = true;
}

void FakeDtxDevice::onConnect(std::function<void(FakeDtxConn&)> fn) {
  std::lock_guard lock(mu_);
  onConnect_.push_back(std::move(fn));
}

std::optional<FakeDtxDevice::ServiceEntry> FakeDtxDevice::service(const std::string& identifier) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(identifier);
  if (it == services_.end()) return std::nullopt;
  return it->second;
}

ServiceHandler FakeDtxDevice::handler() {
  // Captures a bare pointer, so the device must outlive the handler and the connections it serves.
  // addDevToolsServices captures a shared_ptr instead.
  return [this](StreamPtr s) { serve(std::move(s)); };
}

void FakeDtxDevice::serve(StreamPtr s) {
  auto conn = std::make_shared<FakeDtxConn>(*this, std::move(s));
  std::vector<std::function<void(FakeDtxConn&)>> hooks;
  {
    std::lock_guard lock(mu_);
    // Listed before the hooks run, so connection() can return one whose hooks are still at work.
    // Entries stay after a connection ends, which keeps the index n stable.
    conns_.push_back(conn);
    hooks = onConnect_;
  }
  cv_.notify_all();
  for (auto& h : hooks) h(*conn);
  conn->run();
}

std::shared_ptr<FakeDtxConn> FakeDtxDevice::connection(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return conns_.size() > n; });
  return conns_.size() > n ? conns_[n] : nullptr;
}

size_t FakeDtxDevice::connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void FakeDtxDevice::stop() {
  std::vector<std::shared_ptr<FakeDtxConn>> conns;
  {
    std::lock_guard lock(mu_);
    conns = conns_;
  }
  for (auto& c : conns) c->close();
}

}  // namespace tovrax::fakes
