#include "fakes/http/http_server.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/files.h"
#include "device/tls.h"
#include "fakes/device/pki.h"

namespace tovrax::fakes {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Sleeps up to d, waking early when the server stops.
void pause(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(10)));
}

Status writeAnswerUntil(Stream& out, const HttpAnswer& plain, const std::atomic<bool>& stop) {
  HttpAnswer a = plain;
  if (!a.encoding.empty()) {
    a.body = compressBody(a.body, a.encoding);
    a.headers.emplace_back("Content-Encoding", a.encoding);
  }
  pause(a.delay, stop);
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
  if (a.chunked) head += "Transfer-Encoding: chunked\r\n";
  else if (a.declareLength) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  head += "\r\n";
  TRY(writeAll(out, asBytes(head)));
  pause(a.bodyDelay, stop);
  std::string_view body(a.body);
  size_t limit = std::min(a.cutAfter, body.size());
  // In pieces, so that a client sees several chunks of a larger body.
  for (size_t off = 0; off < limit; off += 4096) {
    std::string_view piece = body.substr(off, std::min<size_t>(4096, limit - off));
    if (a.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      TRY(writeAll(out, asBytes(std::string(size) + std::string(piece) + "\r\n")));
    } else {
      TRY(writeAll(out, asBytes(piece)));
    }
  }
  if (a.chunked && limit == body.size()) TRY(writeAll(out, asBytes(std::string_view("0\r\n\r\n"))));
  return ok();
}

const std::atomic<bool> kNever{false};

}  // namespace

TestCa TestCa::generate() {
  ServerPki p = ServerPki::generate();
  return TestCa{std::move(p.caCert), std::move(p.serverCert), std::move(p.serverKey)};
}

std::string TestCa::caFile(const std::string& dir) const {
  std::string path = dir + "/test-ca.pem";
  (void)writeFileAtomic(path, caCert, 0644);
  return path;
}

std::string httpResponse(int code, std::string_view body, bool lengthHeader, const std::vector<std::string>& extra) {
  std::string s = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
  if (lengthHeader) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : extra) s += h + "\r\n";
  s += "Connection: close\r\n\r\n";
  s += body;
  return s;
}

std::string compressBody(std::string_view body, std::string_view encoding) {
  z_stream zs{};
  // 16 + window bits: the gzip wrapper; plain window bits: the zlib one "deflate" names.
  int bits = encoding == "gzip" ? 16 + MAX_WBITS : MAX_WBITS;
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, uLong(body.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = uInt(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Status writeAnswer(Stream& out, const HttpAnswer& a) { return writeAnswerUntil(out, a, kNever); }

Result<std::unique_ptr<HttpServer>> HttpServer::start(const TestCa* tls) {
  auto srv = TRY(launch(nullptr, tls));
  HttpServer* s = srv.get();
  srv->handler_ = [s](const HttpRequestIn& r, Stream& out) {
    HttpAnswer a{404, "not here"};
    {
      std::lock_guard<std::mutex> l(s->mu_);
      if (auto it = s->routes_.find(r.path); it != s->routes_.end()) a = it->second;
    }
    (void)writeAnswerUntil(out, a, s->stopped_);
  };
  s->acceptor_ = std::thread([s] { s->acceptLoop(); });
  return srv;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(AnswerHandler handler, const TestCa* tls) {
  auto srv = TRY(launch(nullptr, tls));
  HttpServer* s = srv.get();
  srv->handler_ = [s, handler = std::move(handler)](const HttpRequestIn& r, Stream& out) {
    (void)writeAnswerUntil(out, handler(r), s->stopped_);
  };
  s->acceptor_ = std::thread([s] { s->acceptLoop(); });
  return srv;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(RawHandler handler, const TestCa* tls) {
  auto srv = TRY(launch(std::move(handler), tls));
  HttpServer* s = srv.get();
  s->acceptor_ = std::thread([s] { s->acceptLoop(); });
  return srv;
}

Result<std::unique_ptr<HttpServer>> HttpServer::launch(RawHandler handler, const TestCa* tls) {
  std::unique_ptr<HttpServer> srv(new HttpServer());
  srv->handler_ = std::move(handler);
  if (tls) {
    TlsOptions o;
    o.certPem = tls->serverCert;
    o.keyPem = tls->serverKey;
    o.weak = false;
    o.minVersion = kTls12;
    auto cfg = TRY(makeTlsConfig(o, true));
    srv->tls_ = std::make_shared<TlsConfig>(cfg);
    srv->https_ = true;
  }
  srv->listener_ = TRY(listenTcp("127.0.0.1", 0));
  srv->port_ = srv->listener_->port();
  // The caller starts the acceptor once the handler is set.
  return srv;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(const std::string& path, HttpAnswer answer) {
  std::lock_guard<std::mutex> l(mu_);
  routes_[path] = std::move(answer);
}

void HttpServer::stop() {
  if (stopped_.exchange(true)) return;
  if (listener_) (void)listener_->close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (Stream* s : open_) (void)s->close();
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

std::string HttpServer::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequestIn> HttpServer::received() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

std::vector<std::string> HttpServer::targets() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& r : received_) out.push_back(r.target);
  return out;
}

int HttpServer::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(received_.size());
}

void HttpServer::acceptLoop() {
  while (!stopped_) {
    auto s = listener_->accept();
    if (!s) return;
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    Stream* raw = s->release();
    workers_.emplace_back([this, raw] { serve(StreamPtr(raw)); });
  }
}
namespace {

// Reads up to the end of the head; a cap keeps a runaway client from growing it.
Result<std::string> readHead(Stream& s, std::string& rest) {
  std::string buf;
  uint8_t b[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (buf.size() > 64 * 1024) return fail("request head too large");
    auto n = TRY(s.read(b));
    if (n == 0) return fail(errEOF);
    buf.append(reinterpret_cast<char*>(b), n);
  }
  size_t end = buf.find("\r\n\r\n") + 4;
  rest = buf.substr(end);
  return buf.substr(0, end);
}

}  // namespace

void HttpServer::serve(StreamPtr raw) {
  StreamPtr conn;
  // A client that connects and stays silent must not keep stop() waiting for long.
  (void)raw->setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (tls_) {
    Stream& plain = *raw;
    auto t = TlsStream::handshake(plain, *std::static_pointer_cast<TlsConfig>(tls_), std::move(raw));
    if (!t) return;
    conn = std::move(*t);
  } else {
    conn = std::move(raw);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    open_.push_back(conn.get());
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> l(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), conn.get()), open_.end());
  };
  (void)conn->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  std::string rest;
  auto head = readHead(*conn, rest);
  if (!head) {
    forget();
    (void)conn->close();
    return;
  }
  HttpRequestIn req;
  size_t lineEnd = head->find("\r\n");
  std::string first = head->substr(0, lineEnd);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = sp1 != std::string::npos && sp2 > sp1 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  req.path = req.target.substr(0, req.target.find('?'));
  size_t pos = lineEnd + 2;
  while (pos < head->size()) {
    size_t e = head->find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string line = head->substr(pos, e - pos);
    auto c = line.find(':');
    if (c != std::string::npos) {
      std::string v = line.substr(c + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      req.headers[lower(line.substr(0, c))] = v;
    }
    pos = e + 2;
  }
  size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
  want = std::min<size_t>(want, 16u << 20);
  req.body = rest;
  while (req.body.size() < want) {
    uint8_t b[4096];
    auto n = conn->read(b);
    if (!n || *n == 0) break;
    req.body.append(reinterpret_cast<char*>(b), *n);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    received_.push_back(req);
  }
  (void)conn->setDeadline(noDeadline);
  handler_(req, *conn);
  forget();
  (void)conn->close();
}

}  // namespace tovrax::fakes
