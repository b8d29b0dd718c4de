// A Zstandard (RFC 8878) decoder over a shared, read-only set of dictionaries. Each frame is
// decoded with the dictionary its header names; every decodeAll uses its own decompression
// context, so one decoder serves any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

typedef struct ZSTD_DDict_s ZSTD_DDict;

namespace tovrax::tables {

inline constexpr uint8_t zstdFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// True when the data starts with the Zstandard frame signature.
bool hasZstdFrameMagic(ByteView data);

class ZstdDecoder {
 public:
  // Message blobs are small; a blob that claims more than this is refused rather than allocated.
  static constexpr size_t kDefaultMaxDecodedSize = 256u << 20;

  // Fails when a dictionary is not a Zstandard dictionary (with its magic and id) or is corrupt.
  static Result<std::unique_ptr<ZstdDecoder>> create(const std::vector<Bytes>& dictionaries,
                                                     size_t maxDecodedSize = kDefaultMaxDecodedSize);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Decodes every frame of `src` into one buffer, failing past the decoder's cap or, when given and
  // smaller, past this call's own cap.
  Result<Bytes> decodeAll(ByteView src, size_t maxDecodedSize = 0) const;
  size_t dictionaryCount() const { return dicts_.size(); }
  bool hasDictionary(uint32_t id) const { return dicts_.count(id) != 0; }

 private:
  explicit ZstdDecoder(size_t maxDecodedSize) : maxDecoded_(maxDecodedSize) {}
  std::unordered_map<uint32_t, ZSTD_DDict*> dicts_;
  size_t maxDecoded_;
  int windowLogMax_ = 27;
};

// Builds the shared decoder from every readable, non-empty file of `dictDir` (sorted by name,
// sub-folders skipped). Never fails: a missing or unreadable folder, or a set that cannot be made
// into a decoder, gives a decoder without dictionaries.
std::unique_ptr<ZstdDecoder> loadZstdDictionaries(const std::filesystem::path& dictDir);

}  // namespace tovrax::tables
