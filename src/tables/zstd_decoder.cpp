#include "tables/zstd_decoder.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tovrax::tables {
namespace {

// Dictionaries are tens of kilobytes; anything far larger is no dictionary of ours.
constexpr uintmax_t kMaxDictionaryFile = 64u << 20;

struct DctxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

std::string zstdError(size_t code) { return std::string("zstd: ") + ZSTD_getErrorName(code); }

}  // namespace

bool hasZstdFrameMagic(ByteView data) {
  return data.size() >= 4 && std::memcmp(data.data(), zstdFrameMagic, 4) == 0;
}

Result<std::unique_ptr<ZstdDecoder>> ZstdDecoder::create(const std::vector<Bytes>& dictionaries,
                                                         size_t maxDecodedSize) {
  std::unique_ptr<ZstdDecoder> d(new ZstdDecoder(maxDecodedSize));
  // 10 is the smallest window the format allows, 27 the library default limit.
  int log = std::bit_width(std::max<size_t>(maxDecodedSize, 1) - 1);
  d->windowLogMax_ = std::clamp(log, 10, 27);
  for (size_t i = 0; i < dictionaries.size(); ++i) {
    const Bytes& raw = dictionaries[i];
    unsigned id = ZSTD_getDictID_fromDict(raw.data(), raw.size());
    if (id == 0) return fail("zstd: dictionary " + std::to_string(i) + " is not a zstd dictionary");
    ZSTD_DDict* dd = ZSTD_createDDict(raw.data(), raw.size());
    if (!dd) return fail("zstd: dictionary " + std::to_string(i) + " is corrupt");
    // A later dictionary with the same id replaces the earlier one.
    auto [it, inserted] = d->dicts_.emplace(id, dd);
    if (!inserted) {
      ZSTD_freeDDict(it->second);
      it->second = dd;
    }
  }
  return d;
}

ZstdDecoder::~ZstdDecoder() {
  for (auto& [id, dd] : dicts_) ZSTD_freeDDict(dd);
}

Result<Bytes> ZstdDecoder::decodeAll(ByteView src, size_t maxDecodedSize) const {
  const size_t cap = maxDecodedSize != 0 ? std::min(maxDecodedSize, maxDecoded_) : maxDecoded_;
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return fail("zstd: cannot create decompression context");
  Bytes out;
  std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
  size_t pos = 0;
  while (pos < src.size()) {
    const uint8_t* frame = src.data() + pos;
    size_t frameSize = ZSTD_findFrameCompressedSize(frame, src.size() - pos);
    if (ZSTD_isError(frameSize)) return fail(zstdError(frameSize));
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
    // The window a frame asks for is allocated up front: no larger than the output we accept.
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, windowLogMax_);
    if (unsigned id = ZSTD_getDictID_fromFrame(frame, frameSize); id != 0) {
      auto it = dicts_.find(id);
      if (it == dicts_.end()) return fail("zstd: unknown dictionary id " + std::to_string(id));
      size_t rc = ZSTD_DCtx_refDDict(dctx.get(), it->second);
      if (ZSTD_isError(rc)) return fail(zstdError(rc));
    }
    ZSTD_inBuffer in{frame, frameSize, 0};
    for (;;) {
      ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
      size_t rc = ZSTD_decompressStream(dctx.get(), &ob, &in);
      if (ZSTD_isError(rc)) return fail(zstdError(rc));
      if (ob.pos > cap - std::min(out.size(), cap))
        return fail("zstd: decoded size exceeds " + std::to_string(cap) + " bytes");
      out.insert(out.end(), chunk.data(), chunk.data() + ob.pos);
      if (rc == 0) break;
      if (in.pos == in.size && ob.pos < ob.size) return fail("zstd: unexpected EOF");
    }
    pos += frameSize;
  }
  return out;
}

std::unique_ptr<ZstdDecoder> loadZstdDictionaries(const std::filesystem::path& dictDir) {
  namespace fs = std::filesystem;
  std::vector<Bytes> dicts;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dictDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& f : files) {
    std::error_code sec;
    auto size = fs::file_size(f, sec);
    if (sec || size == 0 || size > kMaxDictionaryFile) continue;
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    Bytes data(size);
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) continue;
    dicts.push_back(std::move(data));
  }
  if (!dicts.empty()) {
    if (auto d = ZstdDecoder::create(dicts)) return std::move(*d);
  }
  return std::move(*ZstdDecoder::create({}));
}

}  // namespace tovrax::tables
