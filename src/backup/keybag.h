// The keys of an encrypted backup: the keybag of the record's manifest list, the password key
// derived from the backup password (PBKDF2), and the class keys it unwraps (RFC 3394 key wrap).
// A wrong password shows as class keys that fail the unwrap's integrity check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tovrax::backup {

// What a keybag blob holds; a blob cut short keeps the records read before the cut.
struct KeybagRecord {
  Bytes salt;             // SALT: salt of the final derivation
  Bytes dpSalt;           // DPSL: salt of the first derivation, empty when absent
  uint32_t iterations = 0;    // ITER
  uint32_t dpIterations = 0;  // DPIC, 0 when absent
  std::map<uint32_t, Bytes> wrappedKeys;  // WPKY by the class of the closest CLAS before it
};
KeybagRecord parseKeybag(ByteView blob);

enum class PbkdfHash { Sha1, Sha256 };
// PBKDF2 with HMAC over the hash; an iteration count below 1 counts as 1.
Bytes pbkdf2Key(ByteView password, ByteView salt, int64_t iterations, size_t keyLength, PbkdfHash hash);
// AES key unwrap (RFC 3394, initial value A6A6A6A6A6A6A6A6); none when the input is malformed or
// the integrity check fails.
std::optional<Bytes> aesKeyUnwrap(ByteView kek, ByteView wrapped);

// The unwrapped class keys of one record; never empty. Keys are wiped when it goes away.
class BackupKeybag {
 public:
  explicit BackupKeybag(std::map<uint32_t, Bytes> keys) : keys_(std::move(keys)) {}
  BackupKeybag(BackupKeybag&&) = default;
  BackupKeybag& operator=(BackupKeybag&&) = default;
  BackupKeybag(const BackupKeybag&) = delete;
  BackupKeybag& operator=(const BackupKeybag&) = delete;
  ~BackupKeybag();

  const Bytes* classKey(uint32_t protectionClass) const;
  size_t size() const { return keys_.size(); }
  // A version-3 keychain item's attributes (keychain.cpp), none when it does not decrypt.
  std::optional<std::map<std::string, Bytes>> decryptItem(ByteView item) const;

 private:
  std::map<uint32_t, Bytes> keys_;
};

// The class keys of a record (a trailing "_unback" of the path is cut); none for every failure: no
// or unreadable manifest list, no keybag, no salt, a wrong password. A record that is not
// encrypted is examined only with an empty password (and then has no keys).
std::optional<BackupKeybag> unlockBackupKeybag(std::string_view recordPath, std::string_view password);

// Overwrites secret bytes before they are freed.
void wipe(Bytes& b);

}  // namespace tovrax::backup
