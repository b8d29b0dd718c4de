// Fuzzes the build-manifest reading of a downloaded image bundle and the identity choice. A manifest
// that reads is written again and must read back the same identities.
#include <cstdint>
#include <cstdlib>

#include "plist/plist.h"
#include "services/personalize.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BuildManifest m;
  plist::PlistDecoder dec(ByteView(data, size));
  if (!dec.Decode(m)) return 0;
  for (const auto& id : m.identities) {
    (void)id.ApBoardID();
    (void)id.ApChipID();
  }
  (void)m.findBuildIdentity(0x0C, 0x8101);
  auto bytes = plist::EncodePlistBytes(m, plist::PlistFormat::Binary);
  if (!bytes) std::abort();
  BuildManifest back;
  plist::PlistDecoder dec2(*bytes);
  if (!dec2.Decode(back) || back.identities.size() != m.identities.size()) std::abort();
  for (size_t i = 0; i < m.identities.size(); ++i) {
    const auto& a = m.identities[i];
    const auto& b = back.identities[i];
    if (a.apBoardIdText != b.apBoardIdText || a.apChipIdText != b.apChipIdText ||
        a.manifest.personalizedDmg.digest != b.manifest.personalizedDmg.digest ||
        a.manifest.loadableTrustCache.info.path != b.manifest.loadableTrustCache.info.path)
      std::abort();
  }
  return 0;
}
