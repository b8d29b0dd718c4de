#include "device/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <deque>
#include <mutex>

namespace tovrax {
namespace {

// The OpenSSL error queue as text (drained, so a later failure does not report an old cause).
std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

Result<TlsConfig> makeTlsConfig(const TlsOptions& opts, bool server) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail("tls: create context: " + opensslErrors());
  SSL_CTX* c = ctx.get();
  if (opts.weak) {
    SSL_CTX_set_security_level(c, 0);
    SSL_CTX_set_cipher_list(c, "DEFAULT:@SECLEVEL=0");
  }
  SSL_CTX_set_min_proto_version(c, opts.minVersion);
  SSL_CTX_set_max_proto_version(c, opts.maxVersion);
  // A peer that drops the connection without a close alert simply ends the stream.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);

  if (!opts.certPem.empty() || !opts.keyPem.empty()) {
    BioPtr cb = memBio(opts.certPem);
    X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    if (!cert) return fail("tls: parse certificate: " + opensslErrors());
    int rc = SSL_CTX_use_certificate(c, cert);
    X509_free(cert);
    if (rc != 1) return fail("tls: use certificate: " + opensslErrors());
    BioPtr kb = memBio(opts.keyPem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    // The key's bytes never appear in an error; OpenSSL's own texts name only the failing step.
    if (!key) return fail("tls: parse private key: " + opensslErrors());
    rc = SSL_CTX_use_PrivateKey(c, key);
    EVP_PKEY_free(key);
    if (rc != 1) return fail("tls: use private key: " + opensslErrors());
    if (SSL_CTX_check_private_key(c) != 1) return fail("tls: private key does not match the certificate");
  }

  if (!opts.trustPem.empty()) {
    X509_STORE* store = X509_STORE_new();
    BioPtr tb = memBio(opts.trustPem);
    X509* root = PEM_read_bio_X509(tb.get(), nullptr, nullptr, nullptr);
    if (!root) {
      X509_STORE_free(store);
      return fail("tls: parse root certificate: " + opensslErrors());
    }
    X509_STORE_add_cert(store, root);
    X509_free(root);
    SSL_CTX_set_cert_store(c, store);  // the context owns the store now
    int mode = SSL_VERIFY_PEER;
    if (server && opts.requirePeerCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(c, mode, nullptr);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  return TlsConfig{std::move(ctx), server};
}

struct TlsStream::Impl {
  Stream& raw;
  StreamPtr owned;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl

  std::mutex sslMu;    // guards ssl, rbio, wbio and out
  std::deque<Bytes> out;  // encrypted bytes waiting for the socket, in order
  std::mutex writeMu;  // one thread at a time hands queued bytes to raw
  std::mutex readMu;   // one reader at a time

  Impl(Stream& r, StreamPtr o) : raw(r), owned(std::move(o)) {}
  ~Impl() {
    if (ssl) SSL_free(ssl);
  }

  // Caller holds sslMu: moves what OpenSSL produced into the queue.
  void drainLocked() {
    char buf[16384];
    for (;;) {
      int n = BIO_read(wbio, buf, sizeof buf);
      if (n <= 0) break;
      out.emplace_back(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + n);
    }
  }

  // Writes every queued chunk to raw, FIFO. Not called with sslMu held. A reader passes
  // mayBlock=false: when another thread is writing, that thread sends the queued bytes, and the reader
  // must not wait behind a write that may itself wait for the reader.
  Status flush(bool mayBlock = true) {
    for (;;) {
      std::unique_lock w(writeMu, std::defer_lock);
      if (mayBlock) w.lock();
      else if (!w.try_lock()) return ok();
      for (;;) {
        Bytes chunk;
        {
          std::lock_guard l(sslMu);
          if (out.empty()) break;
          chunk = std::move(out.front());
          out.pop_front();
        }
        TRY(raw.write(chunk));
      }
      w.unlock();
      // Bytes queued by a thread whose try_lock failed while we held the lock are ours to send.
      std::lock_guard l(sslMu);
      if (out.empty()) return ok();
    }
  }

  // Reads some bytes from raw into OpenSSL's input; 0 at the end of raw.
  Result<size_t> feed() {
    auto n = TRY(feedSome(true));
    return *n;
  }
  // Moves what the socket has into the TLS engine; without `wait`, no value when it has nothing.
  Result<std::optional<size_t>> feedSome(bool wait) {
    uint8_t buf[16384];
    std::span<uint8_t> room(buf, sizeof buf);
    size_t n;
    if (wait) {
      n = TRY(raw.read(room));
    } else {
      auto got = TRY(raw.readNoWait(room));
      if (!got) return std::optional<size_t>{};
      n = *got;
    }
    if (n == 0) return std::optional<size_t>{0};
    std::lock_guard l(sslMu);
    BIO_write(rbio, buf, static_cast<int>(n));
    return std::optional<size_t>{n};
  }

  std::string failure(int sslErr) {
    std::string why;
    if (ssl) {
      long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK) why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
    }
    std::string q = opensslErrors();
    if (why.empty()) return q;
    return why + " (" + q + ")";
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

Result<std::unique_ptr<TlsStream>> TlsStream::handshake(Stream& raw, const TlsConfig& cfg, StreamPtr owned) {
  if (!cfg.ctx) return fail("tls: no configuration");
  ERR_clear_error();
  auto impl = std::make_unique<Impl>(raw, std::move(owned));
  impl->ssl = SSL_new(cfg.ctx.get());
  if (!impl->ssl) return fail("tls: " + opensslErrors());
  impl->rbio = BIO_new(BIO_s_mem());
  impl->wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(impl->rbio, -1);
  SSL_set_bio(impl->ssl, impl->rbio, impl->wbio);
  if (cfg.server) SSL_set_accept_state(impl->ssl);
  else SSL_set_connect_state(impl->ssl);

  for (;;) {
    int rc, err;
    {
      std::lock_guard l(impl->sslMu);
      rc = SSL_do_handshake(impl->ssl);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(impl->ssl, rc);
      impl->drainLocked();
    }
    // Alerts are sent too, so the peer learns why the handshake failed.
    Status fl = impl->flush();
    if (rc == 1) {
      if (!fl) return fail(wrap("tls handshake", std::move(fl).error()));
      break;
    }
    if (err != SSL_ERROR_WANT_READ) return fail("tls handshake: " + impl->failure(err));
    if (!fl) return fail(wrap("tls handshake", std::move(fl).error()));
    auto n = impl->feed();
    if (!n) return fail(wrap("tls handshake", std::move(n).error()));
    if (*n == 0) return fail(wrap("tls handshake", Error(errUnexpectedEOF)));
  }
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

Result<size_t> TlsStream::read(std::span<uint8_t> buf) {
  auto n = TRY(readSome(buf, true));
  return *n;
}

Result<std::optional<size_t>> TlsStream::readNoWait(std::span<uint8_t> buf) { return readSome(buf, false); }

Result<std::optional<size_t>> TlsStream::readSome(std::span<uint8_t> buf, bool wait) {
  using Got = std::optional<size_t>;
  if (buf.empty()) return Got{0};
  std::lock_guard r(impl_->readMu);
  for (;;) {
    int n, err;
    bool produced;
    {
      std::lock_guard l(impl_->sslMu);
      ERR_clear_error();
      size_t want = buf.size() > 1 << 30 ? 1 << 30 : buf.size();
      n = SSL_read(impl_->ssl, buf.data(), static_cast<int>(want));
      err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(impl_->ssl, n);
      size_t before = impl_->out.size();
      impl_->drainLocked();
      produced = impl_->out.size() > before;  // e.g. an answer to a key update
    }
    if (produced) TRY(impl_->flush(false));
    if (n > 0) return Got{static_cast<size_t>(n)};
    if (err == SSL_ERROR_ZERO_RETURN) return Got{0};
    if (err != SSL_ERROR_WANT_READ) {
      // With unexpected EOFs ignored, a clean end of the socket shows up as a syscall error with
      // nothing in the queue.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Got{0};
      return fail("tls read: " + impl_->failure(err));
    }
    Got got = TRY(impl_->feedSome(wait));
    if (!got) return Got{};
    if (*got == 0) return Got{0};
  }
}

Status TlsStream::write(ByteView data) {
  constexpr size_t kChunk = 16384;
  size_t off = 0;
  while (off < data.size()) {
    size_t len = std::min(kChunk, data.size() - off);
    {
      std::lock_guard l(impl_->sslMu);
      ERR_clear_error();
      int n = SSL_write(impl_->ssl, data.data() + off, static_cast<int>(len));
      if (n <= 0) {
        int err = SSL_get_error(impl_->ssl, n);
        impl_->drainLocked();
        return fail("tls write: " + impl_->failure(err));
      }
      impl_->drainLocked();
      off += static_cast<size_t>(n);
    }
    TRY(impl_->flush());
  }
  return ok();
}

Status TlsStream::close() { return impl_->raw.close(); }

Status TlsStream::setReadDeadline(TimePoint t) { return impl_->raw.setReadDeadline(t); }
Status TlsStream::setWriteDeadline(TimePoint t) { return impl_->raw.setWriteDeadline(t); }

int TlsStream::version() const {
  std::lock_guard l(impl_->sslMu);
  return SSL_version(impl_->ssl);
}

}  // namespace tovrax
