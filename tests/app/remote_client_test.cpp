#include "app/remote_client.h"

#include <gtest/gtest.h>

#include "remote_test_util.h"

namespace tovrax::app {
namespace {

using testing::TempDir;

TEST(RemoteClientAddress, OverrideAndSettingsRules) {
  struct Case {
    const char* env;       // nullptr: unset
    const char* setting;
    const char* initial;   // base address at initialisation
    const char* after;     // after the settings value
  } cases[] = {
      {"  https://a.example//  ", "https://b.example", "https://a.example", "https://a.example"},
      {"   ", "https://b.example", "", ""},
      {nullptr, " https://b.example/ ", "", "https://b.example"},
      {nullptr, "  // ", "", ""},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const char*) { return c.env; };
    BackendClient client(initialBaseURL(getenv));
    EXPECT_EQ(client.baseURL(), c.initial) << (c.env ? c.env : "(unset)");
    applyConfiguredBaseURL(client, c.setting, getenv);
    EXPECT_EQ(client.baseURL(), c.after) << c.setting;
  }
}

TEST(RemoteClientAddress, OnlyHttpsLeavesTheComputer) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com", true},
      {"HTTPS://api.example.com/x", true},
      {"http://api.example.com", false},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:1", true},
      {"http://[::1]:1", true},
      {"http://127.0.0.1.evil.example", false},
      {"http://user@api.example.com", false},
      {"ftp://api.example.com", false},
      {"api.example.com", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(checkServiceAddress(c.url)), c.allowed) << c.url;
}

TEST(RemoteClientAddress, PlainAddressSendsNothing) {
  BackendClient client("http://192.0.2.1:9");
  auto r = client.FetchConfig("the-installation-id", "run", "1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errInsecureServiceAddress));
  EXPECT_EQ(r.error().text().find("the-installation-id"), std::string::npos);
}

TEST(RemoteClient, RedactUrlDropsQueryAndUser) {
  EXPECT_EQ(redactUrl("https://u:secret@h.example/p.zip?sig=abc#x"), "https://h.example/p.zip");
  EXPECT_EQ(redactUrl("https://h.example/a"), "https://h.example/a");
}

TEST(RemoteClient, SessionIdIsSixteenHexDigits) {
  std::string id = newSessionID();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, newSessionID());
}

class RemoteClientCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    caFile = ca.caFile(dir.path());
    server = fakes::HttpServer::start(
                 [this](const fakes::HttpRequestIn& r) {
                   std::lock_guard lk(mu);
                   return reply;
                 },
                 &ca)
                 .value();
    client = std::make_unique<BackendClient>(server->url(), ClientOptions{caFile});
  }
  void answer(fakes::HttpAnswer r) {
    std::lock_guard lk(mu);
    reply = std::move(r);
  }
  TempDir dir;
  fakes::TestCa ca = fakes::TestCa::generate();
  std::string caFile;
  std::unique_ptr<fakes::HttpServer> server;
  std::unique_ptr<BackendClient> client;
  std::mutex mu;
  fakes::HttpAnswer reply;
};

TEST_F(RemoteClientCalls, ConfigRequestCarriesItsMembersInOrder) {
  answer({200, R"({"config":"abc","other":1})"});
  auto r = client->FetchConfig("dev", "run1", "20261106");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "abc");
  auto got = server->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, kConfigPath);
  EXPECT_EQ(got[0].body, R"({"device":"dev","run":"run1","appVersion":"20261106","os":"linux"})");
  EXPECT_EQ(got[0].headers["x-tovrax-client"], kClientHeaderValue);
}

TEST_F(RemoteClientCalls, CompressedRepliesAreRead) {
  for (const char* encoding : fakes::kContentEncodings) {
    fakes::HttpAnswer a{200, R"({"config":"abc"})"};
    a.encoding = encoding;
    answer(a);
    auto r = client->FetchConfig("dev", "run1", "20261106");
    ASSERT_TRUE(r) << encoding << ": " << r.error().text();
    EXPECT_EQ(*r, "abc") << encoding;
  }
}

TEST_F(RemoteClientCalls, ReplyStatuses) {
  struct Case {
    fakes::HttpAnswer reply;
    bool withReply;
    std::string error;  // "" = success
  } cases[] = {
      {{204, "not json"}, true, ""},
      {{200, ""}, false, ""},
      {{500, R"({"error":"boom"})"}, false, "/v1/runs: boom"},
      {{500, R"({"error":""})"}, false, "/v1/runs: remote service answered status 500"},
      {{500, "not json"}, false, "/v1/runs: remote service answered status 500"},
      {{500, ""}, false, "/v1/runs: remote service answered status 500"},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    Json out;
    auto st = client->postJSON(Context::background(), kRunReportPath, Json::object(), c.withReply ? &out : nullptr);
    if (c.error.empty())
      EXPECT_TRUE(st) << c.reply.status << " " << c.reply.body << ": " << st.error().text();
    else
      EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.reply.body;
  }
}

TEST_F(RemoteClientCalls, EmptyBodyWithReplyRecordFailsToDecode) {
  answer({200, ""});
  Json out;
  EXPECT_FALSE(client->postJSON(Context::background(), kConfigPath, Json::object(), &out));
}

TEST_F(RemoteClientCalls, LongReplyIsCutAtOneMebibyte) {
  // A valid JSON text whose closing part lies beyond the cap: decoding sees it cut.
  answer({200, "{\"config\":\"" + std::string(kMaxReplyBytes, 'a') + "\"}"});
  Json out;
  EXPECT_FALSE(client->postJSON(Context::background(), kConfigPath, Json::object(), &out));
  answer({200, "{\"config\":\"" + std::string(kMaxReplyBytes - 20, 'a') + "\"}"});
  EXPECT_TRUE(client->postJSON(Context::background(), kConfigPath, Json::object(), &out));
}

TEST_F(RemoteClientCalls, MissingOrEmptyConfigIsAnError) {
  for (const char* body : {R"({"config":""})", R"({})"}) {
    answer({200, body});
    auto r = client->FetchConfig("d", "r", "1");
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().is(errEmptyConfig)) << r.error().text();
  }
}

TEST_F(RemoteClientCalls, UntrustedCertificateIsRefused) {
  answer({200, R"({"config":"abc"})"});
  BackendClient plain(server->url());  // system authorities only
  EXPECT_FALSE(plain.FetchConfig("d", "r", "1"));
  EXPECT_EQ(server->requests(), 0);
}

}  // namespace
}  // namespace tovrax::app
