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
#include "shell/socket_limit.h"

namespace tovrax::shell {
namespace {

namespace fs = std::filesystem;

// A token is 64 lowercase hex digits, which is 32 bytes, and twenty in a row must all differ.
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
  // Differs from the secret in its last character only, so a comparison that stops early would
  // accept it. The replacement is 'b' if the last digit is 'a' and 'a' otherwise, so it is a
  // different digit in every case.
  std::string other = secret;
  other.back() = other.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(tokenMatches(other, secret));
}

TEST(BrowserToken, FoundInQueries) {
  EXPECT_EQ(queryValue("token=abc", "token"), "abc");
  EXPECT_EQ(queryValue("x=1&token=abc&y=2", "token"), "abc");
  // The name has to match a whole key and not the end of a longer one; a key without "=" counts as
  // having no value.
  EXPECT_EQ(queryValue("mytoken=abc", "token"), "");
  EXPECT_EQ(queryValue("token", "token"), "");
}

// Waits up to `ms` for the socket to become readable (or closed).
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // poll also reports a hang-up or an error as an event, so a closed connection counts as readable
  // and the following recv tells which it is. A timeout gives 0 and therefore false.
  return poll(&p, 1, ms) == 1;
}

// Reads until the server closes the connection (or 20 s pass).
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  while (readable(fd, 20000)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly end and a negative value a reset; both end the reading, and what came before
    // is still returned.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Servers in these tests close connections while the client is still sending. Without
    // MSG_NOSIGNAL that would raise SIGPIPE and end the whole test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only a part of the data, so the rest is offered again. False means the peer is
    // gone or the socket's send timeout has passed.
    data.remove_prefix(size_t(n));
  }
  return true;
}

struct Response {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    // The search includes the line break before the name, so "Length" does not match inside
    // "Content-Length". The 4 added below skips that break plus the colon and the space. For the
    // last header no further break is found, and substr then runs to the end of the head.
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

Response parse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  // Without a blank line the whole text becomes the head and the body stays empty.
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // The prefix is nine characters long and the code follows it. Anything else, such as a
  // connection closed without an answer, keeps status 0, which no test expects.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(raw.c_str() + 9);
  return r;
}

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // On Linux this is the peak in KiB, and it never falls. The server runs in the same process, so
  // the growth between two readings includes its memory as well as the test's own buffers.
  return u.ru_maxrss;
}


// The descriptors this process holds open now.
size_t openDescriptors() {
  // The iterator's own descriptor is counted as well. As it is there in every count, two counts
  // can still be compared.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// What the process's descriptors are, for a failure's message.
std::string descriptorList() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // Another thread may close a descriptor between the listing and this call. The error code
    // overload then gives an empty path instead of throwing.
    std::error_code ec;
    out += " " + e.path().filename().string() + "=" + fs::read_symlink(e.path(), ec).string();
  }
  return out;
}

// Reads one response whose length its headers give (the connection stays open).
Response readResponse(int fd) {
  std::string raw;
  char buf[65536];
  for (;;) {
    size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      Response r = parse(raw);
      // A missing header reads as 0, so the response counts as complete when its head ends. An
      // answer to HEAD must not be read with this function, since the length it announces is never
      // followed by a body.
      std::string length = r.header("Content-Length");
      if (r.body.size() >= size_t(std::atoll(length.c_str()))) return r;
    }
    if (!readable(fd, 20000)) return parse(raw);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return parse(raw);
    raw.append(buf, size_t(n));
  }
}

// Polls up to 20 s for the condition.
template <typename F>
bool eventually(F ok) {
  // 200 rounds of 100 ms make the 20 seconds; the check after the loop covers a condition met
  // during the last sleep.
  for (int i = 0; i < 200; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

struct Transport : ::testing::Test {
  Transport() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tovrax-transport-XXXXXX";
    root = mkdtemp(tmpl);
    data = root / "data";
    fs::create_directories(data);
  }
  ~Transport() override {
    // The loop is ended and its thread joined before the transport is stopped, so no handler runs
    // during the stop. `loop` is null if the test never got through start(), and then there is no
    // thread to join.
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
  void start(std::chrono::milliseconds timeout = kRequestTimeout, uint64_t messageLimit = kMaxPageMessage) {
    transport = std::make_unique<BrowserTransport>(assets, (root / "url").string());
    transport->setRequestTimeout(timeout);
    transport->setMessageLimit(messageLimit);
    platform::setMainLoopRunning(true);
    // A failed ASSERT leaves only this function, not the test that called it. `loop` is still null
    // at that point, which the destructor relies on.
    ASSERT_TRUE(transport->start());
    const std::string& url = transport->url();
    // The last colon of the URL stands before the port, because the token after it is plain hex;
    // atoi stops at the slash. The 7 below is the length of "#token=".
    port = std::atoi(url.c_str() + url.rfind(':') + 1);
    token = url.substr(url.find("#token=") + 7);
    loop = g_main_loop_new(nullptr, FALSE);
    // The tests block in poll and recv on their own thread, so the server needs this one to be
    // able to answer them.
    loopThread = std::thread([this] { g_main_loop_run(loop); });
  }

  int connectToServer() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Records a failure but still returns the descriptor. The caller owns it and has to close it.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // One request, answered and closed.
  Response get(const std::string& target, const std::string& headers = "") const {
    int fd = connectToServer();
    // Asks the server to close after its answer; otherwise readToEnd would go on until the
    // server's deadline or its own 20 seconds.
    sendAll(fd, "GET " + target + " HTTP/1.1\r\n" + host() + headers + "Connection: close\r\n\r\n");
    auto r = parse(readToEnd(fd));
    close(fd);
    return r;
  }
  std::string withToken(const std::string& path) const { return path + "?token=" + token; }
  std::pair<int, int> upgrade(const std::string& target, const std::string& origin) const;

  fs::path root, data;
  // `data` is still empty when this member is initialised, as the constructor body sets it later.
  // The lambda therefore reads it at each use.
  FileAccessPolicy policy{[this] { return data.string(); }};
  static constexpr EmbeddedFile files[] = {{"/index.html", "<html>the page</html>"}};
  // Is built from `files` and `policy` and so has to stand after them. The transport below uses it
  // and is destroyed first.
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
  // The file exists and starts with the PNG signature, so the token alone decides between 403 and
  // 200 in the cases below.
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
    // The refusals are checked for the same headers as the answers with content: none may pass on
    // the address as a referrer or set a cookie.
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
  // The cases show the order of the checks. POST to the open page fails on its method, POST to a
  // local path fails first on the missing token, and only with the token does the announced size
  // count. No byte of the 1048576 announced is ever sent.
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
    // recv gives -1 on an error; the max turns that into an empty string, which parses as status
    // 0.
    EXPECT_EQ(parse(std::string(buf, size_t(std::max<ssize_t>(n, 0)))).status, c.status) << c.what;
    close(fd);
  }
}

TEST_F(Transport, AHugeBodyWithoutTheTokenIsRefusedUnread) {
  start();
  // 1.5 GiB, far more than socket buffers hold, so the client can get this far only if the server
  // keeps reading.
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
    // Uses send itself and not sendAll, because the test needs to know how many bytes went out
    // before the server stopped taking them.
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
  // Leaves room for what the kernel buffers: up to 384 MiB may go out. The peak may grow by 64
  // MiB, a small part of the announced body.
  EXPECT_LT(sent, total / 4);
  EXPECT_LT(maxRssKiB() - before, 64 * 1024) << "KiB more at the peak";
  EXPECT_EQ(get("/").status, 200);  // and the server goes on
}

TEST_F(Transport, HalfSentRequestsAreClosed) {
  start(std::chrono::milliseconds(300));
  std::vector<int> fds;
  // Three kinds of unfinished request, ten of each, so 30 connections have to run into the 300 ms
  // deadline side by side.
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
    // The server may send an answer before it closes, so this reads on until the end of the stream
    // or an error.
    while ((n = recv(fds[i], buf, sizeof buf, 0)) > 0) {
    }
    close(fds[i]);
  }
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(Transport, AnsweredAndIdleKeepAliveConnectionsAreClosedAndTheirDescriptorsReleased) {
  start(std::chrono::milliseconds(500));
  // Whatever the first request and the first socket open once (GLib's own wake-ups).
  EXPECT_EQ(get("/").status, 200);
  auto [first, upgraded] = upgrade(withToken(kWebSocketPath), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(upgraded, 101);
  close(first);
  // The server drops its end of the closed socket on its own thread. The pause lets that happen
  // before the count that everything later is measured against.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t before = openDescriptors();
  // Answered keep-alive requests (200, 400, HEAD) whose clients then close.
  std::string file = withToken((data / "missing.png").string());
  // The remainder of i by 3 picks the request: 0 the embedded page (200), 1 a file that does not
  // exist (400), 2 the page by HEAD. That is 100 of each.
  for (int i = 0; i < 300; ++i) {
    int fd = connectToServer();
    std::string method = i % 3 == 2 ? "HEAD" : "GET";
    std::string target = i % 3 == 1 ? file : "/index.html";
    sendAll(fd, method + " " + target + " HTTP/1.1\r\n" + host() + "\r\n");
    if (method == "HEAD") {
      ASSERT_TRUE(readable(fd, 20000));
      char buf[4096];
      ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    } else {
      EXPECT_EQ(readResponse(fd).status, i % 3 == 1 ? 400 : 200) << i;
    }
    close(fd);
  }
  // Page sockets the client drops.
  for (int i = 0; i < 10; ++i) {
    auto [fd, status] = upgrade(withToken(kWebSocketPath), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(status, 101);
    close(fd);
  }
  // Downloads the client gives up on halfway.
  std::ofstream(data / "big.png", std::ios::binary) << "\x89PNG\r\n\x1A\n" << std::string(4 << 20, 'x');
  for (int i = 0; i < 20; ++i) {
    int fd = connectToServer();
    sendAll(fd, "GET " + withToken((data / "big.png").string()) + " HTTP/1.1\r\n" + host() + "\r\n");
    ASSERT_TRUE(readable(fd, 20000));
    char buf[1024];
    // Only up to 1024 bytes of the 4 MiB are taken before the close, so the server is left with an
    // unfinished send to give up.
    EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
  }
  // Idle ones: answered, then left open; the server closes them at their deadline.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    int fd = connectToServer();
    sendAll(fd, "GET / HTTP/1.1\r\n" + host() + "\r\n");
    // The request has no "Connection: close", so the connection stays open after the answer, and
    // only the server's 500 ms deadline ends it.
    EXPECT_EQ(readResponse(fd).status, 200);
    idle.push_back(fd);
  }
  for (int fd : idle) {
    ASSERT_TRUE(readable(fd, 20000)) << "an idle connection is still open";
    char buf[64];
    // Exactly 0 is wanted: an orderly end, with no stray bytes and no reset.
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
  }
  // The server releases its descriptors on its own thread and with some delay, so the count is
  // polled. Fewer than before is fine too.
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }))
      << openDescriptors() << " descriptors open, " << before << " before:" << descriptorList();
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(Transport, TheListenerAcceptsAgainOnceDescriptorsAreFree) {
  start(std::chrono::milliseconds(500));
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // Client and server share this process, so an accepted connection costs two descriptors. With
  // about 20 to spare, the 40 clients below run out well before the last. Only the soft limit is
  // lowered, so it can be raised again afterwards.
  low.rlim_cur = openDescriptors() + 20;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Clients until the process has no descriptor left: the server's accepts fail meanwhile.
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    clients.push_back(fd);
  }
  // Gives the server time to run into failing accepts while no descriptor is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : clients) close(fd);
  // The limit belongs to the whole process, so it is put back before the last request and for the
  // tests that follow.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(get("/").status, 200) << "the listener no longer accepts";
}

// A WebSocket handshake for `target` from `origin`: the connection (open on 101) and the status.
std::pair<int, int> Transport::upgrade(const std::string& target, const std::string& origin) const {
  int fd = connectToServer();
  sendAll(fd, "GET " + target + " HTTP/1.1\r\n" + host() + "Origin: " + origin +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n");
  // The head is read one byte at a time so that nothing after the blank line is consumed. Whatever
  // the server sends next stays in the socket for the caller's own checks.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && readable(fd, 20000) && recv(fd, &c, 1, 0) == 1) head += c;
  // The descriptor is returned whatever the status, so the caller closes it after a refusal too.
  return {fd, parse(head).status};
}

// One masked client frame (mask 0, which leaves the payload as it is).
std::string frame(uint8_t first, size_t length) {
  // The first byte holds the final flag 0x80 and the kind of frame: 0x01 opens a text message that
  // goes on, 0x00 continues it, 0x80 ends it, 0x81 and 0x82 are whole text and binary messages,
  // and 0x89 is a ping.
  std::string f(1, char(first));
  if (length < 126) {
    // The 0x80 here is the mask flag, which frames from a client must carry. Lengths below 126 fit
    // beside it; 126 and 127 announce a length of two or eight bytes.
    f += char(0x80 | length);
  } else if (length < 65536) {
    f += char(0x80 | 126);
    f += char(length >> 8);
    f += char(length & 0xff);
  } else {
    f += char(0x80 | 127);
    // The highest byte goes first: 70000 is 0x11170 and is written as five zero bytes, then 01, 11
    // and 70.
    for (int i = 7; i >= 0; --i) f += char((uint64_t(length) >> (8 * i)) & 0xff);
  }
  f += std::string(4, '\0');
  return f + std::string(length, 'x');
}

TEST_F(Transport, OnlyTheSocketsExactPathUpgradesAndEveryUpgradeChecksTheOrigin) {
  start();
  std::string page = "http://127.0.0.1:" + std::to_string(port);
  // Every request carries the right token, so only path and origin decide. The origin is judged
  // first: a foreign one gets 403 on any path, and the page's own gets 404 wherever the path is
  // not exactly the socket's.
  struct Case {
    std::string path, origin;
    int status;
  } cases[] = {
      {kWebSocketPath, page, 101},
      {kWebSocketPath, "http://evil.example", 403},
      {std::string(kWebSocketPath) + "/", "http://evil.example", 403},
      {std::string(kWebSocketPath) + "/x", "http://evil.example", 403},
      {std::string(kWebSocketPath) + "%2f", "http://evil.example", 403},
      {std::string(kWebSocketPath) + "%2F", "http://evil.example", 403},
      {"/index.html", "http://evil.example", 403},  // an upgrade anywhere is held to the socket's checks
      {std::string(kWebSocketPath) + "/", page, 404},
      {std::string(kWebSocketPath) + "%2f", page, 404},
      {"/index.html", page, 404},
  };
  for (const auto& c : cases) {
    auto [fd, status] = upgrade(withToken(c.path), c.origin);
    EXPECT_EQ(status, c.status) << c.path << " from " << c.origin;
    close(fd);
  }
}

TEST_F(Transport, AFragmentedMessageOverTheLimitIsRefusedBeforeItIsHeld) {
  transport = nullptr;
  constexpr size_t limit = 4 << 20;
  start(kRequestTimeout, limit);
  std::string page = "http://127.0.0.1:" + std::to_string(port);
  // Within the limit, in fragments: taken, the socket stays open.
  {
    auto [fd, status] = upgrade(withToken(kWebSocketPath), page);
    ASSERT_EQ(status, 101);
    // Three fragments of 1 MiB make a message of 3 MiB, below the limit of 4 MiB. The last has the
    // final flag, so the message is complete.
    ASSERT_TRUE(sendAll(fd, frame(0x01, 1 << 20) + frame(0x00, 1 << 20) + frame(0x80, 1 << 20)));
    // A closed socket would be readable, so half a second of silence shows that the message was
    // taken.
    EXPECT_FALSE(readable(fd, 500)) << "a message within the limit closed the socket";
    close(fd);
  }
  // 1 MiB fragments without end: refused once they pass the limit, long before 150 MiB.
  long before = maxRssKiB();
  auto [fd, status] = upgrade(withToken(kWebSocketPath), page);
  ASSERT_EQ(status, 101);
  timeval tv{10, 0};
  // With this timeout a server that stops reading without closing makes sendAll return false, and
  // the loop below ends.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string fragment = frame(0x00, 1 << 20);
  ASSERT_TRUE(sendAll(fd, frame(0x01, 1 << 20)));
  size_t sent = 1 << 20;
  while (sent < size_t(150) << 20 && !readable(fd, 0) && sendAll(fd, fragment)) sent += fragment.size();
  // More than the 4 MiB limit may leave the client, because the socket buffers on both sides take
  // data the server has not looked at yet.
  EXPECT_LT(sent, size_t(32) << 20) << "bytes taken before the refusal";
  EXPECT_TRUE(readable(fd, 20000)) << "the socket is still open";
  close(fd);
  // The first reading was taken after the accepted message, whose memory is thus already part of
  // the peak. The growth allowed here is 16 MiB.
  EXPECT_LT(maxRssKiB() - before, 16 * 1024) << "KiB more at the peak";
  EXPECT_EQ(get("/").status, 200);
}

TEST(MessageMeter, CountsTheFragmentsOfOneMessageAndNotControlFrames) {
  // The limit is 100. Fragments add up (50+30+20 passes, one byte more does not), a final frame
  // starts the count anew (80 and 80 pass), and a ping's 100 bytes are left out (90+10 passes).
  // The last case has only the 14 header bytes, so the announced length alone must cause the
  // refusal.
  struct Case {
    std::string what;
    std::vector<std::string> frames;
    bool taken;
  } cases[] = {
      {"one frame at the limit", {frame(0x81, 100)}, true},
      {"one frame over it", {frame(0x81, 101)}, false},
      {"fragments at the limit", {frame(0x01, 50), frame(0x00, 30), frame(0x80, 20)}, true},
      {"fragments over it", {frame(0x01, 50), frame(0x00, 30), frame(0x80, 21)}, false},
      {"two messages each within it", {frame(0x81, 80), frame(0x82, 80)}, true},
      {"pings between fragments", {frame(0x01, 90), frame(0x89, 100), frame(0x80, 10)}, true},
      {"a 64-bit length", {frame(0x81, 70000).substr(0, 14)}, false},
  };
  for (const auto& c : cases) {
    MessageMeter meter(100);
    // `ok` keeps the first refusal. feed stands before the && so that the meter gets every byte
    // even after it has refused.
    bool ok = true;
    // Fed a byte at a time, as a slow peer sends it.
    for (const auto& f : c.frames)
      for (char b : f) ok = meter.feed(reinterpret_cast<const uint8_t*>(&b), 1) && ok;
    EXPECT_EQ(ok, c.taken) << c.what;
  }
}

TEST_F(Transport, LocalFilesAreStreamedWithRangesAndNeverAsPages) {
  start();
  std::string bytes(3 << 20, '\0');  // larger than a chunk of the sender
  // The fixed seed gives the same bytes in every run. With varied content, a chunk that is
  // repeated, lost or out of place shows up, which a constant filling would hide.
  std::mt19937 rng(7);
  for (auto& c : bytes) c = char(rng());
  // Overwrites the first eight bytes with the PNG signature and leaves the size as it was, so that
  // the file can be served as an image.
  bytes.replace(0, 8, "\x89PNG\r\n\x1A\n");
  std::ofstream(data / "big.png", std::ios::binary) << bytes;
  std::ofstream(data / "page.html") << "<html><script>alert(1)</script></html>";

  auto whole = get(withToken((data / "big.png").string()));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "image/png");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  // EXPECT_TRUE on the comparison keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(whole.body == bytes) << "got " << whole.body.size() << " bytes";

  // Both ends of a range are included, so this asks for 2999999-1000000+1 = 2000000 bytes, the
  // length compared below. The total in Content-Range is the full size, 3145728.
  auto part = get(withToken((data / "big.png").string()), "Range: bytes=1000000-2999999\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000000-2999999/" + std::to_string(bytes.size()));
  EXPECT_TRUE(part.body == bytes.substr(1000000, 2000000)) << "got " << part.body.size() << " bytes";

  // An HTML file is delivered, but as a plain download: the generic type, "attachment" and
  // "nosniff" keep the browser from showing it as a page, and "sandbox" would stop its script if
  // it were shown.
  auto html = get(withToken((data / "page.html").string()));
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(html.header("Content-Disposition"), "attachment");
  EXPECT_EQ(html.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(html.header("Content-Security-Policy"), "sandbox");
}

}  // namespace
}  // namespace tovrax::shell
