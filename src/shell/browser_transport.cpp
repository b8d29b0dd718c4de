#include "shell/browser_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/log.h"
#include "base/spawn.h"
#include "platform/gtk_main.h"
#include "shell/file_stream.h"
#include "shell/socket_limit.h"

namespace tovrax::shell {

namespace {

// A browser tab connected over the WebSocket. Scripts are sent as text messages; the page's
// runtime decodes them (it never evaluates what it receives).
class SocketPage : public Page {
 public:
  explicit SocketPage(SoupWebsocketConnection* conn) : conn_(conn) { g_object_ref(conn_); }
  ~SocketPage() override { g_object_unref(conn_); }
  void runScript(const std::string& script) override {
    platform::postToMain([self = weak_, script] {
      auto keep = self.lock();
      if (!keep || soup_websocket_connection_get_state(keep->conn_) != SOUP_WEBSOCKET_STATE_OPEN) return;
      soup_websocket_connection_send_text(keep->conn_, script.c_str());
    });
  }
  std::weak_ptr<SocketPage> weak_;
  SoupWebsocketConnection* conn_;
};

}  // namespace

std::string newToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: never hand out a guessable token
    got += size_t(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

bool tokenMatches(const std::string& presented, const std::string& secret) {
  if (presented.size() != secret.size() || secret.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) diff |= uint8_t(presented[i] ^ secret[i]);
  return diff == 0;
}

std::string queryValue(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(pos, end - pos);
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

struct BrowserTransport::Impl {
  BrowserTransport* self = nullptr;
  SoupServer* server = nullptr;
  std::string token;
  std::string origin;  // "http://127.0.0.1:PORT"
  std::map<SoupWebsocketConnection*, std::shared_ptr<SocketPage>> pages;
  // The listening socket is the transport's own: libsoup 3.2 stops accepting for good after one
  // failed accept (out of descriptors), so accepting pauses and resumes here instead.
  int listenFd = -1;
  guint acceptWatch = 0, acceptRetry = 0;
  bool acceptFailing = false;  // logged once per spell

  Result<int> listen();
  void watchListener();
  static gboolean acceptReady(gint fd, GIOCondition, gpointer data);

  static const char* header(SoupServerMessage* msg, const char* name) {
    return soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  }
  bool hasToken(SoupServerMessage* msg) const {
    GUri* uri = soup_server_message_get_uri(msg);
    const char* query = uri ? g_uri_get_query(uri) : nullptr;
    return query && tokenMatches(queryValue(query, kTokenParameter), token);
  }
  bool sameHost(SoupServerMessage* msg) const {
    const char* host = header(msg, "Host");
    return host && origin == std::string("http://") + host;
  }

  // An upgrade, or any path that is or may stand for the socket's: each is held to the socket's
  // checks (token and Origin), and only the exact path upgrades (onHttp).
  static bool wantsSocket(SoupServerMessage* msg, const std::string& path) {
    if (header(msg, "Upgrade") || header(msg, "Sec-WebSocket-Key")) return true;
    std::string_view prefix = kWebSocketPath;
    auto decoded = percentDecode(path);
    return path.starts_with(prefix) || (decoded && decoded->starts_with(prefix));
  }

  // 0 when the request may go on, else the status it is refused with. Only headers are looked at:
  // it runs before the body is read.
  guint admit(SoupServerMessage* msg) const {
    if (!sameHost(msg)) return SOUP_STATUS_FORBIDDEN;  // another name for 127.0.0.1 (rebinding)
    GUri* uri = soup_server_message_get_uri(msg);
    std::string path = uri ? g_uri_get_path(uri) : "/";
    bool socket = wantsSocket(msg, path);
    if (socket || !self->assets().isEmbedded(path))
      if (!hasToken(msg)) return SOUP_STATUS_FORBIDDEN;
    if (socket) {
      const char* from = header(msg, "Origin");
      if (!from || origin != from) return SOUP_STATUS_FORBIDDEN;
    }
    auto* headers = soup_server_message_get_request_headers(msg);
    SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    if (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF) return SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE;
    if (encoding == SOUP_ENCODING_CONTENT_LENGTH && uint64_t(soup_message_headers_get_content_length(headers)) > kMaxRequestBody)
      return SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE;
    const char* method = soup_server_message_get_method(msg);
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) return SOUP_STATUS_METHOD_NOT_ALLOWED;
    return 0;
  }
};

namespace {

void commonHeaders(SoupServerMessage* msg) {
  auto* headers = soup_server_message_get_response_headers(msg);
  // One request per connection: libsoup 3.2 does not read a kept-alive connection again until
  // the next request's bytes come, so a client that closed it instead was never noticed and its
  // descriptor stayed open for good.
  soup_message_headers_replace(headers, "Connection", "close");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // The addresses the page uses may carry the token: never name them to another server.
  soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
}

void refuse(SoupServerMessage* msg, guint status) {
  commonHeaders(msg);
  const char* text = soup_status_get_phrase(status);
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text, strlen(text));
}

// Ends a message's connection now: taken from libsoup (which drops its state for it cleanly, in
// whatever state it is) and closed, after `last` is written if it fits at once.
void closeConnection(SoupServerMessage* msg, std::string_view last = {}) {
  g_object_ref(msg);
  GIOStream* connection = soup_server_message_steal_connection(msg);
  if (connection) {
    GOutputStream* out = g_io_stream_get_output_stream(connection);
    if (!last.empty() && G_IS_POLLABLE_OUTPUT_STREAM(out))
      (void)g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(out), last.data(), last.size(), nullptr, nullptr);
    g_io_stream_close(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  g_object_unref(msg);
}

// Sends a local file's bytes as the connection takes them: one chunk read (on GLib's workers)
// while the last one is written, never the whole file in memory.
constexpr gsize kChunkBytes = 256 * 1024;

struct FileSender : std::enable_shared_from_this<FileSender> {
  SoupServerMessage* msg;
  GInputStream* in;
  GCancellable* cancel = g_cancellable_new();
  uint64_t left;
  bool ended = false;
  gulong wroteChunk = 0, finished = 0, disconnected = 0;
  std::shared_ptr<FileSender> self;  // the message's hold, let go when it is done

  FileSender(SoupServerMessage* m, const std::shared_ptr<FileBody>& file)
      : msg(m), in(fileBodyStream(file)), left(file->length) {
    g_object_ref(msg);
  }
  ~FileSender() {
    g_object_unref(cancel);
    g_object_unref(in);
    g_object_unref(msg);
  }

  void readNext();
  // The message is done (sent, or its connection gone): no more reads.
  void end() {
    if (ended) return;
    ended = true;
    g_cancellable_cancel(cancel);
    g_signal_handler_disconnect(msg, wroteChunk);
    g_signal_handler_disconnect(msg, finished);
    g_signal_handler_disconnect(msg, disconnected);
    self.reset();  // may destroy this
  }
  // The file gave out before its length: the response cannot be completed, so the connection goes.
  void abort() {
    SoupServerMessage* m = msg;
    g_object_ref(m);
    end();  // may destroy this
    closeConnection(m);
    g_object_unref(m);
  }
};

void onChunkRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<FileSender>*>(data);
  std::shared_ptr<FileSender> s = std::move(*holder);
  delete holder;
  GError* err = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &err);
  gsize n = bytes ? g_bytes_get_size(bytes) : 0;
  if (s->ended || n == 0) {
    if (!s->ended) {
      log::warn("local file ended before its length", {{"error", err ? err->message : "end of file"}});
      s->abort();
    }
    if (bytes) g_bytes_unref(bytes);
    g_clear_error(&err);
    return;
  }
  s->left -= std::min<uint64_t>(s->left, n);
  SoupMessageBody* body = soup_server_message_get_response_body(s->msg);
  soup_message_body_append_bytes(body, bytes);
  g_bytes_unref(bytes);
  if (s->left == 0) soup_message_body_complete(body);
  soup_server_message_unpause(s->msg);
}

void FileSender::readNext() {
  if (ended || left == 0) return;
  // The read holds the sender until it comes back.
  g_input_stream_read_bytes_async(in, gsize(std::min<uint64_t>(left, kChunkBytes)), G_PRIORITY_DEFAULT, cancel,
                                  onChunkRead, new std::shared_ptr<FileSender>(shared_from_this()));
}

// The message is paused; it goes on as each chunk has been read.
void startSending(SoupServerMessage* msg, const std::shared_ptr<FileBody>& file) {
  auto s = std::make_shared<FileSender>(msg, file);
  s->self = s;
  FileSender* raw = s.get();
  s->wroteChunk = g_signal_connect_swapped(msg, "wrote-chunk", G_CALLBACK(+[](FileSender* f) { f->readNext(); }), raw);
  s->finished = g_signal_connect_swapped(msg, "finished", G_CALLBACK(+[](FileSender* f) { f->end(); }), raw);
  s->disconnected = g_signal_connect_swapped(msg, "disconnected", G_CALLBACK(+[](FileSender* f) { f->end(); }), raw);
  s->readNext();
}

void respond(SoupServerMessage* msg, const AssetResponse& r) {
  commonHeaders(msg);
  auto* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : r.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_server_message_set_status(msg, guint(r.status), nullptr);
  bool head = soup_server_message_get_method(msg) == SOUP_METHOD_HEAD;
  if (!r.file || head || r.file->length == 0) {
    // libsoup drops the body of a response without a type.
    const char* type = r.contentType.empty() ? "application/octet-stream" : r.contentType.c_str();
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, r.body.data(), r.body.size());
    if (r.file && head) soup_message_headers_set_content_length(headers, goffset(r.file->length));
    return;
  }
  soup_message_headers_set_content_type(headers, r.contentType.c_str(), nullptr);
  soup_message_headers_set_content_length(headers, goffset(r.file->length));
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  startSending(msg, r.file);
}

// Where a request's deadline hangs on its message.
constexpr const char* kDeadlineKey = "tovrax-deadline";

// Answers a request that may not go on from its headers alone. libsoup would still read the whole
// body before sending a status set now, so the connection is taken from it: the answer is written
// straight to the socket (if it fits at once) and the connection closed, the body left unread.
void refuseUnread(SoupServerMessage* msg, guint status) {
  std::string text = soup_status_get_phrase(status);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + text +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                       "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + text;
  g_object_set_data(G_OBJECT(msg), kDeadlineKey, nullptr);  // done with: no deadline to keep
  closeConnection(msg, answer);
}

// Runs once a request's headers are in, before its body.
void onEarly(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* impl = static_cast<BrowserTransport::Impl*>(data);
  if (guint status = impl->admit(msg)) {
    const char* from = BrowserTransport::Impl::header(msg, "Origin");
    log::warn("browser request refused", {{"status", int(status)}, {"origin", from ? from : ""}});
    refuseUnread(msg, status);
  }
}

// The stolen connection stays open as long as the socket that reads it through the meter.
constexpr const char* kBaseStreamKey = "tovrax-base-stream";

void closeBaseStream(gpointer stream) {
  g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
  g_object_unref(stream);
}

void onSocketMessage(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer data) {
  auto* impl = static_cast<BrowserTransport::Impl*>(data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  auto it = impl->pages.find(conn);
  if (it == impl->pages.end()) return;
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  if (Bridge* b = impl->self->bridge()) b->onMessage(it->second, std::string_view(bytes, size));
}

void onSocketClosed(SoupWebsocketConnection* conn, gpointer data) {
  auto* impl = static_cast<BrowserTransport::Impl*>(data);
  GIOStream* io = soup_websocket_connection_get_io_stream(conn);
  if (io && meteredInputRefused(g_io_stream_get_input_stream(io)))
    log::warn("page message refused", {{"error", "a message over " + std::to_string(impl->self->messageLimit()) + " bytes"}});
  // Released now, not when the last reference to the socket goes.
  g_object_set_data(G_OBJECT(conn), kBaseStreamKey, nullptr);
  auto it = impl->pages.find(conn);
  if (it == impl->pages.end()) return;
  if (Bridge* b = impl->self->bridge()) b->detach(it->second.get());
  impl->pages.erase(it);
}

// The 101 has been written: the connection becomes the page's socket, its input metered so that
// no message larger than the page sends is ever held whole.
void completeUpgrade(SoupServerMessage* msg, gpointer data) {
  auto* impl = static_cast<BrowserTransport::Impl*>(data);
  g_object_ref(msg);
  GIOStream* base = soup_server_message_steal_connection(msg);
  if (!base) {
    g_object_unref(msg);
    return;
  }
  GInputStream* in = newMeteredInput(g_io_stream_get_input_stream(base), impl->self->messageLimit());
  GIOStream* io = g_simple_io_stream_new(in, g_io_stream_get_output_stream(base));
  g_object_unref(in);
  GUri* uri = soup_server_message_get_uri(msg);
  const char* from = BrowserTransport::Impl::header(msg, "Origin");
  SoupWebsocketConnection* conn = soup_websocket_connection_new(io, uri, SOUP_WEBSOCKET_CONNECTION_SERVER, from, nullptr, nullptr);
  g_object_unref(io);
  g_object_set_data_full(G_OBJECT(conn), kBaseStreamKey, base, closeBaseStream);
  g_object_unref(msg);
  soup_websocket_connection_set_max_incoming_payload_size(conn, impl->self->messageLimit());
  soup_websocket_connection_set_keepalive_interval(conn, 0);
  auto page = std::make_shared<SocketPage>(conn);
  g_object_unref(conn);  // the page holds it
  page->weak_ = page;
  impl->pages[conn] = page;
  g_signal_connect(conn, "message", G_CALLBACK(onSocketMessage), impl);
  g_signal_connect(conn, "closed", G_CALLBACK(onSocketClosed), impl);
  if (Bridge* b = impl->self->bridge()) b->attach(page);
  if (impl->self->pageReady()) impl->self->pageReady()(page);
}

// An admitted request for the socket (token and Origin checked): only the exact path upgrades.
void upgrade(BrowserTransport::Impl* impl, SoupServerMessage* msg, const std::string& path) {
  if (path != kWebSocketPath) return refuse(msg, SOUP_STATUS_NOT_FOUND);
  GError* err = nullptr;
  // No extensions: a compressed message could grow past any bound as it is inflated.
  if (!soup_websocket_server_check_handshake(msg, impl->origin.c_str(), nullptr, nullptr, &err)) {
    log::warn("browser socket refused", {{"error", err ? err->message : "bad handshake"}});
    g_clear_error(&err);
    return refuse(msg, SOUP_STATUS_BAD_REQUEST);
  }
  soup_websocket_server_process_handshake(msg, impl->origin.c_str(), nullptr, nullptr, nullptr);
  g_signal_connect(msg, "wrote-informational", G_CALLBACK(completeUpgrade), impl);
}

void onHttp(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* impl = static_cast<BrowserTransport::Impl*>(data);
  if (soup_server_message_get_status(msg) != 0) return;  // refused early
  if (guint status = impl->admit(msg)) return refuse(msg, status);
  GUri* uri = soup_server_message_get_uri(msg);
  std::string rawPath = uri ? g_uri_get_path(uri) : "/";
  if (BrowserTransport::Impl::wantsSocket(msg, rawPath)) return upgrade(impl, msg, rawPath);
  const char* rangeHeader = BrowserTransport::Impl::header(msg, "Range");
  std::string range = rangeHeader ? rangeHeader : "";
  // Opening and sniffing a local file touches the disk: on a worker while the server goes on.
  soup_server_message_pause(msg);
  g_object_ref(msg);
  const AssetServer* assets = &impl->self->assets();
  spawn("serve browser asset", [msg, assets, rawPath, range] {
    auto r = std::make_shared<AssetResponse>(assets->serve(rawPath, range));
    platform::postToMain([msg, r] {
      respond(msg, *r);
      if (!r->file || soup_server_message_get_method(msg) == SOUP_METHOD_HEAD || r->file->length == 0)
        soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
  });
}

// Every request gets its time to arrive whole, headers and body; a connection that is still
// sending (or idle, waiting to send its next request) when it runs out is closed.
struct Deadline {
  SoupServerMessage* msg;  // not held: the deadline goes with the message
  guint source = 0;
};

void dropDeadline(gpointer data) {
  auto* d = static_cast<Deadline*>(data);
  if (d->source) g_source_remove(d->source);
  delete d;
}

void onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* impl = static_cast<BrowserTransport::Impl*>(data);
  auto* d = new Deadline{msg};
  d->source = g_timeout_add(guint(impl->self->requestTimeout().count()), +[](gpointer p) -> gboolean {
    auto* d = static_cast<Deadline*>(p);
    d->source = 0;
    closeConnection(d->msg);  // may free d with its message
    return G_SOURCE_REMOVE;
  }, d);
  g_object_set_data_full(G_OBJECT(msg), kDeadlineKey, d, dropDeadline);
  g_signal_connect(msg, "got-body", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
    g_object_set_data(G_OBJECT(m), kDeadlineKey, nullptr);  // arrived: the deadline is off
  }), nullptr);
}

}  // namespace

// How long accepting rests when the process is out of descriptors, before it tries again.
constexpr guint kAcceptRetryMs = 100;

Result<int> BrowserTransport::Impl::listen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    close(fd);
    return fail(sysError("bind", err));
  }
  listenFd = fd;
  watchListener();
  return int(ntohs(a.sin_port));
}

void BrowserTransport::Impl::watchListener() { acceptWatch = g_unix_fd_add(listenFd, G_IO_IN, acceptReady, this); }

gboolean BrowserTransport::Impl::acceptReady(gint fd, GIOCondition, gpointer data) {
  auto* im = static_cast<Impl*>(data);
  for (int i = 0; i < 64; ++i) {  // then the loop's other work gets its turn
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
      // Out of descriptors (or memory): the waiting connections stay queued until some close.
      if (!im->acceptFailing) log::warn("browser transport cannot accept", {{"error", sysError("accept", errno)}});
      im->acceptFailing = true;
      im->acceptWatch = 0;
      im->acceptRetry = g_timeout_add(kAcceptRetryMs, +[](gpointer p) -> gboolean {
        auto* im = static_cast<Impl*>(p);
        im->acceptRetry = 0;
        im->watchListener();
        return G_SOURCE_REMOVE;
      }, im);
      return G_SOURCE_REMOVE;
    }
    im->acceptFailing = false;
    GError* err = nullptr;
    GSocket* sock = g_socket_new_from_fd(c, &err);
    if (!sock) {
      close(c);
      g_clear_error(&err);
      continue;
    }
    GSocketConnection* conn = g_socket_connection_factory_create_connection(sock);
    GSocketAddress* local = g_socket_get_local_address(sock, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(sock, nullptr);
    if (!soup_server_accept_iostream(im->server, G_IO_STREAM(conn), local, remote, &err)) {
      g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
      g_clear_error(&err);
    }
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
    g_object_unref(conn);
    g_object_unref(sock);
  }
  return G_SOURCE_CONTINUE;
}

BrowserTransport::BrowserTransport(const AssetServer& assets, std::string urlFile)
    : impl_(std::make_unique<Impl>()), assets_(assets), urlFile_(std::move(urlFile)) {
  impl_->self = this;
}

BrowserTransport::~BrowserTransport() { stop(); }

Status BrowserTransport::start() {
  Impl& im = *impl_;
  im.token = newToken();
  im.server = soup_server_new("server-header", "tovrax", nullptr);
  // One handler for every path: the socket's upgrade is made there too, so that no path escapes
  // its checks.
  soup_server_add_early_handler(im.server, nullptr, onEarly, &im, nullptr);
  soup_server_add_handler(im.server, nullptr, onHttp, &im, nullptr);
  g_signal_connect(im.server, "request-started", G_CALLBACK(onRequestStarted), &im);
  auto port = im.listen();
  if (!port) return fail(wrap("listen on 127.0.0.1", port.error()));
  im.origin = "http://127.0.0.1:" + std::to_string(*port);
  url_ = im.origin + "/#" + kTokenParameter + "=" + im.token;
  // The URL holds the secret: it goes only to the file, readable by this user alone.
  int fd = open(urlFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(wrap("write " + urlFile_, sysError("open", errno)));
  fchmod(fd, 0600);
  std::string line = url_ + "\n";
  bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
  close(fd);
  if (!written) return fail("write " + urlFile_ + ": short write");
  log::info("browser transport listening", {{"address", im.origin}, {"file", urlFile_}});
  return ok();
}

void BrowserTransport::stop() {
  Impl& im = *impl_;
  for (auto& [conn, page] : im.pages) {
    if (bridge_) bridge_->detach(page.get());
    g_signal_handlers_disconnect_by_data(conn, &im);
    if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }
  im.pages.clear();
  if (im.acceptWatch) g_source_remove(im.acceptWatch);
  if (im.acceptRetry) g_source_remove(im.acceptRetry);
  im.acceptWatch = im.acceptRetry = 0;
  if (im.listenFd >= 0) close(im.listenFd);
  im.listenFd = -1;
  if (im.server) {
    soup_server_disconnect(im.server);
    g_object_unref(im.server);
    im.server = nullptr;
  }
}

}  // namespace tovrax::shell
