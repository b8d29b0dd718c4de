// Fakes of the remote service for tests (served by fakes/http): an Ed25519 signing chain that
// makes configuration envelopes, and a fake application bundle tree with update packages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "fakes/http/http_server.h"

namespace tovrax::fakes {

// Ed25519 key pair.
struct SigningKey {
  SigningKey();
  Bytes publicRaw;
  Bytes sign(ByteView msg) const;
  std::string publicPem() const;
  Bytes privateRaw;
};

// A root key and an intermediate key; makes envelope texts the client verifies.
class SigningChain {
 public:
  SigningChain() = default;
  SigningKey root, intermediate;
  std::string rootKeyId() const;

  struct Options {
    int64_t iexp = 0;
    int format = 2;
    std::optional<std::string> keyId;  // default: the root's id
    bool flipPayloadByte = false;      // after signing
    bool flipIntermediateByte = false;
    size_t ipubLength = 32;
  };
  std::string envelope(const std::string& payloadJson, const Options& o) const;
  std::string envelope(const std::string& payloadJson) const { return envelope(payloadJson, Options{}); }
};

// A fake installed application: <root>/Apps/Tovrax.app/Contents/MacOS/tovrax with a version
// file, and ZIP packages holding a newer bundle.
class FakeBundleTree {
 public:
  explicit FakeBundleTree(const std::string& root);
  std::string bundle() const;      // .../Apps/Tovrax.app
  std::string executable() const;  // .../Contents/MacOS/tovrax
  std::string installedVersion() const;

  // A ZIP file's bytes; entries are (name, content); a name ending in "/" is a folder; links are
  // (name, target) symbolic links, stored after the entries.
  static std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                             const std::vector<std::pair<std::string, std::string>>& links = {});
  // A package with "Tovrax.app/Contents/MacOS/tovrax" and a version file holding `version`.
  static std::string newBundleZip(const std::string& version);

 private:
  std::string root_;
};

std::string sha256Hex(const std::string& data);

}  // namespace tovrax::fakes
