#include "device/device_conn.h"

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
  TlsOptions o;
  o.certPem = pemText(record.HostCertificate);
  o.keyPem = pemText(record.HostPrivateKey);
  o.trustPem = pemText(record.RootCertificate);
  o.minVersion = kTls10;
  o.maxVersion = 0;
  o.weak = true;
  if (o.trustPem.empty()) return fail("pair record has no root certificate");
  auto cfg = makeTlsConfig(o, false);
  if (!cfg) return fail(wrap("pairing certificate", std::move(cfg).error()));
  return cfg;
}

}  // namespace tovrax
