#include "backup/keybag.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "backup/backup_protocol.h"
#include "backup/record_paths.h"
#include "base/files.h"
#include "plist/plist.h"

namespace tovrax::backup {

namespace {

uint32_t be32(ByteView b) { return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]; }
bool tagIs(ByteView tag, std::string_view name) { return asText(tag) == name; }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* ecbFor(size_t keyLength) {
  switch (keyLength) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
  }
}

// A manifest list bigger than this is no record's.
constexpr size_t kManifestPlistCap = size_t{64} << 20;

}  // namespace

void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

BackupKeybag::~BackupKeybag() {
  for (auto& [cls, key] : keys_) wipe(key);
}

const Bytes* BackupKeybag::classKey(uint32_t protectionClass) const {
  auto it = keys_.find(protectionClass);
  return it == keys_.end() ? nullptr : &it->second;
}

KeybagRecord parseKeybag(ByteView blob) {
  KeybagRecord rec;
  int64_t currentClass = -1;
  size_t pos = 0;
  while (blob.size() - pos >= 8) {
    ByteView tag = blob.subspan(pos, 4);
    uint32_t n = be32(blob.subspan(pos + 4, 4));
    if (n > blob.size() - pos - 8) break;
    ByteView value = blob.subspan(pos + 8, n);
    if (tagIs(tag, proto::kTagClass)) {
      if (n == 4) currentClass = be32(value);
    } else if (tagIs(tag, proto::kTagWrappedKey)) {
      if (currentClass >= 0) rec.wrappedKeys[uint32_t(currentClass)] = Bytes(value.begin(), value.end());
    } else if (tagIs(tag, proto::kTagSalt)) {
      rec.salt.assign(value.begin(), value.end());
    } else if (tagIs(tag, proto::kTagDpSalt)) {
      rec.dpSalt.assign(value.begin(), value.end());
    } else if (tagIs(tag, proto::kTagIterations)) {
      if (n == 4) rec.iterations = be32(value);
    } else if (tagIs(tag, proto::kTagDpIterations)) {
      if (n == 4) rec.dpIterations = be32(value);
    }
    pos += 8 + size_t(n);
  }
  return rec;
}

Bytes pbkdf2Key(ByteView password, ByteView salt, int64_t iterations, size_t keyLength, PbkdfHash hash) {
  Bytes out(keyLength);
  int rounds = int(std::clamp<int64_t>(iterations, 1, INT32_MAX));
  const EVP_MD* md = hash == PbkdfHash::Sha1 ? EVP_sha1() : EVP_sha256();
  static const uint8_t kEmpty = 0;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &kEmpty : password.data()),
                        int(password.size()), salt.empty() ? &kEmpty : salt.data(), int(salt.size()), rounds, md,
                        int(keyLength), out.data()) != 1)
    return {};
  return out;
}

std::optional<Bytes> aesKeyUnwrap(ByteView kek, ByteView wrapped) {
  const EVP_CIPHER* cipher = ecbFor(kek.size());
  if (!cipher || wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr) != 1) return std::nullopt;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  size_t n = wrapped.size() / 8 - 1;
  uint8_t a[8];
  std::copy_n(wrapped.begin(), 8, a);
  Bytes r(wrapped.begin() + 8, wrapped.end());
  uint8_t in[16], out[16];
  for (int j = 5; j >= 0; --j) {
    for (size_t i = n; i >= 1; --i) {
      uint64_t t = uint64_t(n) * uint64_t(j) + i;
      for (int k = 0; k < 8; ++k) a[7 - k] ^= uint8_t(t >> (8 * k));
      std::copy_n(a, 8, in);
      std::copy_n(r.begin() + (i - 1) * 8, 8, in + 8);
      int len = 0;
      if (EVP_DecryptUpdate(ctx.get(), out, &len, in, 16) != 1 || len != 16) {
        wipe(r);
        return std::nullopt;
      }
      std::copy_n(out, 8, a);
      std::copy_n(out + 8, 8, r.begin() + (i - 1) * 8);
    }
  }
  OPENSSL_cleanse(out, sizeof out);
  OPENSSL_cleanse(in, sizeof in);
  for (uint8_t x : a)
    if (x != 0xA6) {
      wipe(r);
      return std::nullopt;
    }
  return r;
}

std::optional<BackupKeybag> unlockBackupKeybag(std::string_view recordPath, std::string_view password) {
  auto bytes = readFile(manifestPlistPath(recordPath), kManifestPlistCap);
  if (!bytes) return std::nullopt;
  auto tree = plist::DecodePlistTree(*bytes);
  if (!tree || !*tree || !(*tree)->isDict()) return std::nullopt;
  plist::ValuePtr enc = (*tree)->get(proto::kManifestIsEncrypted);
  if (!(enc && enc->boolValue()) && !password.empty()) return std::nullopt;
  plist::ValuePtr bag = (*tree)->get(proto::kManifestBackupKeyBag);
  if (!bag || !bag->isData() || bag->bytes().empty()) return std::nullopt;
  KeybagRecord rec = parseKeybag(bag->bytes());
  if (rec.salt.empty()) return std::nullopt;

  Bytes key;
  if (!rec.dpSalt.empty() && rec.dpIterations > 0) {
    Bytes first = pbkdf2Key(asBytes(password), rec.dpSalt, rec.dpIterations, 32, PbkdfHash::Sha256);
    key = pbkdf2Key(first, rec.salt, rec.iterations, 32, PbkdfHash::Sha1);
    wipe(first);
  } else {
    key = pbkdf2Key(asBytes(password), rec.salt, rec.iterations, 32, PbkdfHash::Sha1);
  }
  std::map<uint32_t, Bytes> keys;
  for (const auto& [cls, wrapped] : rec.wrappedKeys)
    if (auto k = aesKeyUnwrap(key, wrapped)) keys.emplace(cls, std::move(*k));
  wipe(key);
  if (keys.empty()) return std::nullopt;
  return BackupKeybag(std::move(keys));
}

}  // namespace tovrax::backup
