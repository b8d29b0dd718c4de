// Fakes of the remote service for tests: a loopback HTTPS server with a certificate authority
// made in the test, an Ed25519 signing chain that makes configuration envelopes, and a fake
// application bundle tree with update packages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace tovrax::fakes {

// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost.
class TestPki {
 public:
  explicit TestPki(const std::string& dir);
  ~TestPki();
  const std::string& caFile() const { return caFile_; }  // PEM of the authority
  void* serverCtx() const { return ctx_; }                 // SSL_CTX*

 private:
  std::string caFile_;
  void* ctx_ = nullptr;
};

struct HttpRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool declareLength = true;  // false: the body runs until the connection closes
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Serves HTTPS on 127.0.0.1; one request per connection, each on its own thread.
class HttpsServer {
 public:
  HttpsServer(const TestPki& pki, HttpHandler handler);
  ~HttpsServer();
  void stop();
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  int requests() const { return requests_.load(); }
  std::vector<HttpRequest> received() const;

 private:
  void acceptLoop();
  void serve(int fd);

  const TestPki& pki_;
  HttpHandler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<HttpRequest> received_;
};

// Ed25519 key pair.
struct SigningKey {
  SigningKey();
  Bytes publicRaw;
  Bytes sign(ByteView msg) const;
  std::string publicPem() const;
  Bytes privateRaw;
};

// A root key and an intermediate key; makes envelope texts the client verifies.
class SigningChain {
 public:
  SigningChain() = default;
  SigningKey root, intermediate;
  std::string rootKeyId() const;

  struct Options {
    int64_t iexp = 0;
    int format = 2;
    std::optional<std::string> keyId;  // default: the root's id
    bool flipPayloadByte = false;      // after signing
    bool flipIntermediateByte = false;
    size_t ipubLength = 32;
  };
  std::string envelope(const std::string& payloadJson, const Options& o) const;
  std::string envelope(const std::string& payloadJson) const { return envelope(payloadJson, Options{}); }
};

// A fake installed application: <root>/Apps/Tovrax.app/Contents/MacOS/tovrax with a version
// file, and ZIP packages holding a newer bundle.
class FakeBundleTree {
 public:
  explicit FakeBundleTree(const std::string& root);
  std::string bundle() const;      // .../Apps/Tovrax.app
  std::string executable() const;  // .../Contents/MacOS/tovrax
  std::string installedVersion() const;

  // A ZIP file's bytes; entries are (name, content); a name ending in "/" is a folder; links are
  // (name, target) symbolic links, stored after the entries.
  static std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                             const std::vector<std::pair<std::string, std::string>>& links = {});
  // A package with "Tovrax.app/Contents/MacOS/tovrax" and a version file holding `version`.
  static std::string newBundleZip(const std::string& version);

 private:
  std::string root_;
};

std::string sha256Hex(const std::string& data);

}  // namespace tovrax::fakes
