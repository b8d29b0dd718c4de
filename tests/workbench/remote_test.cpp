// The App Store lookup and the web request helper against a loopback server: what is asked, what is
// cached, artwork only over https, capped bodies; and the JSON path lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "fakes/http/http_server.h"
#include "workbench/appstore.h"
#include "workbench/web_request.h"

namespace tovrax::workbench {
namespace {

using Server = std::unique_ptr<fakes::HttpServer>;

// A plain loopback server whose answer the handler picks from the request's target.
Server serve(std::function<fakes::HttpAnswer(const std::string& target)> pick) {
  // The handler owns pick, because the server goes on calling it after serve has returned.
  return fakes::HttpServer::start([pick = std::move(pick)](const fakes::HttpRequestIn& r) { return pick(r.target); })
      .value();
}

// Each extra header is written as "Name: value" and cut at its first colon; the + 2 skips the
// colon and the blank after it, so "Content-Encoding: gzip" becomes "Content-Encoding" and "gzip".
// The blank is required.
fakes::HttpAnswer answer(int status, std::string type, std::string body, std::vector<std::string> extra = {}) {
  fakes::HttpAnswer a{status, std::move(body), {{"Content-Type", std::move(type)}}};
  for (const auto& h : extra) a.headers.emplace_back(h.substr(0, h.find(':')), h.substr(h.find(':') + 2));
  return a;
}

// Gives each test its own cache file and a clock that stands still. The folder name holds the
// process id and the test's name, so tests run in parallel do not share a cache. Time passes only
// when a test adds seconds to now_.
class AppStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tovrax-appstore-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    resetAppStoreForTest((dir_ / "cache.json").string());
    setAppStoreClock([this] { return now_; });
  }
  void TearDown() override {
    ::unsetenv(kAppStoreUrlEnv);
    // The clock set in SetUp reads a member of this fixture, so it has to be taken out before the
    // fixture is destroyed.
    setAppStoreClock(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void pointAt(const Server& s) { ::setenv(kAppStoreUrlEnv, (s->url() + "/lookup").c_str(), 1); }
  // Counts only requests whose target starts with "/lookup", so an artwork request would not
  // change the number.
  size_t lookups(const Server& s) {
    size_t n = 0;
    for (const auto& t : s->targets()) n += t.rfind("/lookup", 0) == 0;
    return n;
  }
  std::filesystem::path dir_;
  int64_t now_ = 1'800'000'000;
};

TEST_F(AppStore, ArtworkOverPlainHttpIsNeverFetched) {
  // Captured by reference because the server's address is known only after it has started. The
  // handler reads it when a request comes in, by which time it is set.
  std::string base;
  Server server = serve([&](const std::string& t) {
    if (t.rfind("/lookup", 0) == 0)
      return answer(200, "application/json",
                        R"({"results":[{"bundleId":"com.Example.App","trackName":"Example – Photo editor",)"
                        R"("artworkUrl512":")" + base + R"(/art.png"}]})");
    // The server would deliver an image if asked, so an empty Icon below comes from the refusal
    // and not from missing artwork.
    return answer(200, "image/png", "PNGDATA");
  });
  base = server->url();
  pointAt(server);
  // Both spellings are trimmed and lower-cased to one id, so the result has a single entry under
  // "com.example.app". The store's own mixed-case bundleId is matched to it in the same way.
  auto r = lookupAppStoreMeta({" com.example.app ", "COM.EXAMPLE.APP"}, true, "us");
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r.count("com.example.app"));
  EXPECT_EQ(r["com.example.app"].Name, "Example");
  EXPECT_EQ(r["com.example.app"].Icon, "");
  for (const auto& t : server->targets()) EXPECT_EQ(t.find("/art.png"), std::string::npos) << t;
  EXPECT_EQ(downloadArtworkDataUrl(base + "/art.png"), "");
}

TEST_F(AppStore, OversizedAnswerFailsTheBatchAndIsAskedAgain) {
  Server server = serve([](const std::string&) {
    // Nine shifted by 20 is 9,437,184 blanks inside an otherwise valid, empty result. The size
    // alone makes the answer fail; if it were parsed, it would count as "not found" and be
    // remembered.
    return answer(200, "application/json", R"({"results":[)" + std::string(9u << 20, ' ') + "]}");
  });
  pointAt(server);
  EXPECT_TRUE(lookupAppStoreMeta({"com.big.app"}, false, "us").empty());
  // Only a lower bound, as the number of requests made for a failed batch is not what is tested.
  size_t first = lookups(server);
  EXPECT_GE(first, 1u);
  // Failed, not "not found": the next lookup asks again.
  EXPECT_TRUE(lookupAppStoreMeta({"com.big.app"}, false, "us").empty());
  EXPECT_GT(lookups(server), first);
}

TEST_F(AppStore, NotFoundIsRememberedForFourteenDays) {
  Server server = serve([](const std::string&) { return answer(200, "application/json", R"({"results":[]})"); });
  pointAt(server);
  EXPECT_TRUE(lookupAppStoreMeta({"com.none"}, false, "us").empty());
  size_t asked = lookups(server);
  EXPECT_EQ(asked, 2u);  // "us", then "cn" (the list's own order, repeats dropped)
  now_ += kNotFoundTtlSeconds;  // exactly 14 days: still remembered
  lookupAppStoreMeta({"com.none"}, false, "us");
  EXPECT_EQ(lookups(server), asked);
  // One second past the limit the entry has expired, so the two checks pin the boundary: an age
  // equal to the limit still counts as fresh.
  now_ += 1;
  lookupAppStoreMeta({"com.none"}, false, "us");
  EXPECT_GT(lookups(server), asked);
}

TEST_F(AppStore, UnreachableServiceStartsTheBackOff) {
  ::setenv(kAppStoreUrlEnv, "http://127.0.0.1:9/lookup", 1);  // nothing listens on the discard port
  EXPECT_TRUE(lookupAppStoreMeta({"com.a"}, false, "us").empty());
  EXPECT_TRUE(appStoreInBackoff());
  Server server = serve([](const std::string&) { return answer(200, "application/json", R"({"results":[]})"); });
  pointAt(server);
  // The service can be reached again by now, yet it gets no request: the back-off holds whatever
  // address is set.
  lookupAppStoreMeta({"com.a"}, false, "us");
  EXPECT_EQ(lookups(server), 0u);
  // After 301 seconds the back-off is over and the same id is asked for again, so the failed
  // attempt was not remembered as "not found".
  now_ += 301;
  lookupAppStoreMeta({"com.a"}, false, "us");
  EXPECT_GT(lookups(server), 0u);
}

TEST_F(AppStore, CompressedAnswersAreRead) {
  for (const char* encoding : fakes::kContentEncodings) {
    SCOPED_TRACE(encoding);
    // A fresh cache file for each encoding. With a shared one, the second round would be answered
    // from the first round's entry and no compressed body would be read.
    resetAppStoreForTest((dir_ / (std::string(encoding) + ".json")).string());
    Server server = serve([&](const std::string&) {
      auto a = answer(200, "application/json", R"({"results":[{"bundleId":"com.zip.app","trackName":"Zipped"}]})");
      a.encoding = encoding;
      return a;
    });
    pointAt(server);
    auto r = lookupAppStoreMeta({"com.zip.app"}, false, "us");
    ASSERT_TRUE(r.count("com.zip.app"));
    EXPECT_EQ(r["com.zip.app"].Name, "Zipped");
  }
}

TEST(AppStoreNames, CleanTitles) {
  // A title is cut at its first separator. The one that begins with a full-width colon stays
  // whole, since a cut there would leave no name. Its literal is split in two because "C" is a hex
  // digit and would otherwise be read as part of the \x9A escape.
  const std::pair<const char*, const char*> cases[] = {
      {"  Notes \xE2\x80\x93 Write anything ", "Notes"},
      {"Maps - Directions | Traffic", "Maps"},
      {"Chat | Friends : Groups", "Chat"},
      {"\xEF\xBC\x9A" "Colon first", "\xEF\xBC\x9A" "Colon first"},
      {"Plain", "Plain"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanAppName(in), want) << in;
  // Codes are trimmed and lower-cased before repeats are dropped, so " US" and "us" count as one.
  // Empty entries vanish and the first occurrence sets the order.
  EXPECT_EQ(normalizeCountries({" US", "cn", "us", ""}), (std::vector<std::string>{"us", "cn"}));
}

TEST(AppStoreCountry, BlankKeepsThePrevious) {
  setAppStoreCountry("jp");
  setAppStoreCountry("   ");
  EXPECT_EQ(appStoreCountry(), "jp");
  // The country is shared by the whole process, so the test does not leave "jp" behind.
  setAppStoreCountry("cn");
}


TEST(WebRequestHelper, StatusesBodiesAndGzip) {
  Server server = serve([](const std::string& t) {
    if (t == "/gzip" || t == "/deflate") {
      auto a = answer(200, "application/json", R"({"a":1})");
      a.encoding = t.substr(1);
      return a;
    }
    if (t == "/fake-gzip") return answer(200, "text/plain", "not gzip", {"Content-Encoding: gzip"});
    // One byte over the cap, the smallest body that must be refused.
    if (t == "/big") return answer(200, "text/plain", std::string(kMaxRemoteBody + 1, 'x'));
    return answer(404, "text/plain", "missing");
  });
  HttpClient client;
  // A 404 is an answer, not an error: its status and body come through. A body that cannot be
  // decoded or is too long gives an error with status 0 and no partial content.
  struct Case {
    std::string path;
    long status;
    std::string body;
    bool err;
  } cases[] = {{"/gzip", 200, R"({"a":1})", false},
               {"/deflate", 200, R"({"a":1})", false},
               {"/fake-gzip", 0, "", true},
               {"/nothing", 404, "missing", false},
               {"/big", 0, "", true}};
  for (const auto& c : cases) {
    WebRequest req;
    req.URL = server->url() + c.path;
    auto r = req.Request(client);
    EXPECT_EQ(r.StatusCode, c.status) << c.path;
    EXPECT_EQ(std::string(r.Body.begin(), r.Body.end()), c.body) << c.path;
    EXPECT_EQ(r.Err.has_value(), c.err) << c.path;
  }
  WebRequest down;
  down.URL = "http://127.0.0.1:9/";
  auto r = down.Request(client);
  // When no connection can be made, the caller sees a 502 with a text in the body, so it can be
  // handled like a gateway's answer.
  EXPECT_EQ(r.StatusCode, 502);
  EXPECT_FALSE(r.Body.empty());
}

TEST(WebRequestHelper, BuildsBodiesAndHeaders) {
  WebRequest form;
  form.URL = "https://example.invalid/x";
  form.Method = "POST";
  form.Body = FormValues{{"b", {"2 3"}}, {"a", {"1"}}};
  form.AddHeaders({{" referer ", " https://example.invalid/ "}});
  auto built = form.BuildRequest();
  ASSERT_TRUE(built);
  // Fields come out sorted by name although "b" was given first, and a blank is written as "+".
  // The fixed order is what lets the body be compared as text.
  EXPECT_EQ(built->body, "a=1&b=2+3");
  ASSERT_EQ(built->headers.size(), 1u);
  EXPECT_EQ(built->headers[0], (std::pair<std::string, std::string>{"Referer", "https://example.invalid/"}));
  // The copy keeps the method and headers; only the body changes. A JSON body is encoded without
  // blanks and ends with a newline.
  WebRequest record = form;
  record.Body = Json{{"k", "v"}};
  EXPECT_EQ(record.BuildRequest()->body, "{\"k\":\"v\"}\n");
  WebRequest bad;
  bad.URL = "not an address";
  EXPECT_FALSE(bad.BuildRequest());
  EXPECT_EQ(canonicalHeaderName("x-requested-with"), "X-Requested-With");
}

TEST(JsonPath, Lookups) {
  Json v = Json::parse(R"({"a":{"list":[{"name":"first"}],"text":"t"}})");
  // A path step is always text; on an array it is read as an index, so "0" picks the first
  // element. An empty path gives the whole value.
  EXPECT_EQ(*jsonPathGet(v, {"a", "list", "0", "name"}), "first");
  EXPECT_EQ(*jsonPathGet(v, {}), v);
  struct Bad {
    std::vector<std::string> path;
    // The text the error must quote. For a bad index or a missing key it is the failing step. For
    // "deeper" it is the value "t" that could not be entered; with its quotes it cannot match the
    // key "text".
    const char* named;
  } bad[] = {{{"a", "list", "1"}, "\"1\""}, {{"a", "list", "x"}, "\"x\""}, {{"a", "missing"}, "\"missing\""},
             {{"a", "text", "deeper"}, "\"t\""}};
  for (const auto& b : bad) {
    auto r = jsonPathGet(v, b.path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(b.named), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace tovrax::workbench
