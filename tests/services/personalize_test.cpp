// Personalized image signing: hexadecimal ids, the build identity choice, the request, the reply
// parser, and the signing exchange with its retries against a loopback HTTPS stand-in.
#include <gtest/gtest.h>

#include "base/files.h"
#include "fakes/device/temp_dir.h"
#include "fakes/http/http_server.h"
#include "fakes/images/sim_images.h"
#include "plist/plist.h"
#include "services/personalize.h"

namespace tovrax {
namespace {

using fakes::TempDir;
using plist::Value;
using plist::ValuePtr;

TEST(HexId, PrefixesCaseAndRange) {
  struct Case {
    std::string text;
    int64_t value;
    bool ok;
  } cases[] = {{"0x8101", 0x8101, true}, {"8101", 0x8101, true},        {"0X8101", 0x8101, true},
               {"0x0x8101", 0x8101, true}, {"0x80000000", 2147483647, false}, {"-0x80000000", -2147483648LL, true},
               {"zz", 0, false},          {"", 0, false},                 {"0x", 0, false}};
  for (const auto& c : cases) {
    auto [v, st] = parseHexId(c.text);
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.text;
  }
}

BuildIdentity identity(std::string board, std::string chip, std::string tag) {
  BuildIdentity id;
  id.apBoardIdText = std::move(board);
  id.apChipIdText = std::move(chip);
  id.manifest.personalizedDmg.info.path = tag;
  return id;
}

TEST(BuildIdentityChoice, FirstParsableMatchWins) {
  BuildManifest m;
  m.identities = {identity("0x0C", "0x8020", "other chip"), identity("nonsense", "0x8101", "bad board"),
                  identity("0x0C", "0x8101", "first"), identity("0xc", "0x8101", "second")};
  auto id = m.findBuildIdentity(0x0C, 0x8101);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->manifest.personalizedDmg.info.path, "first");
  auto none = m.findBuildIdentity(0x0D, 0x8101);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("0xd"), std::string::npos);
  EXPECT_NE(none.error().text().find("0x8101"), std::string::npos);
}

TEST(BuildIdentityChoice, UnparsableIdsNeverMatchAndZeroFromTheDeviceFails) {
  BuildManifest m;
  m.identities = {identity("nonsense", "zz", "bad"), identity("0x0", "0x0", "zero")};
  EXPECT_FALSE(m.findBuildIdentity(0, 0));
  EXPECT_FALSE(m.findBuildIdentity(0x0C, 0));
  BuildManifest big;
  big.identities = {identity("0x80000000", "0x8101", "out of range")};
  EXPECT_FALSE(big.findBuildIdentity(0x7fffffff, 0x8101));
}

std::string manifestXml() {
  auto m = Value::dict(
      {{"BuildIdentities",
        Value::array({Value::dict({{"ApBoardID", "0x0C"},
                                   {"ApChipID", "0x8101"},
                                   {"Manifest", Value::dict({{"LoadableTrustCache",
                                                              Value::dict({{"Digest", Bytes{1, 2, 3}},
                                                                           {"Info", Value::dict({{"Path", "Firmware/Image.dmg.trustcache"}})}})},
                                                             {"PersonalizedDMG",
                                                              Value::dict({{"Digest", Bytes{4, 5, 6}},
                                                                           {"Info", Value::dict({{"Path", "Firmware/Image.dmg"}})}})},
                                                             {"Other", Value::dict({{"Digest", Bytes{9}}})}})}})})},
       {"ProductVersion", "17.4"}});
  auto b = plist::EncodePlistBytes(m, plist::PlistFormat::Xml).value();
  return std::string(b.begin(), b.end());
}

TEST(BuildManifestFile, ReadsIdentitiesAndNamesAMissingFile) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "BuildManifest.plist", manifestXml()));
  auto m = readBuildManifest(dir / "BuildManifest.plist");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->identities.size(), 1u);
  EXPECT_EQ(m->identities[0].apChipIdText, "0x8101");
  EXPECT_EQ(m->identities[0].manifest.personalizedDmg.digest, (Bytes{4, 5, 6}));
  EXPECT_EQ(m->identities[0].manifest.loadableTrustCache.info.path, "Firmware/Image.dmg.trustcache");
  auto missing = readBuildManifest(dir / "nope.plist");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nope.plist"), std::string::npos);
}

TEST(SigningRequest, CarriesTheIdentityAndDeviceEntriesLast) {
  auto id = identity("0x0C", "0x8101", "x");
  id.manifest.loadableTrustCache.digest = {1, 2};
  id.manifest.personalizedDmg.digest = {3, 4};
  auto ap = Value::dict({{"Ap,OSLongVersion", "17.4"}, {"ApNonce", Bytes{9, 9}}});
  auto req = buildSigningRequest(id, 0x0C, 0x8101, 1, ap, Bytes{7, 7}, 0x1122334455ULL);
  EXPECT_EQ(req->get("ApNonce")->bytes(), (Bytes{9, 9}));  // the device's entry replaces the nonce
  EXPECT_EQ(req->get("ApECID")->asUint().value(), 0x1122334455ULL);
  EXPECT_EQ(req->get("ApBoardID")->asInt().value(), 0x0C);
  EXPECT_EQ(req->get("PersonalizedDMG")->get("Digest")->bytes(), (Bytes{3, 4}));
  EXPECT_EQ(req->get("LoadableTrustCache")->get("Digest")->bytes(), (Bytes{1, 2}));
  EXPECT_EQ(req->get("SepNonce")->bytes(), Bytes(20, 0));
  EXPECT_FALSE(req->get("UID_MODE")->boolValue());
  EXPECT_EQ(req->getString("@HostPlatformInfo"), "mac");
  EXPECT_EQ(req->keys().back(), "Ap,OSLongVersion");
  EXPECT_EQ(req->size(), 16u);
}

TEST(SigningReply, FieldsAndTheirBounds) {
  struct Case {
    std::string name, body;
    int64_t status;
    std::string message, plistText;
    bool ok = true;
  } cases[] = {
      {"ticket only", "REQUEST_STRING=<plist/>", 0, "", "<plist/>"},
      {"all fields, & inside the plist", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<a>&amp;</a>", 0, "SUCCESS", "<a>&amp;</a>"},
      {"status after the ticket marker", "REQUEST_STRING=x&STATUS=94", 94, "", "x&STATUS=94"},
      {"failure", "STATUS=94&MESSAGE=This device isn't eligible", 94, "This device isn't eligible", ""},
      {"no separator before the marker", "STATUS=0REQUEST_STRING=p", 0, "", "p", false},
      {"not a number", "STATUS=abc&MESSAGE=x", 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseSigningResponse(asBytes(c.body));
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().text());
    if (!r) continue;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->PlistText, c.plistText);
  }
}

TEST(SigningRetry, WhichFailuresAreRetried) {
  EXPECT_TRUE(isRetryableNetworkError(wrap("post", Error(errEOF))));
  EXPECT_TRUE(isRetryableNetworkError(wrap("post", Error(errUnexpectedEOF))));
  EXPECT_TRUE(isRetryableNetworkError(wrap("post", Error(errTimeout))));
  EXPECT_TRUE(isRetryableNetworkError(Error("recv failure: Connection reset by peer")));
  EXPECT_FALSE(isRetryableNetworkError(Error("image signing request: status code 500")));
  EXPECT_FALSE(isRetryableNetworkError(Error("SSL certificate problem: unable to get local issuer certificate")));
}

struct SigningSite {
  TempDir dir;
  fakes::TestCa ca = fakes::TestCa::generate();
  std::shared_ptr<fakes::SimSigningState> state = std::make_shared<fakes::SimSigningState>();
  std::unique_ptr<fakes::HttpServer> srv = fakes::HttpServer::start(fakes::signingServiceHandler(state), &ca).value();
  std::vector<int> pauses;

  PersonalizationSigner signer() {
    SignerOptions o;
    o.url = srv->url("/TSS/controller?action=2");
    o.http.caFile = ca.caFile(dir.path());
    o.http.timeout = std::chrono::milliseconds(10000);
    PersonalizationSigner s(o);
    s.backoff = [this](int attempt) { pauses.push_back(attempt); };
    return s;
  }
};

Result<Bytes> sign(PersonalizationSigner& s) {
  auto id = identity("0x0C", "0x8101", "x");
  return s.requestSignedManifest(id, 0x0C, 0x8101, 1, Value::emptyDict(), Bytes{5, 6, 7}, 42);
}

TEST(SigningExchange, RoundTripOverHttps) {
  SigningSite site;
  auto s = site.signer();
  auto ticket = sign(s);
  ASSERT_TRUE(ticket) << ticket.error().text();
  EXPECT_EQ(*ticket, fakes::simTicketFor(Bytes{5, 6, 7}));
  ASSERT_EQ(site.state->requests.size(), 1u);
  ASSERT_TRUE(site.state->requests[0]);
  EXPECT_EQ(site.state->requests[0]->getUint("ApECID"), 42u);
  EXPECT_EQ(site.state->contentTypes[0], "text/xml; charset=\"utf-8\"");
  EXPECT_TRUE(site.pauses.empty());
}

TEST(SigningExchange, DroppedAttemptsAreRetriedWithGrowingPauses) {
  SigningSite site;
  site.state->dropFirst = 2;
  auto s = site.signer();
  auto ticket = sign(s);
  ASSERT_TRUE(ticket) << ticket.error().text();
  EXPECT_EQ(site.pauses, (std::vector<int>{1, 2}));
  EXPECT_EQ(site.srv->requests(), 3);

  SigningSite down;
  down.state->dropFirst = 3;
  auto s2 = down.signer();
  auto failed = sign(s2);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("3 attempts"), std::string::npos) << failed.error().text();
  EXPECT_EQ(down.pauses, (std::vector<int>{1, 2}));  // no pause after the last attempt
  EXPECT_EQ(down.srv->requests(), 3);
}

TEST(SigningExchange, OtherFailuresEndAtOnce) {
  struct Case {
    std::string name;
    int code;
    std::string body, want;
  } cases[] = {{"status code", 500, "", "status code 500"},
               {"service refuses", 200, "STATUS=94&MESSAGE=not eligible", "94: not eligible"},
               {"no ticket", 200, "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>",
                "no ticket"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigningSite site;
    site.state->statusCode = c.code;
    site.state->body = c.body;
    auto s = site.signer();
    auto r = sign(s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    EXPECT_EQ(site.srv->requests(), 1);
    EXPECT_TRUE(site.pauses.empty());
  }
}

TEST(SigningExchange, UntrustedServerIsNotRetriedOrTrusted) {
  SigningSite site;
  auto s = site.signer();
  SignerOptions o = s.options();
  o.http.caFile = "";
  PersonalizationSigner untrusting(o);
  std::vector<int> pauses;
  untrusting.backoff = [&](int a) { pauses.push_back(a); };
  EXPECT_FALSE(sign(untrusting));
  EXPECT_TRUE(pauses.empty());
}

}  // namespace
}  // namespace tovrax
