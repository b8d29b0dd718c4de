// TLS over any Stream (OpenSSL with memory buffers), for device connections and the simulated devices.
//
// The OpenSSL object of a connection is guarded by a lock and is never touched by two threads at once;
// the socket I/O itself happens outside that lock, so one thread may block reading while another
// writes. Weak settings (TLS 1.0 and security level 0) are applied only by the device configurations
// built here, which still verify the peer against the pairing root.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tovrax {

// One TLS configuration: an OpenSSL context and the side it plays. Cheap to copy (shared).
struct TlsConfig {
  std::shared_ptr<SSL_CTX> ctx;
  bool server = false;
};

// Protocol version numbers as the wire writes them.
inline constexpr int kTls10 = 0x0301;
inline constexpr int kTls12 = 0x0303;
inline constexpr int kTls13 = 0x0304;

struct TlsOptions {
  std::string certPem, keyPem;  // our certificate and key (required for a server; optional for a client)
  std::string trustPem;         // the only trust anchor for the peer's chain; empty = no peer check
  bool requirePeerCert = false; // server: the client must present a certificate
  int minVersion = kTls10;
  int maxVersion = 0;           // 0 = the highest the library supports
  bool weak = true;             // security level 0 (old devices use SHA-1 and small keys)
};

// Builds a configuration; failures name what could not be parsed (never the key material).
Result<TlsConfig> makeTlsConfig(const TlsOptions& opts, bool server);

// A TLS connection over a stream that it does not own unless `owned` is given (then raw is *owned).
class TlsStream final : public Stream {
 public:
  // Runs the handshake to completion over raw (raw's deadlines apply).
  static Result<std::unique_ptr<TlsStream>> handshake(Stream& raw, const TlsConfig& cfg, StreamPtr owned = nullptr);
  ~TlsStream() override;

  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<std::optional<size_t>> readNoWait(std::span<uint8_t> buf) override;
  Status write(ByteView data) override;
  Status close() override;
  Status setReadDeadline(TimePoint t) override;
  Status setWriteDeadline(TimePoint t) override;

  // The negotiated protocol version (kTls10 ...).
  int version() const;

 private:
  // Reads decrypted bytes; without `wait`, no value once more would have to come off the socket.
  Result<std::optional<size_t>> readSome(std::span<uint8_t> buf, bool wait);
  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrax
