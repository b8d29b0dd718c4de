/*
 * Builds throwaway certificate chains with OpenSSL and returns them as PEM text. Each generate()
 * makes fresh P-256 keys, a self-signed root and the leaf certificates signed by it, using
 * makeCert() for both kinds. Failures caught by check() become exceptions, and the owning pointers
 * then free what was already made.
 */
#include "fakes/device/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace tovrax::fakes {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool okay, const char* what) {
  if (!okay) throw std::runtime_error(std::string("pki: ") + what);
}

// P-256 keys: made in microseconds, so every test process can have its own pairing.
Key makeKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "generate key");
  return k;
}

// The context names issuer and subject because some values are computed from them: "hash" derives
// the key identifier from the subject's public key, so the key must be set on the certificate
// first.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `serverNames` (a subjectAltName value) makes a TLS server certificate for those names.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca,
              const char* serverNames = nullptr) {
  Cert c(X509_new());
  check(c != nullptr, "new cert");
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Validity starts an hour in the past, so a clock slightly behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate is its own issuer, which makes a self-signed root. Its
  // subject name must be filled in by now, as it is copied into the issuer field.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  addExt(c.get(), iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  if (ca) addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  else addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyAgreement");
  if (serverNames) {
    addExt(c.get(), iss, NID_subject_alt_name, serverNames);
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature size, or 0 on failure.
  check(X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return c;
}

std::string pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data pointer belongs to the BIO, so the text is copied before BIO_free.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

DevicePki DevicePki::generate() {
  Key rootKey = makeKey(), hostKey = makeKey(), deviceKey = makeKey();
  // Serials 1, 2 and 3 keep the certificates distinct under one issuer name.
  Cert root = makeCert(rootKey.get(), "Root Certification Authority", nullptr, nullptr, 1, true);
  Cert host = makeCert(hostKey.get(), "Host", root.get(), rootKey.get(), 2, false);
  Cert device = makeCert(deviceKey.get(), "Device", root.get(), rootKey.get(), 3, false);
  DevicePki p;
  p.rootCert = pem(root.get());
  p.rootKey = pem(rootKey.get());
  p.hostCert = pem(host.get());
  p.hostKey = pem(hostKey.get());
  p.deviceCert = pem(device.get());
  p.deviceKey = pem(deviceKey.get());
  return p;
}

ServerPki ServerPki::generate() {
  Key caKey = makeKey(), serverKey = makeKey();
  Cert ca = makeCert(caKey.get(), "tovrax test authority", nullptr, nullptr, 1, true);
  Cert server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2, false, "IP:127.0.0.1,DNS:localhost");
  return ServerPki{pem(ca.get()), pem(server.get()), pem(serverKey.get())};
}

const DevicePki& DevicePki::shared() {
  // A function-local static is initialised once even with concurrent first callers, and the
  // reference stays good for the rest of the process, so a FakeDevice can keep it.
  static const DevicePki p = generate();
  return p;
}

const DevicePki& DevicePki::other() {
  // This static is separate from the one in shared(), so its root has a different key and chains
  // from one do not verify against the other.
  static const DevicePki p = generate();
  return p;
}

}  // namespace tovrax::fakes
