// Reading an encrypted record: the manifest database decrypted into a private temporary copy, the
// per-file keys of its rows, and stored files decrypted (AES-CBC, zero IV) in chunks into the
// extracted tree. Nothing decrypted is ever written where another user could read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "backup/keybag.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrax::backup {

// AES-CBC with a zero IV, no padding removed; none for a key that is not 16, 24 or 32 bytes or
// data that is empty or not a multiple of 16 bytes.
std::optional<Bytes> aesCBCDecrypt(ByteView key, ByteView data);

// A manifest row's encryption record (its keyed archive): the class, the class-wrapped file key
// and the plaintext size.
struct FileRecord {
  uint32_t protectionClass = 0;
  Bytes wrappedKey;
  uint64_t size = 0;
};
std::optional<FileRecord> parseFileRecord(ByteView blob);

// The plaintext copy of a manifest database: a 0600 file of the program's temporary folder (0700),
// removed when this goes away.
class TempManifest {
 public:
  TempManifest() = default;
  explicit TempManifest(std::filesystem::path p) : path_(std::move(p)) {}
  TempManifest(TempManifest&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempManifest& operator=(TempManifest&& o) noexcept;
  TempManifest(const TempManifest&) = delete;
  TempManifest& operator=(const TempManifest&) = delete;
  ~TempManifest() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
};

inline const Sentinel errManifestKeyMissing{"the record's manifest key is missing or too short"};
inline const Sentinel errManifestKeyWrong{"the record's manifest key does not open with the backup password"};
inline const Sentinel errBackupKeybagLocked{"the backup password does not open the record's keybag"};

// The record's manifest database decrypted with the keybag's class keys. An unsuitable key shows as
// a plaintext that does not start with the database signature (errManifestKeyWrong).
Result<TempManifest> openDecryptedManifestDB(std::string_view recordPath, const BackupKeybag& keybag);

// Decrypts one stored file to dst: the last block is read first, as it decides the plaintext's
// length (padding, else the recorded size), then the file is decrypted in chunks into a temporary
// name beside dst (0600) that replaces dst when complete; dst's missing folders are made 0700.
// false (no error) when the stored file is missing or is no ciphertext of this key; an error for
// any other read failure and for write failures.
Result<bool> decryptStoredFile(const std::filesystem::path& src, ByteView key, uint64_t size,
                               const std::filesystem::path& dst);

// The same for a manifest row: its file key unwrapped from the row's encryption record. false when
// the row has no usable record or key.
Result<bool> decryptRecordFile(std::string_view recordPath, const BackupKeybag& keybag, std::string_view fileID,
                               ByteView encryptionRecord, const std::filesystem::path& dst);

using ProgressFn = std::function<void(double)>;

// Writes the decrypted files of every app domain to <tree>/Apps/<app id>/<relative path>; rows
// that cannot be decrypted are skipped. A cancelled context ends it with operationSuperseded.
Status decryptBackupFiles(const Context& ctx, std::string_view recordPath, const std::filesystem::path& tree,
                          const BackupKeybag& keybag, const ProgressFn& progress);

}  // namespace tovrax::backup
