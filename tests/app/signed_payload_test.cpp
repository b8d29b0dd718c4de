/*
 * Exercises the path from signed text to accepted payload. A fake signing chain builds envelopes,
 * some with one deliberate fault, and the tests check which sentinel comes back. The fixture's key
 * map holds the chain's root key, so verification has to reach the payload through the
 * intermediate key inside the envelope. Later tests cover expiry against a fixed time, loading
 * root keys from folders and settings, and the base64 decoders underneath.
 */
#include "app/signed_payload.h"

#include <gtest/gtest.h>

#include "fakes/remote/remote_fakes.h"
#include "test_util.h"

namespace tovrax::app {
namespace {

constexpr int64_t kNow = 1'800'000'000;

class SignedPayloadTest : public ::testing::Test {
 protected:
  // The root key is registered under the id that the chain puts into its envelopes; the
  // intermediate key is deliberately not in the map.
  SignedPayloadTest() { keys[chain.rootKeyId()] = chain.root.publicRaw; }
  fakes::SigningChain chain;
  KeyMap keys;
  // The iat lies 10,000 seconds before kNow.
  std::string payload = R"({"latest":"1","iat":1799990000})";
};

TEST_F(SignedPayloadTest, VerificationOutcomes) {
  using O = fakes::SigningChain::Options;
  struct Case {
    const char* name;
    O opts;
    // Points at the sentinel object itself, so a case pins the exact kind of error and not merely
    // that verification failed.
    const Sentinel* want;  // null: verifies
  } cases[] = {
      {"good", O{}, nullptr},
      {"format 1", O{.format = 1}, &errMalformedPayload},
      {"unknown key id", O{.keyId = "000000000000"}, &errUnknownSigningKey},
      {"ipub of 31 bytes", O{.ipubLength = 31}, &errBadIntermediateKey},
      {"changed ic byte", O{.flipIntermediateByte = true}, &errBadIntermediateKey},
      {"changed p byte", O{.flipPayloadByte = true}, &errBadSignature},
  };
  for (const auto& c : cases) {
    auto r = verifySignedEnvelope(chain.envelope(payload, c.opts), keys);
    if (!c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // The payload must come back byte for byte, because the signature covers the bytes and not
      // the parsed JSON.
      EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), payload);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().text();
    }
  }
}

TEST_F(SignedPayloadTest, FormatIsCheckedBeforeTheKey) {
  // Both faults are present at once, so the result shows which check runs first: an envelope of
  // another format is refused before its key id is looked up.
  auto r = verifySignedEnvelope(chain.envelope(payload, {.format = 1, .keyId = "nope"}), keys);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errMalformedPayload));
}

TEST_F(SignedPayloadTest, WrappedUnpaddedTextVerifies) {
  std::string env = chain.envelope(payload);
  while (!env.empty() && env.back() == '=') env.pop_back();
  std::string wrapped;
  // Breaks the text every 20 characters with alternating separators: i = 0 and 40 get newline, tab
  // and space, i = 20 and 60 get CRLF.
  for (size_t i = 0; i < env.size(); i += 20) wrapped += env.substr(i, 20) + (i % 40 ? "\r\n" : "\n\t ");
  EXPECT_TRUE(verifySignedEnvelope(wrapped, keys));
}

TEST_F(SignedPayloadTest, MalformedTexts) {
  // Text of nothing but whitespace counts as empty, which is a different error from text that
  // cannot be decoded.
  EXPECT_TRUE(verifySignedEnvelope(" \n\t", keys).error().is(errEmptyPayload));
  EXPECT_TRUE(verifySignedEnvelope("!!!!", keys).error().is(errMalformedPayload));
  std::string notJson = encodeBase64(Bytes{'x', 'y'});
  EXPECT_TRUE(verifySignedEnvelope(notJson, keys).error().is(errMalformedPayload));
  // The outer JSON is sound and f is the accepted format 2, so the undecodable p is what must be
  // reported as malformed.
  std::string badP = R"({"p":"%%%","s":"","k":"","f":2,"ic":"eA==","is":""})";
  EXPECT_TRUE(verifySignedEnvelope(encodeBase64(Bytes(badP.begin(), badP.end())), keys).error().is(errMalformedPayload));
}

TEST_F(SignedPayloadTest, FreshnessRule) {
  // An expired payload has some grace: 12 hours late passes, 2 days late does not. The last two
  // cases are refused although iexp is still 1000 seconds ahead, because iat or the newest payload
  // seen is one second past it.
  struct Case {
    const char* name;
    int64_t iexp;
    int64_t iat;
    int64_t newest;
    bool accepted;
  } cases[] = {
      {"no expiry", 0, kNow, kNow * 2, true},
      {"expired 12 hours ago", kNow - 12 * 3600, kNow - 13 * 3600, 0, true},
      {"expired 2 days ago", kNow - 2 * 86400, kNow - 3 * 86400, 0, false},
      {"issued after expiry", kNow + 1000, kNow + 1001, 0, false},
      {"newer payload seen after expiry", kNow + 1000, kNow, kNow + 1001, false},
  };
  for (const auto& c : cases) {
    std::string p = R"({"iat":)" + std::to_string(c.iat) + "}";
    auto r = openSignedPayload(chain.envelope(p, {.iexp = c.iexp}), keys, c.newest, kNow);
    EXPECT_EQ(bool(r), c.accepted) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(errPayloadExpired)) << c.name;
    }
  }
}

TEST(SignedPayloadKeys, FingerprintsAndFolders) {
  fakes::SigningKey key;
  auto raw = parsePublicKeyPEM(key.publicPem());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, key.publicRaw);
  EXPECT_EQ(keyFingerprint(key.publicRaw).size(), 12u);

  testing::TempDir dir;
  testing::writeText(dir / "root.pem", key.publicPem());
  testing::writeText(dir / "junk.pem", "not a key");
  testing::writeText(dir / "root.txt", key.publicPem());
  // A directory with a matching extension must not be read as a key or stop the loading.
  std::filesystem::create_directory(dir / "folder.pem");
  KeyMap keys = loadPublicKeys(dir.path());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first, keyFingerprint(key.publicRaw));

  testing::TempDir empty;
  // The armour is right but AAAA decodes to three zero bytes, which is no public key.
  testing::writeText(empty / "junk.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  KeyMap none = loadPublicKeys(empty.path());
  EXPECT_TRUE(none.empty());
  fakes::SigningChain chain;
  // With no keys loaded, even a correctly signed envelope is refused.
  EXPECT_TRUE(verifySignedEnvelope(chain.envelope("{}"), none).error().is(errUnknownSigningKey));
}

TEST(SignedPayloadKeys, BuiltInKeyIsTheDefaultOfTheSetting) {
  EXPECT_EQ(builtInRootKeyPem().size(), 113u);
  KeyMap builtIn = rootKeysFromSetting("");
  ASSERT_EQ(builtIn.size(), 1u);
  fakes::SigningKey a, b;
  // One setting may hold several PEM blocks back to back, and configured keys replace the built-in
  // one instead of joining it.
  KeyMap configured = rootKeysFromSetting(a.publicPem() + b.publicPem());
  EXPECT_EQ(configured.size(), 2u);
  EXPECT_TRUE(configured.count(keyFingerprint(a.publicRaw)));
  EXPECT_FALSE(configured.count(builtIn.begin()->first));
}

TEST(SignedPayloadKeys, Base64Forms) {
  EXPECT_EQ(decodeBase64Lenient("aGk=").value(), (Bytes{'h', 'i'}));
  EXPECT_EQ(decodeBase64Lenient("aGk").value(), (Bytes{'h', 'i'}));
  // A single character carries 6 bits, less than one byte, so even the lenient form refuses it.
  EXPECT_FALSE(decodeBase64Lenient("a"));
  // The strict decoder is told whether to expect padding and refuses a mismatch in either
  // direction.
  EXPECT_FALSE(decodeBase64("aGk", true));
  EXPECT_FALSE(decodeBase64("aGk=", false));
}

}  // namespace
}  // namespace tovrax::app
