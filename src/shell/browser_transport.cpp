#include "shell/browser_transport.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/log.h"
#include "base/spawn.h"
#include "platform/gtk_main.h"

namespace tovrax::shell {

namespace {

// Calls carry whole files (exports as Base64), so allow large messages.
constexpr guint64 kMaxMessageBytes = guint64(512) << 20;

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

std::string cookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) part = part.substr(start);
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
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

  // The request carries the token in its query or in the cookie set with the first page.
  bool authorized(SoupServerMessage* msg) {
    GUri* uri = soup_server_message_get_uri(msg);
    const char* query = uri ? g_uri_get_query(uri) : nullptr;
    if (query && tokenMatches(queryValue(query, "token"), token)) return true;
    const char* cookie = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Cookie");
    return cookie && tokenMatches(cookieValue(cookie, kTokenCookie), token);
  }
  bool sameHost(SoupServerMessage* msg) {
    const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    return host && origin == std::string("http://") + host;
  }
};

namespace {

void onHttp(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* impl = static_cast<BrowserTransport::Impl*>(data);
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  if (!impl->sameHost(msg) || !impl->authorized(msg)) {
    soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "forbidden", 9);
    return;
  }
  soup_message_headers_replace(headers, "Set-Cookie",
                               (std::string(kTokenCookie) + "=" + impl->token + "; Path=/; HttpOnly; SameSite=Strict").c_str());
  GUri* uri = soup_server_message_get_uri(msg);
  std::string rawPath = uri ? g_uri_get_path(uri) : "/";
  // Local files may be large: read them on a worker while the server goes on.
  soup_server_message_pause(msg);
  g_object_ref(msg);
  const AssetServer* assets = &impl->self->assets();
  spawn("serve browser asset", [msg, assets, rawPath] {
    auto r = std::make_shared<AssetResponse>(assets->serve(rawPath));
    // libsoup drops the body of a response without a type: a local file gets its extension's.
    if (r->contentType.empty() && !r->body.empty()) r->contentType = contentTypeFor(rawPath);
    platform::postToMain([msg, r] {
      soup_server_message_set_status(msg, guint(r->status), nullptr);
      soup_server_message_set_response(msg, r->contentType.empty() ? nullptr : r->contentType.c_str(),
                                       SOUP_MEMORY_COPY, r->body.data(), r->body.size());
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
  });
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
  auto it = impl->pages.find(conn);
  if (it == impl->pages.end()) return;
  if (Bridge* b = impl->self->bridge()) b->detach(it->second.get());
  impl->pages.erase(it);
}

void onSocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer data) {
  auto* impl = static_cast<BrowserTransport::Impl*>(data);
  const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
  if (!impl->sameHost(msg) || !impl->authorized(msg) || !origin || impl->origin != origin) {
    log::warn("browser connection refused", {{"origin", origin ? origin : ""}});
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "forbidden");
    return;
  }
  soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxMessageBytes);
  soup_websocket_connection_set_keepalive_interval(conn, 0);
  auto page = std::make_shared<SocketPage>(conn);
  page->weak_ = page;
  impl->pages[conn] = page;
  g_signal_connect(conn, "message", G_CALLBACK(onSocketMessage), impl);
  g_signal_connect(conn, "closed", G_CALLBACK(onSocketClosed), impl);
  if (Bridge* b = impl->self->bridge()) b->attach(page);
  if (impl->self->pageReady()) impl->self->pageReady()(page);
}

// Refuses the WebSocket handshake itself when the request lacks the token or comes from another
// origin, before any upgrade.
void onSocketEarly(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* impl = static_cast<BrowserTransport::Impl*>(data);
  const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
  if (impl->sameHost(msg) && impl->authorized(msg) && origin && impl->origin == origin) return;
  soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
}

}  // namespace

BrowserTransport::BrowserTransport(const AssetServer& assets, std::string urlFile)
    : impl_(std::make_unique<Impl>()), assets_(assets), urlFile_(std::move(urlFile)) {
  impl_->self = this;
}

BrowserTransport::~BrowserTransport() { stop(); }

Status BrowserTransport::start() {
  Impl& im = *impl_;
  im.token = newToken();
  im.server = soup_server_new("server-header", "tovrax", nullptr);
  soup_server_add_early_handler(im.server, kWebSocketPath, onSocketEarly, &im, nullptr);
  soup_server_add_websocket_handler(im.server, kWebSocketPath, nullptr, nullptr, onSocket, &im, nullptr);
  soup_server_add_handler(im.server, nullptr, onHttp, &im, nullptr);
  GError* err = nullptr;
  if (!soup_server_listen_local(im.server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    return fail("listen on 127.0.0.1: " + why);
  }
  GSList* uris = soup_server_get_uris(im.server);
  int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  im.origin = "http://127.0.0.1:" + std::to_string(port);
  url_ = im.origin + "/?token=" + im.token;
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
  if (im.server) {
    soup_server_disconnect(im.server);
    g_object_unref(im.server);
    im.server = nullptr;
  }
}

}  // namespace tovrax::shell
