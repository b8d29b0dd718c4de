// The ciphers of an encrypted device backup, as the simulated device uses them: the password key
// (PBKDF2), class keys wrapped in a keybag (RFC 3394), file and manifest contents in AES-CBC with a
// zero IV, and keychain items in their version-3 form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "plist/value.h"

namespace tovrax::fakes {

Bytes randomBytes(size_t n);
Bytes pbkdf2(std::string_view password, ByteView salt, int iterations, bool sha256);
Bytes aesWrap(ByteView kek, ByteView key);
std::optional<Bytes> aesUnwrap(ByteView kek, ByteView wrapped);
// PKCS#7 padding when `pad`; without it the data must be a multiple of 16 bytes.
Bytes aesCbcEncrypt(ByteView key, ByteView plain, bool pad = true);
// Removes valid PKCS#7 padding when `unpad`.
std::optional<Bytes> aesCbcDecrypt(ByteView key, ByteView cipher, bool unpad = true);
// Counter mode from the block 00..01.
Bytes aesCtr(ByteView key, ByteView data);

struct SimKeybag {
  Bytes salt, dpSalt;
  uint32_t iterations = 0, dpIterations = 0;
  std::map<uint32_t, Bytes> classKeys;

  // Fresh class keys 1 to 11 with new salts.
  static SimKeybag create(uint32_t iterations, uint32_t dpIterations);
  // The keybag blob, class keys wrapped with the key of `password`.
  Bytes serialize(std::string_view password) const;
  // The class keys of a blob, or none for a wrong password or a damaged blob.
  static std::optional<SimKeybag> unlock(ByteView blob, std::string_view password);
  Bytes passwordKey(std::string_view password) const;
};

// The 4-byte little-endian class and the key wrapped with that class key.
Bytes wrapWithClass(const SimKeybag& kb, uint32_t protectionClass, ByteView key);
std::optional<Bytes> unwrapWithClass(const SimKeybag& kb, ByteView classAndWrapped);

// A keychain item's attributes as a DER set of (key, value) pairs, encrypted in version 3.
Bytes keychainItemV3(const SimKeybag& kb, uint32_t protectionClass,
                     const std::vector<std::pair<std::string, Bytes>>& attributes);

}  // namespace tovrax::fakes
