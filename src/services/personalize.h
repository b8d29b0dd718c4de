// Personalized image signing: the bundle's build manifest, the build identity of a device's board
// and chip, and the signed ticket from the image signing service (with a bounded retry).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"
#include "plist/value.h"
#include "services/image_store_http.h"

namespace tovrax {

struct ManifestInfo {
  std::string path;
  static constexpr auto fields() { return std::tuple{rec::field("Path", &ManifestInfo::path)}; }
};

struct ManifestComponent {
  Bytes digest;
  ManifestInfo info;
  static constexpr auto fields() {
    return std::tuple{rec::field("Digest", &ManifestComponent::digest), rec::field("Info", &ManifestComponent::info)};
  }
};

struct IdentityManifest {
  ManifestComponent loadableTrustCache;
  ManifestComponent personalizedDmg;
  static constexpr auto fields() {
    return std::tuple{rec::field("LoadableTrustCache", &IdentityManifest::loadableTrustCache),
                      rec::field("PersonalizedDMG", &IdentityManifest::personalizedDmg,
                                 {.json = "PersonalizedDmg", .plist = "PersonalizedDMG"})};
  }
};

struct BuildIdentity {
  std::string apBoardIdText;
  std::string apChipIdText;
  IdentityManifest manifest;

  Result<int64_t> ApBoardID() const;
  Result<int64_t> ApChipID() const;

  static constexpr auto fields() {
    return std::tuple{rec::field("ApBoardID", &BuildIdentity::apBoardIdText, {.json = "BoardID", .plist = "ApBoardID"}),
                      rec::field("ApChipID", &BuildIdentity::apChipIdText, {.json = "ChipID", .plist = "ApChipID"}),
                      rec::field("Manifest", &BuildIdentity::manifest)};
  }
};

struct BuildManifest {
  std::vector<BuildIdentity> identities;

  // The first identity whose board and chip parse and equal the device's. A device that reports 0
  // for either has no usable identifiers and fails.
  Result<BuildIdentity> findBuildIdentity(uint64_t boardId, uint64_t chipId) const;

  static constexpr auto fields() { return std::tuple{rec::field("BuildIdentities", &BuildManifest::identities)}; }
};

Result<BuildManifest> readBuildManifest(const std::string& path);

// Lower-cased, every "0x" removed, then base 16 within 32 bits; out of range gives the range limit
// with the error, no number gives 0 with the error.
std::pair<int64_t, Status> parseHexId(std::string_view text);

struct SigningResponse {
  int64_t Status = 0;
  std::string Message;
  std::string PlistText;
};

Result<SigningResponse> parseSigningResponse(ByteView body);

struct SignerOptions {
  std::string url;  // empty: $TOVRAX_TSS_URL, then the built-in address
  HttpClientOptions http{.timeout = std::chrono::milliseconds(60'000)};
};

using BackoffFunc = std::function<void(int attempt)>;

class PersonalizationSigner {
 public:
  explicit PersonalizationSigner(SignerOptions opts = {});
  Result<Bytes> requestSignedManifest(const BuildIdentity& identity, uint64_t boardId, uint64_t chipId, uint64_t auxId,
                                      const plist::ValuePtr& apEntries, const Bytes& nonce, uint64_t ecid) const;
  // The pause between attempts; the standard one sleeps attempt x 300 ms.
  BackoffFunc backoff;
  const SignerOptions& options() const { return opts_; }

 private:
  SignerOptions opts_;
};

// The request dictionary (before encoding).
plist::ValuePtr buildSigningRequest(const BuildIdentity& identity, uint64_t boardId, uint64_t chipId, uint64_t auxId,
                                    const plist::ValuePtr& apEntries, const Bytes& nonce, uint64_t ecid);

Result<Bytes> postSigningRequestDefault(const SignerOptions& client, const Bytes& body);
Result<Bytes> postSigningRequestWithRetry(const SignerOptions& client, const Bytes& body, const BackoffFunc& backoff);
Result<Bytes> postSigningRequest(const SignerOptions& client, const Bytes& body);
bool isRetryableNetworkError(const Error& err);
void standardSigningBackoff(int attempt);

}  // namespace tovrax
