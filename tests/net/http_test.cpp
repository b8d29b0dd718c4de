// The HTTP client against the loopback test server: the address and redirect rules, the body cap
// (gzip included), cut and missing answers, deadlines and cancel, downloads that appear only whole,
// and the environment's proxy.
#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "fakes/http/http_server.h"

namespace tovrax::net {
namespace {

namespace fs = std::filesystem;
using fakes::HttpAnswer;
using fakes::HttpServer;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovrax-net-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "out");
    opts.caFile = ca.caFile(dir.string());
    site = HttpServer::start(&ca).value();
    plain = HttpServer::start().value();
  }
  void TearDown() override {
    site->stop();
    plain->stop();
    fs::remove_all(dir);
  }
  Result<Reply> get(const std::string& url, const Context& ctx = Context::background()) {
    Request r;
    r.url = url;
    return fetch(ctx, opts, r);
  }
  static std::string text(const Reply& r) { return std::string(r.body.begin(), r.body.end()); }

  inline static const fakes::TestCa ca = fakes::TestCa::generate();
  fs::path dir;
  Options opts;
  std::unique_ptr<HttpServer> site, plain;
};

TEST_F(Http, GetAndPostCarryHeadersAndBody) {
  site->route("/a", {200, "hello", {{"X-Answer", "42"}}});
  Request post;
  post.method = "POST";
  post.url = site->url("/a?q=1");
  post.headers = {{"Content-Type", "application/json"}, {"X-Mine", "yes"}};
  post.body = R"({"k":1})";
  post.hasBody = true;
  auto r = fetch(Context::background(), opts, post);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(text(*r), "hello");
  EXPECT_EQ(r->header("x-answer"), "42");
  EXPECT_EQ(r->head.contentLength, 5);
  auto got = site->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/a?q=1");
  EXPECT_EQ(got[0].body, R"({"k":1})");
  EXPECT_EQ(got[0].headers["x-mine"], "yes");

  auto missing = get(site->url("/none"));
  ASSERT_TRUE(missing);  // a status is an answer, not a failure
  EXPECT_EQ(missing->status(), 404);
}

TEST_F(Http, AddressRuleRefusesBeforeSending) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.invalid/x", true},
      {"http://127.0.0.1:1/x", true},
      {"http://[::1]:1/x", true},
      {"http://LOCALHOST:1/x", true},
      {"http://example.invalid/x", false},
      {"http://127.0.0.1.example.invalid/x", false},
      {"ftp://127.0.0.1/x", false},
      {"https:///x", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(checkAddress(c.url)), c.allowed) << c.url;
  auto r = get("http://example.invalid/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errRefusedAddress));
  ASSERT_TRUE(netError(r.error()));
  EXPECT_EQ(netError(r.error())->kind, Failure::refused);
}

TEST_F(Http, RedirectsStayOnHttps) {
  plain->route("/f", {200, "plain"});
  site->route("/f", {200, "final"});
  site->route("/moved", HttpAnswer::redirect(site->url("/f")));
  site->route("/down", HttpAnswer::redirect(plain->url("/f")));
  auto moved = get(site->url("/moved"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(text(*moved), "final");
  EXPECT_EQ(moved->status(), 200);

  auto down = get(site->url("/down"));
  ASSERT_FALSE(down);
  EXPECT_EQ(plain->requests(), 0);

  opts.maxRedirects = 0;
  auto kept = get(site->url("/moved"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status(), 302);
  EXPECT_EQ(kept->header("Location"), site->url("/f"));
}

TEST_F(Http, BodyCapHoldsForEveryShapeOfBody) {
  opts.maxBody = 100;
  std::string fits(100, 'a'), over(101, 'b');
  site->route("/fits", {200, fits});
  site->route("/fits-chunked", {200, fits, {}, true, true});
  site->route("/over", {200, over});
  site->route("/over-chunked", {200, over, {}, true, true});
  site->route("/over-unannounced", {200, over, {}, false});
  site->route("/over-gzip", {200, fakes::compressBody(std::string(5000, 'z'), "gzip"), {{"Content-Encoding", "gzip"}}});
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"/fits", true},           {"/fits-chunked", true},     {"/over", false},
               {"/over-chunked", false},  {"/over-unannounced", false}, {"/over-gzip", false}};
  for (const auto& c : cases) {
    auto r = get(site->url(c.path));
    EXPECT_EQ(bool(r), c.ok) << c.path;
    if (r) {
      EXPECT_EQ(r->body.size(), 100u) << c.path;
    } else {
      EXPECT_TRUE(r.error().is(errBodyTooLarge)) << c.path << ": " << r.error().text();
    }
  }
  opts.truncateBody = true;
  auto kept = get(site->url("/over-chunked"));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(text(*kept), std::string(100, 'b'));
}

// Every caller gets the body undone, asked for or not, fetched, streamed or downloaded; the
// head says what was undone and drops the encoded length.
TEST_F(Http, CompressedAnswersAreUndoneOnceForEveryCaller) {
  const std::string words(3000, 'w');
  for (const char* encoding : fakes::kContentEncodings) {
    for (bool asked : {true, false}) {
      SCOPED_TRACE(std::string(encoding) + (asked ? " asked" : " unasked"));
      HttpAnswer a{200, words};
      a.encoding = encoding;
      site->route("/z", a);
      opts.gzip = asked;
      int before = site->requests();
      auto r = get(site->url("/z"));
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(text(*r), words);
      EXPECT_EQ(r->head.decoded, encoding);
      EXPECT_EQ(r->head.contentLength, -1);
      auto sent = site->received().at(size_t(before)).headers;
      EXPECT_EQ(sent.count("accept-encoding"), asked ? 1u : 0u);

      Request req;
      req.url = site->url("/z");
      Download to{dir / "out" / "z.bin"};
      auto d = download(Context::background(), opts, req, to);
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->size, words.size());
      EXPECT_EQ(readTextFile(to.path, 1 << 20).value_or(""), words);
    }
  }
  site->route("/bad", {200, "not compressed", {{"Content-Encoding", "gzip"}}});
  auto bad = get(site->url("/bad"));
  ASSERT_FALSE(bad);
  ASSERT_TRUE(netError(bad.error()));
  EXPECT_EQ(netError(bad.error())->kind, Failure::read) << bad.error().text();
}

TEST_F(Http, BrokenAnswersNameTheirCause) {
  HttpAnswer cut{200, "0123456789"};
  cut.cutAfter = 4;
  site->route("/cut", cut);
  auto silent = HttpServer::start([](const fakes::HttpRequestIn&, Stream&) {}, &ca).value();
  struct Case {
    std::string url;
    const Sentinel* is;
    Failure kind;
  } cases[] = {{site->url("/cut"), &errUnexpectedEOF, Failure::cut},
               {silent->url("/"), &errEOF, Failure::transport},
               {"https://127.0.0.1:9/", nullptr, Failure::transport}};
  for (const auto& c : cases) {
    auto r = get(c.url);
    ASSERT_FALSE(r) << c.url;
    if (c.is) {
      EXPECT_TRUE(r.error().is(*c.is)) << c.url << ": " << r.error().text();
    }
    ASSERT_TRUE(netError(r.error())) << c.url;
    EXPECT_EQ(netError(r.error())->kind, c.kind) << c.url;
  }
  // A certificate from an authority nobody trusts.
  opts.caFile.clear();
  site->route("/ok", {200, "x"});
  auto untrusted = get(site->url("/ok"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(netError(untrusted.error())->kind, Failure::transport);
}

TEST_F(Http, TimeoutAndCancelStopAWaitingRequest) {
  HttpAnswer slow{200, "late"};
  slow.delay = std::chrono::seconds(5);
  site->route("/slow", slow);
  opts.timeout = std::chrono::milliseconds(200);
  auto t = get(site->url("/slow"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(errTimeout)) << t.error().text();

  opts.timeout = std::chrono::milliseconds(0);
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  auto began = std::chrono::steady_clock::now();
  auto c = get(site->url("/slow"), ctx);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errCanceled)) << c.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));

  Context late = Context::background().withTimeout(std::chrono::milliseconds(100));
  auto d = get(site->url("/slow"), late);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(errDeadlineExceeded)) << d.error().text();
}

TEST_F(Http, DownloadAppearsOnlyWholeWithItsDigest) {
  site->route("/pkg", {200, "package bytes"});
  HttpAnswer cut{200, std::string(10000, 'p')};
  cut.cutAfter = 5000;
  site->route("/cut", cut);
  Request req;
  req.url = site->url("/pkg");
  std::vector<uint64_t> progress;
  Download to{dir / "out" / "pkg.zip"};
  to.progress = [&](uint64_t got, int64_t total) {
    progress.push_back(got);
    EXPECT_EQ(total, 13);
  };
  auto d = download(Context::background(), opts, req, to);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->size, 13u);
  EXPECT_EQ(d->sha256, "2e547448dcd0f2fcd9dbc386d33f1553369883451898177559bcf3e3b1083d16");  // sha256sum
  EXPECT_EQ(readTextFile(to.path, 100).value_or(""), "package bytes");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 13u);

  struct Case {
    const char* path;
    std::function<Status(const Head&)> accept;
  } cases[] = {{"/cut", nullptr},
               {"/missing", [](const Head& h) { return h.status == 200 ? ok() : fail("bad status: " + std::to_string(h.status)); }}};
  for (const auto& c : cases) {
    Download failing{dir / "out" / "other.zip"};
    failing.accept = c.accept;
    req.url = site->url(c.path);
    auto r = download(Context::background(), opts, req, failing);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(names(dir / "out"), std::vector<std::string>{"pkg.zip"}) << c.path;
  }
}

TEST_F(Http, EnvironmentProxyCarriesRemoteRequestsButNotLoopbackOnes) {
  // A proxy that refuses every tunnel but records what it was asked.
  auto proxy = HttpServer::start().value();
  ::setenv("https_proxy", proxy->url().c_str(), 1);
  auto far = get("https://example.invalid/x");
  site->route("/near", {200, "direct"});
  auto near = get(site->url("/near"));
  ::unsetenv("https_proxy");
  EXPECT_FALSE(far);
  ASSERT_EQ(proxy->received().size(), 1u);
  EXPECT_EQ(proxy->received()[0].method, "CONNECT");
  EXPECT_EQ(proxy->received()[0].target, "example.invalid:443");
  ASSERT_TRUE(near) << near.error().text();
  EXPECT_EQ(text(*near), "direct");
}

// This computer's first non-loopback IPv4 address ("" when it has none).
std::string outsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out = text;
  }
  ::freeifaddrs(list);
  return out;
}

TEST_F(Http, PlainRedirectOffThisComputerIsRefusedBeforeTheRequest) {
  std::string ip = outsideAddress();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback address here";
  // A listener on that address that records whatever bytes arrive.
  auto far = listenTcp(ip, 0);
  ASSERT_TRUE(far) << far.error().text();
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    auto conn = (*far)->accept();
    if (!conn) return;
    (void)(*conn)->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    uint8_t b[256];
    while (auto n = (*conn)->read(b)) {
      if (*n == 0) break;
      got += *n;
    }
  });
  std::string target = "http://" + ip + ":" + std::to_string((*far)->port()) + "/x";
  plain->route("/away", HttpAnswer::redirect(target));
  auto r = get(plain->url("/away"));
  (void)(*far)->close();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errRefusedAddress)) << r.error().text();
  EXPECT_EQ(got.load(), 0u);
}

TEST(HttpText, FormEncodingAndRedaction) {
  EXPECT_EQ(formEncode({{"a b", "1&2"}, {"c", "é~"}}), "a+b=1%262&c=%C3%A9~");
  EXPECT_EQ(redactUrl("https://u:secret@h.example/p.zip?sig=abc#x"), "https://h.example/p.zip");
  EXPECT_EQ(urlHost("https://u@[::1]:8/x"), "[::1]");
}

}  // namespace
}  // namespace tovrax::net
