/*
 * Plays a device's lockdown service and the services started through it, over streams handed to
 * connect. On the lockdown port it answers plist requests one by one; StartSession can move that
 * stream to TLS, and StartService reserves a port on which the next connect reaches the registered
 * handler. Each connection runs as a job of tracker_, while mu_ guards the tables those jobs share
 * with the test's own calls. The lock is not held during a handshake or while a handler runs.
 */
#include "fakes/device/fake_device.h"

#include "device/framing.h"
#include "device/lockdown_protocol.h"

namespace tovrax::fakes {

using plist::Value;
using plist::ValuePtr;

namespace {

ValuePtr errorReply(std::string_view request, std::string_view word) {
  return Value::dict({{lockdown::kKeyRequest, request}, {lockdown::kKeyError, word}});
}

Bytes pemBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A stable identifier derived from a text, shaped like a UUID.
std::string uuidFrom(std::string_view seed) {
  // Two hashes run over the same bytes with the constants swapped. Equal texts give equal
  // identifiers, so pairRecord and StartSession agree on the HostID without storing it.
  uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull;
  for (unsigned char c : seed) {
    h1 = (h1 ^ c) * 1099511628211ull;
    h2 = (h2 ^ c) * 1469598103934665603ull + 7;
  }
  char buf[40];
  // Prints all 64 bits of both hashes: 32 hex digits and 4 hyphens make 36 characters, which fit
  // the 40-byte buffer with the terminator.
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(h1 >> 32),
                static_cast<unsigned>((h1 >> 16) & 0xFFFF), static_cast<unsigned>(h1 & 0xFFFF),
                static_cast<unsigned>(h2 >> 48), static_cast<unsigned long long>(h2 & 0xFFFFFFFFFFFFull));
  return buf;
}

}  // namespace

ServiceHandler echoService() {
  return [](StreamPtr s) {
    uint8_t buf[4096];
    for (;;) {
      // The end of the stream, a read error and a failed write all end the echo.
      auto n = s->read(buf);
      if (!n || *n == 0 || !s->write(ByteView(buf, *n))) return;
    }
  };
}

FakeDevice::FakeDevice(FakeDeviceInfo info, const DevicePki& pki) : info_(std::move(info)), pki_(pki) {
  // The empty domain holds the values a GetValue finds when it names no domain. No lock is needed,
  // as no job can know the object yet.
  auto& basic = values_[""];
  basic[std::string(lockdown::kValueDeviceName)] = Value::string(info_.name);
  basic[std::string(lockdown::kValueProductType)] = Value::string(info_.productType);
  basic[std::string(lockdown::kValueProductVersion)] = Value::string(info_.productVersion);
  basic[std::string(lockdown::kValueBuildVersion)] = Value::string(info_.buildVersion);
  basic[std::string(lockdown::kValueSerialNumber)] = Value::string(info_.serialNumber);
  basic[std::string(lockdown::kValueUniqueDeviceID)] = Value::string(info_.udid);
}

// Runs closeAll again after an explicit stop, so closeAll must bear a second call.
FakeDevice::~FakeDevice() { stop(); }

void FakeDevice::stop() { tracker_.closeAll(); }

PairRecord FakeDevice::pairRecord() const {
  PairRecord r;
  // The seed must match the one StartSession compares with, or the device rejects its own pair
  // record.
  r.HostID = uuidFrom("host:" + info_.udid);
  r.SystemBUID = uuidFrom("system-buid");
  r.HostCertificate = pemBytes(pki_.hostCert);
  r.HostPrivateKey = pemBytes(pki_.hostKey);
  r.RootCertificate = pemBytes(pki_.rootCert);
  r.RootPrivateKey = pemBytes(pki_.rootKey);
  r.DeviceCertificate = pemBytes(pki_.deviceCert);
  r.UDID = info_.udid;
  return r;
}

void FakeDevice::addService(const std::string& name, ServiceHandler handler, ServiceOptions opts) {
  std::lock_guard l(mu_);
  // Adding a name again replaces its handler. Running connections keep the copy they took, but a
  // port reserved earlier gets the new handler, since it is tied to the name only.
  services_[name] = Registered{std::move(handler), opts};
}

void FakeDevice::setValue(const std::string& domain, const std::string& key, ValuePtr value) {
  std::lock_guard l(mu_);
  values_[domain][key] = std::move(value);
}

// An unknown domain and an unknown key both give nullptr.
ValuePtr FakeDevice::value(const std::string& domain, const std::string& key) const {
  std::lock_guard l(mu_);
  auto d = values_.find(domain);
  if (d == values_.end()) return nullptr;
  auto v = d->second.find(key);
  return v == d->second.end() ? nullptr : v->second;
}

void FakeDevice::eraseValues(const std::string& domain, const std::function<bool(const std::string& key)>& drop) {
  std::lock_guard l(mu_);
  auto d = values_.find(domain);
  if (d == values_.end()) return;
  // drop is called with mu_ held, so it should decide from the key alone and not call back into
  // the device.
  std::erase_if(d->second, [&](const auto& kv) { return drop(kv.first); });
}

void FakeDevice::setLockdownConfig(LockdownConfig c) {
  std::lock_guard l(mu_);
  lockdown_ = c;
}

void FakeDevice::failNext(const std::string& requestWord, const std::string& errorWord) {
  std::lock_guard l(mu_);
  // Holds one error per request word: a second call before the request arrives replaces the first
  // instead of queueing behind it.
  failNext_[requestWord] = errorWord;
}

bool FakeDevice::accepts(uint16_t port) const {
  if (port == lockdown::kPort) return true;
  std::lock_guard l(mu_);
  // Any other port is open only from its StartService until the first connect to it.
  return pendingPorts_.count(port) > 0;
}

Result<TlsConfig> FakeDevice::serverTls(int maxVersion) const {
  bool other;
  {
    std::lock_guard l(mu_);
    other = lockdown_.useOtherRoot;
  }
  // Built once per kind: a context from PEM texts costs milliseconds, and every session asks.
  {
    std::lock_guard l(mu_);
    if (auto it = tlsCache_.find({other, maxVersion}); it != tlsCache_.end()) return it->second;
  }
  // useOtherRoot swaps only the certificate the device presents. The host is still checked against
  // the root of this pairing.
  const DevicePki& p = other ? DevicePki::other() : pki_;
  TlsOptions o;
  o.certPem = p.deviceCert;
  o.keyPem = p.deviceKey;
  o.trustPem = pki_.rootCert;  // the host certificate must come from this pairing
  o.requirePeerCert = true;
  o.maxVersion = maxVersion;
  auto cfg = makeTlsConfig(o, true);
  // Only a success is cached. The config is built without the lock, so two sessions may build it
  // at once; emplace keeps the first and the other session uses its own.
  if (cfg) {
    std::lock_guard l(mu_);
    tlsCache_.emplace(std::pair{other, maxVersion}, *cfg);
  }
  return cfg;
}

void FakeDevice::connect(uint16_t port, StreamPtr stream) {
  // The shared_ptr keeps the lambdas copyable while the job can still move the stream out. The
  // stream is tracked before its job starts, so stop() can reach it.
  auto held = std::make_shared<StreamPtr>(tracker_.track(std::move(stream)));
  if (port == lockdown::kPort) {
    // Jobs use `this`: stop() joins them all before the device goes away.
    tracker_.run("fake-lockdown", [this, held] { serveLockdown(std::move(*held)); });
    return;
  }
  Registered reg;
  {
    std::lock_guard l(mu_);
    auto it = pendingPorts_.find(port);
    if (it == pendingPorts_.end()) return;  // dropped: the stream closes
    auto svc = services_.find(it->second);
    // A port serves one connection; it is used up even when its service turns out to be missing.
    pendingPorts_.erase(it);
    if (svc == services_.end()) return;
    // The copy lets the handler run after the lock is released, so it may itself call value or
    // setValue.
    reg = svc->second;
  }
  tracker_.run("fake-service", [this, held, reg] {
    StreamPtr s = std::move(*held);
    if (reg.opts.tls) {
      // The configured maxTlsVersion applies to lockdown sessions only; services pass 0.
      auto cfg = serverTls(0);
      if (!cfg) return;
      // Taken before the call because s is moved in the same argument list, and the order in which
      // arguments are evaluated is not fixed.
      Stream* raw = s.get();
      auto t = TlsStream::handshake(*raw, *cfg, std::move(s));
      if (!t) return;
      s = std::move(*t);
    }
    reg.handler(std::move(s));
  });
}

void FakeDevice::serveLockdown(StreamPtr s) {
  // Points to the layer in use: the plain stream, then the TLS stream on top of it. s stays owned
  // here and outlives tls, which is a local and so is destroyed first.
  Stream* cur = s.get();
  std::unique_ptr<TlsStream> tls;
  bool session = false;
  for (;;) {
    auto req = PlistFramer::DecodeMap(*cur);
    if (!req) return;
    bool startTls = false;
    ValuePtr reply = handleLockdown(*req, startTls, session);
    // The reply leaves on the layer the request came in on, and the handshake follows it, because
    // the client learns from this reply that TLS begins.
    if (!PlistFramer::EncodeTree(*cur, reply)) return;
    if (startTls) {
      int maxVersion;
      {
        std::lock_guard l(mu_);
        maxVersion = lockdown_.maxTlsVersion;
      }
      auto cfg = serverTls(maxVersion);
      if (!cfg) return;
      auto t = TlsStream::handshake(*s, *cfg);
      if (!t) return;
      tls = std::move(*t);
      lastTlsVersion_ = tls->version();
      cur = tls.get();
    }
  }
}

ValuePtr FakeDevice::handleLockdown(const ValuePtr& req, bool& startTls, bool& session) {
  std::string word = req->getString(lockdown::kKeyRequest);
  // Held for the whole request, so the branches below use the tables directly instead of the
  // methods that lock.
  std::lock_guard l(mu_);
  // Checked before any real handling, so a planted error hits every request word, even an unknown
  // one. The text is copied before erase destroys it, and the next such request is handled
  // normally.
  if (auto f = failNext_.find(word); f != failNext_.end()) {
    std::string e = f->second;
    failNext_.erase(f);
    return errorReply(word, e);
  }
  if (word == lockdown::kQueryType)
    return Value::dict({{lockdown::kKeyRequest, word}, {lockdown::kKeyType, lockdown::kServiceType}});

  if (word == lockdown::kGetValue) {
    std::string domain = req->getString(lockdown::kKeyDomain), key = req->getString(lockdown::kKeyKey);
    auto d = values_.find(domain);
    ValuePtr v;
    // Without a key the whole domain is returned, and an unknown domain gives an empty dictionary.
    // Only a named key that is absent leads to the missing-value error.
    if (key.empty()) {
      std::vector<std::string> keys;
      std::vector<ValuePtr> vals;
      if (d != values_.end())
        for (const auto& [k, x] : d->second) {
          keys.push_back(k);
          vals.push_back(x);
        }
      v = Value::dict(std::move(keys), std::move(vals));
    } else if (d != values_.end()) {
      if (auto it = d->second.find(key); it != d->second.end()) v = it->second;
    }
    if (!v) return errorReply(word, lockdown::kErrMissingValue);
    std::vector<std::string> keys{std::string(lockdown::kKeyRequest)};
    std::vector<ValuePtr> vals{Value::string(word)};
    // The domain and key are repeated in the reply only when the request named them.
    if (!domain.empty()) {
      keys.emplace_back(lockdown::kKeyDomain);
      vals.push_back(Value::string(domain));
    }
    if (!key.empty()) {
      keys.emplace_back(lockdown::kKeyKey);
      vals.push_back(Value::string(key));
    }
    keys.emplace_back(lockdown::kKeyValue);
    vals.push_back(v);
    return Value::dict(std::move(keys), std::move(vals));
  }

  if (word == lockdown::kSetValue) {
    auto v = req->get(lockdown::kKeyValue);
    std::string key = req->getString(lockdown::kKeyKey);
    if (!v || key.empty()) return errorReply(word, lockdown::kErrMissingValue);
    // Creates the domain when it is new. Like GetValue, this works without a session.
    values_[req->getString(lockdown::kKeyDomain)][key] = v;
    return Value::dict({{lockdown::kKeyRequest, word}});
  }

  if (word == lockdown::kStartSession) {
    if (req->getString(lockdown::kKeyHostID) != uuidFrom("host:" + info_.udid))
      return errorReply(word, lockdown::kErrInvalidHostID);
    // The flag belongs to one connection of serveLockdown, so each lockdown connection has to
    // start its own session before StartService.
    session = true;
    startTls = lockdown_.sessionTls;
    ++sessions_;
    return Value::dict({{lockdown::kKeyRequest, word},
                        {lockdown::kKeySessionID, uuidFrom("session:" + std::to_string(sessions_.load()))},
                        {lockdown::kKeyEnableSessionSSL, lockdown_.sessionTls}});
  }

  if (word == lockdown::kStartService) {
    if (!session) return errorReply(word, lockdown::kErrSessionInactive);
    std::string name = req->getString(lockdown::kKeyService);
    auto svc = services_.find(name);
    if (svc == services_.end()) return errorReply(word, lockdown::kErrInvalidService);
    uint16_t port = nextPort_++;
    // The 16-bit counter wraps from 65535 to 0 and then restarts at 49152, the first of the
    // dynamic ports, so 0 is never handed out.
    if (nextPort_ == 0) nextPort_ = 49152;
    pendingPorts_[port] = name;
    return Value::dict({{lockdown::kKeyRequest, word},
                        {lockdown::kKeyService, name},
                        {lockdown::kKeyPort, port},
                        {lockdown::kKeyEnableServiceSSL, svc->second.opts.tls}});
  }
  // An unknown request gets an error reply, and the connection stays open for the next one.
  return errorReply(word, lockdown::kErrInvalidRequest);
}

}  // namespace tovrax::fakes
