#include "fakes/remote/remote_fakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/signed_payload.h"

namespace tovrax::fakes {
namespace fs = std::filesystem;
namespace {

EVP_PKEY* newEcKey() { return EVP_EC_gen("P-256"); }

X509* makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(x, signer, EVP_sha256());
  return x;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool sslWriteAll(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = SSL_write(ssl, data.data() + off, int(data.size() - off));
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

}  // namespace

TestPki::TestPki(const std::string& dir) {
  EVP_PKEY* caKey = newEcKey();
  X509* ca = makeCert(caKey, caKey, nullptr, "tovrax test authority", true, 1);
  EVP_PKEY* srvKey = newEcKey();
  X509* srv = makeCert(srvKey, caKey, ca, "127.0.0.1", false, 2);
  caFile_ = (fs::path(dir) / "test-ca.pem").string();
  FILE* f = std::fopen(caFile_.c_str(), "w");
  PEM_write_X509(f, ca);
  std::fclose(f);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, srv);
  SSL_CTX_use_PrivateKey(ctx, srvKey);
  ctx_ = ctx;
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srvKey);
  EVP_PKEY_free(caKey);
}

TestPki::~TestPki() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

HttpsServer::HttpsServer(const TestPki& pki, HttpHandler handler) : pki_(pki), handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpsServer::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

void HttpsServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(pki_.serverCtx()));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string data;
    char buf[16384];
    size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, size_t(n));
      headerEnd = data.find("\r\n\r\n");
    }
    if (headerEnd != std::string::npos) {
      HttpRequest req;
      std::istringstream head(data.substr(0, headerEnd));
      std::string line;
      std::getline(head, line);
      std::istringstream first(line);
      first >> req.method >> req.path;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      req.body = data.substr(headerEnd + 4);
      size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (req.body.size() < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, size_t(n));
      }
      {
        std::lock_guard lk(mu_);
        received_.push_back(req);
      }
      requests_.fetch_add(1);
      HttpResponse resp = handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nConnection: close\r\n";
      for (auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (resp.declareLength) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      out += "\r\n";
      if (sslWriteAll(ssl, out)) {
        // In pieces, so that a client sees several chunks of a larger body.
        for (size_t off = 0; off < resp.body.size(); off += 4096)
          if (!sslWriteAll(ssl, resp.body.substr(off, 4096))) break;
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

SigningKey::SigningKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  publicRaw.resize(32);
  privateRaw.resize(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, publicRaw.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_private_key(k, privateRaw.data(), &n);
  EVP_PKEY_free(k);
}

Bytes SigningKey::sign(ByteView msg) const {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateRaw.data(), privateRaw.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k);
  Bytes sig(64);
  size_t n = sig.size();
  EVP_DigestSign(md, sig.data(), &n, msg.data(), msg.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return sig;
}

std::string SigningKey::publicPem() const {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicRaw.data(), publicRaw.size());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, size_t(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

std::string SigningChain::rootKeyId() const { return app::keyFingerprint(root.publicRaw); }

std::string SigningChain::envelope(const std::string& payloadJson, const Options& o) const {
  using nlohmann::ordered_json;
  Bytes ipub = intermediate.publicRaw;
  ipub.resize(o.ipubLength);
  ordered_json rec = {{"ipub", app::encodeBase64(ipub)}, {"ikid", "test-intermediate"}, {"iexp", o.iexp}};
  std::string ic = rec.dump();
  Bytes icBytes(ic.begin(), ic.end());
  Bytes isSig = root.sign(icBytes);
  Bytes p(payloadJson.begin(), payloadJson.end());
  Bytes sig = intermediate.sign(p);
  if (o.flipPayloadByte) p[0] ^= 0x20;
  if (o.flipIntermediateByte) icBytes[icBytes.size() / 2] ^= 0x01;
  ordered_json env = {{"p", app::encodeBase64(p)},        {"s", app::encodeBase64(sig)},
                      {"k", o.keyId.value_or(rootKeyId())}, {"f", o.format},
                      {"ic", app::encodeBase64(icBytes)}, {"is", app::encodeBase64(isSig)}};
  std::string text = env.dump();
  return app::encodeBase64(Bytes(text.begin(), text.end()));
}

FakeBundleTree::FakeBundleTree(const std::string& root) : root_(root) {
  fs::create_directories(fs::path(executable()).parent_path());
  std::ofstream(executable()) << "#!/bin/sh\n";
  std::ofstream(fs::path(bundle()) / "Contents" / "version") << "old";
}

std::string FakeBundleTree::bundle() const { return (fs::path(root_) / "Apps" / "Tovrax.app").string(); }
std::string FakeBundleTree::executable() const {
  return (fs::path(bundle()) / "Contents" / "MacOS" / "tovrax").string();
}
std::string FakeBundleTree::installedVersion() const { return readAll((fs::path(bundle()) / "Contents" / "version").string()); }

std::string FakeBundleTree::makeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                                    const std::vector<std::pair<std::string, std::string>>& links) {
  std::string tmpl = (fs::temp_directory_path() / "tovrax-zip-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(tmpl.c_str(), ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    void* copy = std::malloc(content.size() + 1);
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  }
  for (const auto& [name, target] : links) {
    void* copy = std::malloc(target.size() + 1);
    std::memcpy(copy, target.data(), target.size());
    zip_source_t* src = zip_source_buffer(z, copy, target.size(), 1);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(0120777) << 16);
  }
  zip_close(z);
  std::string bytes = readAll(tmpl);
  ::unlink(tmpl.c_str());
  return bytes;
}

std::string FakeBundleTree::newBundleZip(const std::string& version) {
  return makeZip({{"Tovrax.app/", ""},
                  {"Tovrax.app/Contents/MacOS/tovrax", "#!/bin/sh\n"},
                  {"Tovrax.app/Contents/version", version}});
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

}  // namespace tovrax::fakes
