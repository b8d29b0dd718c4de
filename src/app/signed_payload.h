// Signed payloads: a two-level Ed25519 chain (root key -> intermediate key record with its
// expiry -> payload), the root keys with their key ids, the verification steps and the
// freshness rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tovrax::app {

inline const Sentinel errEmptyPayload{"signed payload: empty"};
inline const Sentinel errMalformedPayload{"signed payload: malformed"};
inline const Sentinel errUnknownSigningKey{"signed payload: unknown signing key"};
inline const Sentinel errBadIntermediateKey{"signed payload: bad intermediate key"};
inline const Sentinel errBadSignature{"signed payload: bad signature"};
inline const Sentinel errPayloadExpired{"signed payload: expired"};

inline constexpr int kEnvelopeFormat = 2;
inline constexpr int64_t kExpiryGraceSeconds = 86400;

// The settings key that replaces the built-in root key (PEM text, one or more blocks).
inline constexpr std::string_view kRootKeySettingKey = "remote_root_key";

// Key id -> raw 32-byte Ed25519 public key.
using KeyMap = std::map<std::string, Bytes>;

// The built-in root public key (PEM, SubjectPublicKeyInfo).
std::string_view builtInRootKeyPem();

// Standard alphabet with padding, and when that fails, without.
Result<Bytes> decodeBase64Lenient(std::string_view text);
inline Result<Bytes> decodeBase64(std::string_view text, bool padded) {
  return padded ? base64Decode(text) : base64DecodeRaw(text);
}
inline std::string encodeBase64(ByteView data) { return base64Encode(data); }

// SHA-256 of the raw key, first 6 bytes as 12 lowercase hex digits.
std::string keyFingerprint(ByteView rawKey);
// The first PEM block as an Ed25519 public key (raw 32 bytes).
Result<Bytes> parsePublicKeyPEM(std::string_view pem);
// Every ".pem" file (not a folder) in the folder; unusable ones are skipped with a warning.
KeyMap loadPublicKeys(const std::filesystem::path& dir);
// Keys from PEM text holding one or more blocks.
KeyMap keysFromPemText(std::string_view text);
// The root keys of a settings value: its keys when it is set, else the built-in key.
KeyMap rootKeysFromSetting(std::string_view configured);
// The process's root keys from the settings, built once.
const KeyMap& publicKeys();

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

struct VerifiedPayload {
  Bytes payload;
  int64_t iexp = 0;
};

Result<VerifiedPayload> verifySignedEnvelope(std::string_view text, const KeyMap& keys);
// The payload's "iat"; 0 when absent or the payload does not decode.
int64_t payloadIssuedAt(ByteView payload);
// verifySignedEnvelope plus the freshness rule against the newest issue time seen and now.
Result<Bytes> openSignedPayload(std::string_view text, const KeyMap& keys, int64_t newestIssuedAt, int64_t nowUnix);

}  // namespace tovrax::app
