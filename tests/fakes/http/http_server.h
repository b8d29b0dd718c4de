// The loopback HTTP/1.1 server of the tests, plain or over TLS with a certificate from a test
// authority made in the process. One thread per connection, one request per connection (the
// server closes after answering). Answers come from routes by path, from a handler that returns
// a scripted answer (status, headers, chunked or cut bodies, redirects, delays), or from a raw
// handler that writes the bytes itself.
//
//   auto ca = fakes::TestCa::generate();
//   auto srv = fakes::HttpServer::start(&ca).value();
//   srv->route("/file", {200, "hello"});
//   opts.caFile = ca.caFile(dir);   // the client trusts the test authority
//   get(srv->url("/file"));        // "https://127.0.0.1:<port>/file"
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
  // Writes the authority's certificate as "test-ca.pem" in dir; returns its path.
  std::string caFile(const std::string& dir) const;
};

struct HttpRequestIn {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool declareLength = true;   // false: no Content-Length, the body runs until the connection closes
  bool chunked = false;        // Transfer-Encoding: chunked, one chunk per 4 KiB
  size_t cutAfter = std::string::npos;  // hang up after this many body bytes
  std::chrono::milliseconds delay{0};   // wait before the head
  std::chrono::milliseconds bodyDelay{0};  // wait between the head and the body
  // "gzip" or "deflate": the body goes out compressed, with that Content-Encoding, whether or not
  // the client asked for it.
  std::string encoding;

  static HttpAnswer redirect(std::string location, int status = 302) {
    HttpAnswer a;
    a.status = status;
    a.headers = {{"Location", std::move(location)}};
    return a;
  }
};

using RawHandler = std::function<void(const HttpRequestIn&, Stream& out)>;
using AnswerHandler = std::function<HttpAnswer(const HttpRequestIn&)>;

// The body compressed as "gzip" or "deflate" (zlib-wrapped, as the encoding's name means).
std::string compressBody(std::string_view body, std::string_view encoding);
// Both encodings, for tests that try every web caller against a compressing server.
inline constexpr const char* kContentEncodings[] = {"gzip", "deflate"};

// "HTTP/1.1 <code> <reason>" with Content-Length (unless lengthHeader is false) and the body.
std::string httpResponse(int code, std::string_view body, bool lengthHeader = true,
                         const std::vector<std::string>& extraHeaders = {});
// Writes a scripted answer (delays, chunks and cuts included).
Status writeAnswer(Stream& out, const HttpAnswer& a);

class HttpServer {
 public:
  // tls null: plain http. Without a handler the routes answer; an unknown path gets 404.
  static Result<std::unique_ptr<HttpServer>> start(const TestCa* tls = nullptr);
  static Result<std::unique_ptr<HttpServer>> start(AnswerHandler handler, const TestCa* tls = nullptr);
  static Result<std::unique_ptr<HttpServer>> start(RawHandler handler, const TestCa* tls = nullptr);
  ~HttpServer();
  void stop();

  // The answer for a path (the target without its query); replaces an earlier one.
  void route(const std::string& path, HttpAnswer answer);

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const;
  // Requests handled so far, in arrival order.
  std::vector<HttpRequestIn> received() const;
  std::vector<std::string> targets() const;
  int requests() const;

 private:
  HttpServer() = default;
  static Result<std::unique_ptr<HttpServer>> launch(RawHandler handler, const TestCa* tls);
  void acceptLoop();
  void serve(StreamPtr s);

  RawHandler handler_;
  ListenerPtr listener_;
  std::shared_ptr<void> tls_;  // TlsConfig
  bool https_ = false;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, HttpAnswer> routes_;
  std::vector<std::thread> workers_;
  std::vector<Stream*> open_;
  std::vector<HttpRequestIn> received_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tovrax::fakes
