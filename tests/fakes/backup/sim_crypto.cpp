/*
 * Builds and opens the encrypted parts of a backup with OpenSSL's EVP ciphers. A password is
 * stretched into one key, that key wraps the class keys inside a keybag blob, and a class key in
 * turn wraps other keys, such as the one made for each keychain item. SimKeybag holds the salts,
 * the rounds and the unwrapped class keys, and its serialize and unlock must agree on one record
 * layout. Integers are big-endian inside the keybag but little-endian in front of wrapped keys and
 * in keychain items.
 */
#include "fakes/backup/sim_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "backup/backup_protocol.h"

namespace tovrax::fakes {
namespace proto = backup::proto;
namespace {

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Ctx newCtx() { return Ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Callers must pass 16, 24 or 32 bytes: any length but 16 and 24 selects AES-256, which reads 32
// bytes from the key.
const EVP_CIPHER* cbcFor(size_t keyLen) {
  return keyLen == 16 ? EVP_aes_128_cbc() : keyLen == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

void put32be(Bytes& out, uint32_t v) {
  // The counter is signed because the loop ends at -8. 0x00000102 comes out as 00 00 01 02.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put32le(Bytes& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// The tag is written without a length, so it must have exactly 4 characters: unlock steps 8 + n
// bytes per record. A be32 value makes a record of 4 + 4 + 4 = 12 bytes.
void tlv(Bytes& out, std::string_view tag, ByteView v) {
  out.insert(out.end(), tag.begin(), tag.end());
  put32be(out, static_cast<uint32_t>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
}
Bytes be32(uint32_t v) {
  Bytes b;
  put32be(b, v);
  return b;
}

// DER: a definite length in the short or long form.
void derLength(Bytes& out, size_t n) {
  // Lengths up to 127 are their own single byte; from 128 on, the top bit marks a count of length
  // bytes instead.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  Bytes digits;
  // Putting each low byte in front yields big-endian digits without leading zeros: 300 becomes 01
  // 2C, written after the count byte 0x82.
  while (n) {
    digits.insert(digits.begin(), static_cast<uint8_t>(n));
    n >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}
// The length precedes the content, so nested values have to be built from the inside out, as
// keychainItemV3 does.
Bytes der(uint8_t tag, ByteView content) {
  Bytes out{tag};
  derLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

Bytes randomBytes(size_t n) {
  Bytes b(n);
  // A failure throws, as the buffer would otherwise go out as a key or salt of zeros.
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

// The result is 32 bytes with either hash. A round count below 1 becomes 1, which covers a keybag
// blob with no rounds record, where the field stays 0.
Bytes pbkdf2(std::string_view password, ByteView salt, int iterations, bool sha256) {
  Bytes out(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    iterations < 1 ? 1 : iterations, sha256 ? EVP_sha256() : EVP_sha1(), 32, out.data());
  return out;
}

Bytes aesWrap(ByteView kek, ByteView key) {
  auto c = newCtx();
  // EVP makes wrap ciphers opt in through this flag, so it is set before the init call.
  EVP_CIPHER_CTX_set_flags(c.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  const EVP_CIPHER* cipher = kek.size() == 16 ? EVP_aes_128_wrap() : kek.size() == 24 ? EVP_aes_192_wrap()
                                                                                       : EVP_aes_256_wrap();
  EVP_EncryptInit_ex(c.get(), cipher, nullptr, kek.data(), nullptr);
  // Wrapping adds 8 bytes, so a 32-byte key gives 40; the final resize cuts the spare room off.
  Bytes out(key.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(c.get(), out.data(), &n, key.data(), static_cast<int>(key.size()));
  EVP_EncryptFinal_ex(c.get(), out.data() + n, &m);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::optional<Bytes> aesUnwrap(ByteView kek, ByteView wrapped) {
  // The shortest wrapped key is an 8-byte check block plus 16 bytes of key, and the length grows
  // in steps of 8.
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
  if (kek.size() != 16 && kek.size() != 24 && kek.size() != 32) return std::nullopt;
  auto c = newCtx();
  EVP_CIPHER_CTX_set_flags(c.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  const EVP_CIPHER* cipher = kek.size() == 16 ? EVP_aes_128_wrap() : kek.size() == 24 ? EVP_aes_192_wrap()
                                                                                       : EVP_aes_256_wrap();
  EVP_DecryptInit_ex(c.get(), cipher, nullptr, kek.data(), nullptr);
  Bytes out(wrapped.size());
  int n = 0, m = 0;
  // The unwrap verifies its check block, so a wrong kek fails here instead of giving a wrong key.
  // unlock relies on this to notice a wrong password.
  if (EVP_DecryptUpdate(c.get(), out.data(), &n, wrapped.data(), static_cast<int>(wrapped.size())) != 1 || n <= 0)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(c.get(), out.data() + n, &m) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n + m));
  return out;
}

Bytes aesCbcEncrypt(ByteView key, ByteView plain, bool pad) {
  auto c = newCtx();
  uint8_t iv[16] = {};
  EVP_EncryptInit_ex(c.get(), cbcFor(key.size()), nullptr, key.data(), iv);
  // Padding is a setting of the initialised context, so this comes after the init call.
  EVP_CIPHER_CTX_set_padding(c.get(), pad ? 1 : 0);
  // Padding adds 1 to 16 bytes: 30 bytes grow to 32, and 32 grow to 48.
  Bytes out(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(c.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c.get(), out.data() + n, &m);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::optional<Bytes> aesCbcDecrypt(ByteView key, ByteView cipher, bool unpad) {
  if (cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
  auto c = newCtx();
  uint8_t iv[16] = {};
  EVP_DecryptInit_ex(c.get(), cbcFor(key.size()), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(c.get(), unpad ? 1 : 0);
  Bytes out(cipher.size() + 16);
  int n = 0, m = 0;
  if (EVP_DecryptUpdate(c.get(), out.data(), &n, cipher.data(), static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  // With unpad this checks the padding. A wrong key mostly fails here, but garbage can end in
  // valid padding by chance, so success does not prove the key right.
  if (EVP_DecryptFinal_ex(c.get(), out.data() + n, &m) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n + m));
  return out;
}

Bytes aesCtr(ByteView key, ByteView data) {
  auto c = newCtx();
  uint8_t iv[16] = {};
  // Every call starts at the same counter, so a key must encrypt one message only; keychainItemV3
  // draws a new key per item. The same call also decrypts.
  iv[15] = 1;
  EVP_EncryptInit_ex(c.get(), key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), nullptr, key.data(), iv);
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(c.get(), out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(c.get(), out.data() + n, &m);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

SimKeybag SimKeybag::create(uint32_t iterations, uint32_t dpIterations) {
  SimKeybag kb;
  kb.salt = randomBytes(20);
  kb.dpSalt = randomBytes(20);
  kb.iterations = iterations;
  kb.dpIterations = dpIterations;
  for (uint32_t c = 1; c <= 11; ++c) kb.classKeys[c] = randomBytes(32);
  return kb;
}

Bytes SimKeybag::passwordKey(std::string_view password) const {
  // The order of the passes matters: SHA-256 with dpSalt first, then SHA-1 with salt over the 32
  // raw bytes of that result. The view gets an explicit size because those bytes may contain
  // zeros.
  Bytes first = pbkdf2(password, dpSalt, static_cast<int>(dpIterations), true);
  return pbkdf2(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()), salt,
                static_cast<int>(iterations), false);
}

Bytes SimKeybag::serialize(std::string_view password) const {
  Bytes key = passwordKey(password);
  Bytes out;
  // The records for the whole keybag come first, then one group per class. The UUIDs are drawn
  // anew, so two blobs of the same keybag differ.
  tlv(out, proto::kTagVersion, be32(3));
  tlv(out, proto::kTagType, be32(1));
  tlv(out, proto::kTagUuid, randomBytes(16));
  tlv(out, proto::kTagWrap, be32(0));
  tlv(out, proto::kTagSalt, salt);
  tlv(out, proto::kTagIterations, be32(iterations));
  tlv(out, proto::kTagDpIterations, be32(dpIterations));
  tlv(out, proto::kTagDpSalt, dpSalt);
  for (const auto& [cls, k] : classKeys) {
    tlv(out, proto::kTagUuid, randomBytes(16));
    // The class has to precede its wrapped key, because unlock files a key under the last class it
    // has seen.
    tlv(out, proto::kTagClass, be32(cls));
    tlv(out, proto::kTagWrap, be32(2));
    tlv(out, "KTYP", be32(0));
    tlv(out, proto::kTagWrappedKey, aesWrap(key, k));
  }
  return out;
}

std::optional<SimKeybag> SimKeybag::unlock(ByteView blob, std::string_view password) {
  SimKeybag kb;
  std::map<uint32_t, Bytes> wrapped;
  // -1 means no class seen yet; 64 bits leave room for it beside every uint32_t class.
  int64_t cls = -1;
  size_t pos = 0;
  auto u32 = [](ByteView v) {
    return (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | uint32_t(v[3]);
  };
  // pos never passes the end, so the subtraction cannot wrap. A record that claims more bytes than
  // are left ends the scan, and what was read before it still counts.
  while (blob.size() - pos >= 8) {
    std::string tag(reinterpret_cast<const char*>(blob.data() + pos), 4);
    uint32_t n = u32(blob.subspan(pos + 4, 4));
    if (pos + 8 + n > blob.size()) break;
    ByteView v = blob.subspan(pos + 8, n);
    if (tag == proto::kTagClass && n == 4) cls = u32(v);
    else if (tag == proto::kTagWrappedKey && cls >= 0) wrapped[static_cast<uint32_t>(cls)] = Bytes(v.begin(), v.end());
    else if (tag == proto::kTagSalt) kb.salt.assign(v.begin(), v.end());
    else if (tag == proto::kTagDpSalt) kb.dpSalt.assign(v.begin(), v.end());
    else if (tag == proto::kTagIterations && n == 4) kb.iterations = u32(v);
    else if (tag == proto::kTagDpIterations && n == 4) kb.dpIterations = u32(v);
    pos += 8 + n;
  }
  if (kb.salt.empty()) return std::nullopt;
  // Unwrapping waits until the scan is over, since the key depends on salts and rounds that may
  // stand anywhere in the blob.
  Bytes key = kb.passwordKey(password);
  // A class key that does not unwrap is left out; the keybag counts as unlocked when at least one
  // does.
  for (const auto& [c, w] : wrapped)
    if (auto k = aesUnwrap(key, w)) kb.classKeys[c] = std::move(*k);
  if (kb.classKeys.empty()) return std::nullopt;
  return kb;
}

Bytes wrapWithClass(const SimKeybag& kb, uint32_t protectionClass, ByteView key) {
  Bytes out;
  put32le(out, protectionClass);
  // Throws std::out_of_range for a class the keybag lacks. A 32-byte key gives 4 + 40 = 44 bytes
  // in all.
  Bytes w = aesWrap(kb.classKeys.at(protectionClass), key);
  out.insert(out.end(), w.begin(), w.end());
  return out;
}

std::optional<Bytes> unwrapWithClass(const SimKeybag& kb, ByteView classAndWrapped) {
  // 28 is the 4-byte class plus the 24 bytes aesUnwrap needs at least.
  if (classAndWrapped.size() < 28) return std::nullopt;
  uint32_t cls = uint32_t(classAndWrapped[0]) | (uint32_t(classAndWrapped[1]) << 8) |
                 (uint32_t(classAndWrapped[2]) << 16) | (uint32_t(classAndWrapped[3]) << 24);
  auto it = kb.classKeys.find(cls);
  if (it == kb.classKeys.end()) return std::nullopt;
  return aesUnwrap(it->second, classAndWrapped.subspan(4));
}

Bytes keychainItemV3(const SimKeybag& kb, uint32_t protectionClass,
                     const std::vector<std::pair<std::string, Bytes>>& attributes) {
  Bytes entries;
  for (const auto& [k, v] : attributes) {
    // Each attribute becomes a SEQUENCE of a UTF8String key and an OCTET STRING value, and the
    // sequences go into one SET in the order given.
    Bytes pair = der(0x0C, asBytes(k));
    Bytes value = der(0x04, v);
    pair.insert(pair.end(), value.begin(), value.end());
    Bytes seq = der(0x30, pair);
    entries.insert(entries.end(), seq.begin(), seq.end());
  }
  Bytes plain = der(0x31, entries);
  Bytes itemKey = randomBytes(32);
  Bytes wrapped = aesWrap(kb.classKeys.at(protectionClass), itemKey);
  Bytes out;
  put32le(out, 3);
  put32le(out, protectionClass);
  // The length tells a reader where the ciphertext starts: after 12 bytes of header and 40 of
  // wrapped key, at offset 52.
  put32le(out, static_cast<uint32_t>(wrapped.size()));
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  Bytes enc = aesCtr(itemKey, plain);
  out.insert(out.end(), enc.begin(), enc.end());
  Bytes tag = randomBytes(16);  // the reader does not verify it
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

}  // namespace tovrax::fakes
