// The browser transport: its token, and the real server on a loopback port with a main loop of its
// own, spoken to over raw sockets so that half-sent and oversized requests can be made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "platform/gtk_main.h"
#include "shell/browser_transport.h"

namespace tovrax::shell {
namespace {

namespace fs = std::filesystem;

TEST(BrowserToken, FreshSecretsAndConstantTimeMatch) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string t = newToken();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(t).second);
  }
  std::string secret = newToken();
  EXPECT_TRUE(tokenMatches(secret, secret));
  EXPECT_FALSE(tokenMatches(secret.substr(1), secret));
  EXPECT_FALSE(tokenMatches(secret + "0", secret));
  EXPECT_FALSE(tokenMatches("", ""));  // an unset secret never matches
  std::string other = secret;
  other.back() = other.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(tokenMatches(other, secret));
}

TEST(BrowserToken, FoundInQueries) {
  EXPECT_EQ(queryValue("token=abc", "token"), "abc");
  EXPECT_EQ(queryValue("x=1&token=abc&y=2", "token"), "abc");
  EXPECT_EQ(queryValue("mytoken=abc", "token"), "");
  EXPECT_EQ(queryValue("token", "token"), "");
}

// Waits up to `ms` for the socket to become readable (or closed).
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Reads until the server closes the connection (or 20 s pass).
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  while (readable(fd, 20000)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

struct Response {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

Response parse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(raw.c_str() + 9);
  return r;
}

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Transport : ::testing::Test {
  Transport() {
    char tmpl[] = "/tmp/tovrax-transport-XXXXXX";
    root = mkdtemp(tmpl);
    data = root / "data";
    fs::create_directories(data);
  }
  ~Transport() override {
    if (loop) {
      g_main_loop_quit(loop);
      loopThread.join();
      g_main_loop_unref(loop);
    }
    if (transport) transport->stop();
    platform::setMainLoopRunning(false);
    fs::remove_all(root);
  }

  // Starts the server and a main loop for it on a thread of its own.
  void start(std::chrono::milliseconds timeout = kRequestTimeout) {
    transport = std::make_unique<BrowserTransport>(assets, (root / "url").string());
    transport->setRequestTimeout(timeout);
    platform::setMainLoopRunning(true);
    ASSERT_TRUE(transport->start());
    const std::string& url = transport->url();
    port = std::atoi(url.c_str() + url.rfind(':') + 1);
    token = url.substr(url.find("#token=") + 7);
    loop = g_main_loop_new(nullptr, FALSE);
    loopThread = std::thread([this] { g_main_loop_run(loop); });
  }

  int connectToServer() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // One request, answered and closed.
  Response get(const std::string& target, const std::string& headers = "") const {
    int fd = connectToServer();
    sendAll(fd, "GET " + target + " HTTP/1.1\r\n" + host() + headers + "Connection: close\r\n\r\n");
    auto r = parse(readToEnd(fd));
    close(fd);
    return r;
  }
  std::string withToken(const std::string& path) const { return path + "?token=" + token; }

  fs::path root, data;
  FileAccessPolicy policy{[this] { return data.string(); }};
  static constexpr EmbeddedFile files[] = {{"/index.html", "<html>the page</html>"}};
  AssetServer assets{files, nullptr, policy};
  std::unique_ptr<BrowserTransport> transport;
  GMainLoop* loop = nullptr;
  std::thread loopThread;
  int port = 0;
  std::string token;
};

TEST_F(Transport, TheTokenTravelsInTheFragmentAndOnlyThePageIsServedWithoutIt) {
  start();
  EXPECT_EQ(transport->url(), "http://127.0.0.1:" + std::to_string(port) + "/#token=" + token);
  std::ofstream(data / "shot.png") << "\x89PNG\r\n\x1A\n....";
  std::string file = (data / "shot.png").string();
  struct Case {
    std::string what, target, headers;
    int status;
  } cases[] = {
      {"the page", "/", "", 200},
      {"a local file without the token", file, "", 403},
      {"a local file with another token", file + "?token=" + std::string(64, '0'), "", 403},
      {"a local file with the token", withToken(file), "", 200},
      {"the socket without the token", kWebSocketPath, "", 403},
      {"a cookie is no token", file, "Cookie: tovrax_token=" + token + "\r\n", 403},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.what;
    EXPECT_EQ(r.header("Set-Cookie"), "") << c.what;
  }
  EXPECT_NE(get("/").header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  // Another name for the address (a rebinding page) gets nothing, not even the page.
  int fd = connectToServer();
  sendAll(fd, "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse(readToEnd(fd)).status, 403);
  close(fd);
}

TEST_F(Transport, RequestsAreJudgedOnTheirHeadersBeforeAnyBody) {
  start();
  struct Case {
    std::string what, request;
    int status;
  } cases[] = {
      {"a body without the token", "POST / HTTP/1.1\r\n" + host() + "Content-Length: 5\r\n\r\nhello", 405},
      {"a body to a local path without the token", "POST /x HTTP/1.1\r\n" + host() + "Content-Length: 5\r\n\r\nhello", 403},
      {"a body larger than any page request", "GET " + withToken("/x") + " HTTP/1.1\r\n" + host() + "Content-Length: 1048576\r\n\r\n", 413},
      {"a body of unknown length", "GET " + withToken("/x") + " HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n", 413},
      {"a method the page never uses", "DELETE " + withToken("/x") + " HTTP/1.1\r\n" + host() + "\r\n", 405},
  };
  for (const auto& c : cases) {
    int fd = connectToServer();
    sendAll(fd, c.request);
    ASSERT_TRUE(readable(fd, 20000)) << c.what;  // answered without the rest of the body
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(parse(std::string(buf, size_t(std::max<ssize_t>(n, 0)))).status, c.status) << c.what;
    close(fd);
  }
}

TEST_F(Transport, AHugeBodyWithoutTheTokenIsRefusedUnread) {
  start();
  constexpr uint64_t total = uint64_t(1536) << 20;
  long before = maxRssKiB();
  int fd = connectToServer();
  timeval tv{10, 0};  // a server that neither reads nor closes does not hang the test
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(sendAll(fd, "POST /upload HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(total) + "\r\n\r\n"));
  std::string chunk(1 << 20, 'x');
  uint64_t sent = 0;
  std::string answer;
  while (sent < total) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed the connection
    sent += uint64_t(n);
    // Once the first megabyte is out the answer is awaited for a while: a server that judges the
    // headers answers now, one that reads the whole body first does not.
    if (readable(fd, sent == chunk.size() ? 5000 : 0)) {
      char buf[4096];
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got > 0) answer.assign(buf, size_t(got));
      break;
    }
  }
  close(fd);
  EXPECT_EQ(parse(answer).status, 403) << answer;
  EXPECT_LT(sent, total / 4);
  EXPECT_LT(maxRssKiB() - before, 64 * 1024) << "KiB more at the peak";
  EXPECT_EQ(get("/").status, 200);  // and the server goes on
}

TEST_F(Transport, HalfSentRequestsAreClosed) {
  start(std::chrono::milliseconds(300));
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) {
    fds.push_back(connectToServer());  // sends nothing
    int headers = connectToServer();   // headers that never end
    sendAll(headers, "GET / HTTP/1.1\r\n" + host());
    fds.push_back(headers);
    int body = connectToServer();      // a body that never comes whole
    sendAll(body, "GET " + withToken("/x") + " HTTP/1.1\r\n" + host() + "Content-Length: 100\r\n\r\nabc");
    fds.push_back(body);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    // Closed: readable, and then the end of the stream (or a reset).
    ASSERT_TRUE(readable(fds[i], 20000)) << "connection " << i << " is still open";
    char buf[512];
    ssize_t n;
    while ((n = recv(fds[i], buf, sizeof buf, 0)) > 0) {
    }
    close(fds[i]);
  }
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(Transport, LocalFilesAreStreamedWithRangesAndNeverAsPages) {
  start();
  std::string bytes(3 << 20, '\0');  // larger than a chunk of the sender
  std::mt19937 rng(7);
  for (auto& c : bytes) c = char(rng());
  bytes.replace(0, 8, "\x89PNG\r\n\x1A\n");
  std::ofstream(data / "big.png", std::ios::binary) << bytes;
  std::ofstream(data / "page.html") << "<html><script>alert(1)</script></html>";

  auto whole = get(withToken((data / "big.png").string()));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "image/png");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(whole.body == bytes) << "got " << whole.body.size() << " bytes";

  auto part = get(withToken((data / "big.png").string()), "Range: bytes=1000000-2999999\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000000-2999999/" + std::to_string(bytes.size()));
  EXPECT_TRUE(part.body == bytes.substr(1000000, 2000000)) << "got " << part.body.size() << " bytes";

  auto html = get(withToken((data / "page.html").string()));
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(html.header("Content-Disposition"), "attachment");
  EXPECT_EQ(html.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(html.header("Content-Security-Policy"), "sandbox");
}

}  // namespace
}  // namespace tovrax::shell
