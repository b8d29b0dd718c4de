#include "device/device_conn.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace tovrax {
namespace {

class DeviceConn final : public ServiceConn {
 public:
  explicit DeviceConn(StreamPtr raw) : raw_(std::move(raw)), active_(raw_.get()) {}

  Result<size_t> read(std::span<uint8_t> buf) override { return active_.load()->read(buf); }
  Result<std::optional<size_t>> readNoWait(std::span<uint8_t> buf) override { return active_.load()->readNoWait(buf); }
  Status write(ByteView data) override { return active_.load()->write(data); }
  Status close() override { return active_.load()->close(); }
  Status setReadDeadline(TimePoint t) override { return raw_->setReadDeadline(t); }
  Status setWriteDeadline(TimePoint t) override { return raw_->setWriteDeadline(t); }

  Status EnableTLS(const TlsConfig& cfg) override {
    if (tls_) return fail("device connection: TLS is already enabled");
    auto t = TlsStream::handshake(*raw_, cfg);
    if (!t) return fail(wrap("device connection: enable TLS", std::move(t).error()));
    tls_ = std::move(*t);
    active_ = tls_.get();
    return ok();
  }
  Stream& RawConn() override { return *raw_; }
  bool TLSEnabled() const override { return tls_ != nullptr; }

  ~DeviceConn() override {
    tls_.reset();
    if (raw_) (void)raw_->close();
  }

 private:
  StreamPtr raw_;
  std::unique_ptr<TlsStream> tls_;  // over *raw_
  std::atomic<Stream*> active_;
};

std::string pemText(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

ServiceConnPtr newDeviceConn(StreamPtr raw) { return std::make_unique<DeviceConn>(std::move(raw)); }

Result<TlsConfig> pairingCertificate(const PairRecord& record) {
  if (record.HostCertificate.empty() || record.HostPrivateKey.empty())
    return fail("pair record has no host certificate or key");
  if (record.RootCertificate.empty()) return fail("pair record has no root certificate");
  // Every service connection and lockdown session asks for this; parsing the PEM texts and
  // building a context costs milliseconds each time, so the last few records' contexts are kept
  // (OpenSSL contexts are shared between connections). A changed record misses and builds anew.
  struct Entry {
    Bytes cert, key, root;
    TlsConfig cfg;
  };
  static std::mutex mu;
  // Never destroyed: contexts freed after the library's own exit cleanup would touch freed state.
  static auto& cache = *new std::deque<Entry>;
  constexpr size_t kKept = 8;
  auto same = [&](const Entry& e) {
    return e.cert == record.HostCertificate && e.key == record.HostPrivateKey && e.root == record.RootCertificate;
  };
  {
    std::lock_guard lock(mu);
    for (const auto& e : cache)
      if (same(e)) return e.cfg;
  }
  TlsOptions o;
  o.certPem = pemText(record.HostCertificate);
  o.keyPem = pemText(record.HostPrivateKey);
  o.trustPem = pemText(record.RootCertificate);
  o.minVersion = kTls10;
  o.maxVersion = 0;
  o.weak = true;
  auto cfg = makeTlsConfig(o, false);
  if (!cfg) return fail(wrap("pairing certificate", std::move(cfg).error()));
  std::lock_guard lock(mu);
  if (std::none_of(cache.begin(), cache.end(), same)) {
    cache.push_front(Entry{record.HostCertificate, record.HostPrivateKey, record.RootCertificate, *cfg});
    if (cache.size() > kKept) cache.pop_back();
  }
  return cfg;
}

}  // namespace tovrax
