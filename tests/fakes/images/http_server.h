// A threaded loopback HTTP/1.1 server for tests, plain or over TLS with a certificate from a test
// certificate authority made in the process. One thread per connection; one request per connection
// (the server closes after the handler). The handler writes the raw response, so tests can send
// short bodies, chunked bodies or nothing at all.
//
//   auto ca = fakes::TestCa::generate();
//   auto srv = fakes::HttpServer::start([](const fakes::HttpRequestIn& r, Stream& out) {
//     (void)writeAll(out, fakes::httpResponse(200, "hello"));
//   }, &ca).value();
//   opts.caFile = ca.caFile(dir);   // the client trusts the test authority
//   get(srv->url("/file"));        // "https://127.0.0.1:<port>/file"
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"

namespace tovrax::fakes {

// A certificate authority and one server certificate it signed for 127.0.0.1 and localhost.
struct TestCa {
  std::string caCert;
  std::string serverCert, serverKey;
  static TestCa generate();
  // Writes the authority's certificate as a PEM file in dir; returns its path.
  std::string caFile(const std::string& dir) const;
};

struct HttpRequestIn {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  Bytes body;
};

using HttpHandler = std::function<void(const HttpRequestIn&, Stream& out)>;

// "HTTP/1.1 <code> <reason>" with Content-Length (unless lengthHeader is false) and the body.
std::string httpResponse(int code, std::string_view body, bool lengthHeader = true,
                         const std::vector<std::string>& extraHeaders = {});

class HttpServer {
 public:
  // tls null: plain http.
  static Result<std::unique_ptr<HttpServer>> start(HttpHandler handler, const TestCa* tls = nullptr);
  ~HttpServer();
  void stop();
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // Requests handled so far (targets in arrival order).
  std::vector<std::string> targets() const;
  int requests() const;

 private:
  HttpServer() = default;
  void acceptLoop();
  void serve(StreamPtr s);

  HttpHandler handler_;
  ListenerPtr listener_;
  std::shared_ptr<void> tls_;  // TlsConfig
  bool https_ = false;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Stream*> open_;
  std::vector<std::string> targets_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tovrax::fakes
