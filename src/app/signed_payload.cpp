/*
 * Checks signed envelopes through a chain of two Ed25519 signatures: a root key signs an
 * intermediate key record, and the key in that record signs the payload. Root keys come from PEM
 * text or a folder and are held in a map by fingerprint, which the envelope names to pick one.
 * openSignedPayload is the full path, verifying the envelope and then judging its expiry;
 * verifySignedEnvelope alone returns the expiry time unjudged.
 */
#include "app/signed_payload.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>

#include "app/logging.h"
#include "app/settings.h"
#include "base/files.h"
#include "base/json.h"

namespace tovrax::app {
namespace {

// Goes through the same PEM scan as a configured key, so the BEGIN and END lines and their line
// breaks must stay.
constexpr std::string_view kBuiltInRootKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEADQBXEW0DbM8BqFQgGaoTUAWjI/oVLDY6n98IIsj3GvI=\n"
    "-----END PUBLIC KEY-----\n";

// OPENSSL_free is a macro and has no address to give to unique_ptr, hence this function.
void opensslFree(void* p) { OPENSSL_free(p); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes of a JSON member holding padded standard base64; absent gives empty.
Result<Bytes> bytesMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Bytes{};
  if (!it->is_string()) return fail(errMalformedPayload);
  auto b = decodeBase64(it->get<std::string>(), true);
  if (!b) return fail(errMalformedPayload);
  return b;
}

// The caller picks the error, so a bad field in the envelope and one in the intermediate key
// record are reported differently.
Result<std::string> textMember(const Json& obj, const char* key, const Sentinel& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(bad);
  return it->get<std::string>();
}

Result<int64_t> intMember(const Json& obj, const char* key, const Sentinel& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return fail(bad);
  return it->get<int64_t>();
}

}  // namespace

std::string_view builtInRootKeyPem() { return kBuiltInRootKey; }

// Text that fails as padded base64 gets a second try in the other mode, and the error of that
// second try is the one returned.
Result<Bytes> decodeBase64Lenient(std::string_view text) {
  if (auto b = decodeBase64(text, true)) return b;
  return decodeBase64(text, false);
}

std::string keyFingerprint(ByteView rawKey) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(rawKey.data(), rawKey.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Six bytes of the hash give twelve hex digits; a byte 0xA7 adds "a7". Envelopes must name root
  // keys in this same form, so changing the length or case would break the lookup.
  for (int i = 0; i < 6; ++i) out += digits[d[i] >> 4], out += digits[d[i] & 15];
  return out;
}

Result<Bytes> parsePublicKeyPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  if (!bio) return fail(errMalformedPayload);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return fail(errMalformedPayload);
  // PEM_read_bio hands over three buffers that the caller must free, so each gets an owner before
  // the next return.
  std::unique_ptr<char, decltype(&opensslFree)> n(name, opensslFree);
  std::unique_ptr<char, decltype(&opensslFree)> hd(header, opensslFree);
  std::unique_ptr<unsigned char, decltype(&opensslFree)> der(data, opensslFree);
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and der keeps the address to free.
  const unsigned char* p = data;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, len), EVP_PKEY_free);
  if (!key) return fail("asn1: structure error: not a public key");
  // The length check below would not do instead: an X25519 key also has 32 raw bytes.
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return fail(errMalformedPayload);
  Bytes raw(32);
  size_t rawLen = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &rawLen) != 1 || rawLen != 32)
    return fail(errMalformedPayload);
  return raw;
}

// Takes any number of PEM blocks and skips unusable ones without a log entry. A BEGIN with no END
// after it stops the scan, keeping the keys found so far. The same key given twice ends up as one
// entry.
KeyMap keysFromPemText(std::string_view text) {
  KeyMap keys;
  size_t pos = 0;
  while ((pos = text.find("-----BEGIN", pos)) != std::string_view::npos) {
    size_t endMark = text.find("-----END", pos);
    if (endMark == std::string_view::npos) break;
    size_t stop = text.find('\n', endMark);
    stop = stop == std::string_view::npos ? text.size() : stop + 1;
    if (auto k = parsePublicKeyPEM(text.substr(pos, stop - pos))) keys[keyFingerprint(*k)] = *k;
    pos = stop;
  }
  return keys;
}

KeyMap loadPublicKeys(const std::filesystem::path& dir) {
  KeyMap keys;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    logProcess(log::Level::error, "cannot list the root key folder", {{"dir", dir.string()}, {"error", ec.message()}});
    return keys;
  }
  std::vector<std::filesystem::path> files;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    std::string name = e.path().filename().string();
    // The size test guards substr: for a one-letter name, 1 - 4 would wrap to a huge offset and
    // throw.
    if (e.is_directory(ec) || name.size() < 4 || name.substr(name.size() - 4) != ".pem") continue;
    files.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes the order of the log entries repeatable.
  std::sort(files.begin(), files.end());
  int skipped = 0;
  for (const auto& f : files) {
    auto text = readTextFile(f, 64 * 1024);
    if (!text) {
      logProcess(log::Level::warn, "cannot read a root key file", {{"file", f.string()}, {"error", text.error()}});
      ++skipped;
      continue;
    }
    auto key = parsePublicKeyPEM(*text);
    if (!key) {
      logProcess(log::Level::warn, "unusable root key file", {{"file", f.string()}, {"error", key.error()}});
      ++skipped;
      continue;
    }
    keys[keyFingerprint(*key)] = *key;
  }
  if (keys.empty())
    logProcess(log::Level::error, "no root key loaded",
               {{"dir", dir.string()}, {"skipped", skipped},
                {"fix", "put the service's Ed25519 root public key as a .pem file into " + dir.string()}});
  return keys;
}

// Only an empty setting selects the built-in key. A setting with text but no usable key gives an
// empty map, with no fallback.
KeyMap rootKeysFromSetting(std::string_view configured) {
  return keysFromPemText(configured.empty() ? builtInRootKeyPem() : configured);
}

const KeyMap& publicKeys() {
  // Built once, on the first call, so the settings must be loaded before that; later changes to
  // the setting have no effect in this process.
  static const KeyMap keys = [] {
    KeyMap k = rootKeysFromSetting(settings().getString(kRootKeySettingKey));
    if (k.empty())
      logProcess(log::Level::error, "no root key loaded",
                 {{"dir", std::string(kRootKeySettingKey)}, {"skipped", 1},
                  {"fix", "set " + std::string(kRootKeySettingKey) + " to the service's Ed25519 root public key (PEM)"}});
    return k;
  }();
  return keys;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest must be null and the message is passed in one call.
  // EVP_DigestVerify can also return negative values for errors, so only 1 counts as a match.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<VerifiedPayload> verifySignedEnvelope(std::string_view text, const KeyMap& keys) {
  std::string compact;
  compact.reserve(text.size());
  // Blanks are dropped first so that base64 wrapped over several lines still decodes.
  for (char c : text)
    if (!isBlank(c)) compact += c;
  if (compact.empty()) return fail(errEmptyPayload);
  auto outer = decodeBase64Lenient(compact);
  if (!outer) return fail(errMalformedPayload);
  auto env = json::parse(std::string_view(reinterpret_cast<const char*>(outer->data()), outer->size()));
  if (!env || !env->is_object()) return fail(errMalformedPayload);
  Bytes p = TRY(bytesMember(*env, "p"));
  Bytes ic = TRY(bytesMember(*env, "ic"));
  std::string s = TRY(textMember(*env, "s", errMalformedPayload));
  std::string k = TRY(textMember(*env, "k", errMalformedPayload));
  std::string is = TRY(textMember(*env, "is", errMalformedPayload));
  int64_t f = TRY(intMember(*env, "f", errMalformedPayload));
  if (f != kEnvelopeFormat || p.empty() || ic.empty()) return fail(errMalformedPayload);

  auto root = keys.find(k);
  if (root == keys.end()) return fail(errUnknownSigningKey);
  auto isSig = decodeBase64Lenient(is);
  // The signature covers the exact bytes of ic, so it is checked before they are parsed as JSON.
  if (!isSig || !ed25519Verify(root->second, ic, *isSig)) return fail(errBadIntermediateKey);
  auto rec = json::parse(std::string_view(reinterpret_cast<const char*>(ic.data()), ic.size()));
  if (!rec || !rec->is_object()) return fail(errBadIntermediateKey);
  std::string ipubText = TRY(textMember(*rec, "ipub", errBadIntermediateKey));
  // Checked for its type only; the value is not used.
  TRY(textMember(*rec, "ikid", errBadIntermediateKey));
  int64_t iexp = TRY(intMember(*rec, "iexp", errBadIntermediateKey));
  auto ipub = decodeBase64Lenient(ipubText);
  if (!ipub || ipub->size() != 32) return fail(errBadIntermediateKey);
  auto sig = decodeBase64Lenient(s);
  if (!sig || !ed25519Verify(*ipub, p, *sig)) return fail(errBadSignature);
  return VerifiedPayload{std::move(p), iexp};
}

// Gives 0 when the payload is not a JSON object or has no integer "iat".
int64_t payloadIssuedAt(ByteView payload) {
  auto j = json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!j || !j->is_object()) return 0;
  auto it = j->find("iat");
  if (it == j->end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

Result<Bytes> openSignedPayload(std::string_view text, const KeyMap& keys, int64_t newestIssuedAt, int64_t nowUnix) {
  VerifiedPayload v = TRY(verifySignedEnvelope(text, keys));
  // An absent or zero iexp means no expiry, and none of the time checks apply.
  if (v.iexp == 0) return std::move(v.payload);
  int64_t iat = payloadIssuedAt(v.payload);
  // With iexp 1000, a newest known issue time of 1200 proves the expiry whatever the computer's
  // clock says, which covers a clock set back. By the clock alone, the payload is still accepted
  // at 1000 plus the grace period and refused one second later.
  if (iat > v.iexp || newestIssuedAt > v.iexp || v.iexp < nowUnix - kExpiryGraceSeconds) return fail(errPayloadExpired);
  return std::move(v.payload);
}

}  // namespace tovrax::app
