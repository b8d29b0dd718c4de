#include "extractors/voice/voice.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstring>

#include "app/datadirs.h"
#include "base/files.h"
#include "base/log.h"
#include "db/paths.h"
#include "export/media_folder.h"
#include "extractors/voice/silk_worker.h"
#include "extractors/wechat/wechat.h"
#include "tables/tables.h"

namespace tovrax::extractors::voice {
namespace {

namespace fs = std::filesystem;

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void putTag(Bytes& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

bool trustedWav(ByteView b) {
  return b.size() >= kWavHeaderSize && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

std::string sha256Hex(ByteView data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return toHex(ByteView(d, n));
}

std::string withWavExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ".wav";
}

}  // namespace

bool isSilk(ByteView data) { return tables::isSilkData(data); }

Result<Bytes> wavHeader(ByteView pcm, int sampleRate) {
  if (pcm.empty() || pcm.size() % 2 != 0) return fail(errPcmEmptyOrOdd);
  if (sampleRate <= 0 || pcm.size() > 4294967259ull) return fail(errBadWavParameters);
  Bytes b;
  b.reserve(kWavHeaderSize + pcm.size());
  putTag(b, "RIFF");
  put32(b, uint32_t(pcm.size() + 36));
  putTag(b, "WAVE");
  putTag(b, "fmt ");
  put32(b, 16);
  put16(b, 1);
  put16(b, 1);
  put32(b, uint32_t(sampleRate));
  put32(b, uint32_t(sampleRate) * 2);
  put16(b, 2);
  put16(b, 16);
  putTag(b, "data");
  put32(b, uint32_t(pcm.size()));
  b.insert(b.end(), pcm.begin(), pcm.end());
  return b;
}

Result<Bytes> decodeSilkToWav(ByteView input) {
  if (!isSilk(input)) return fail(errNotSilk);
  auto pcm = sharedSilkWorker().decode(input);
  if (!pcm) return fail(std::move(pcm).error());
  return wavHeader(*pcm, kSilkSampleRate);
}

std::string audioCacheDir() {
  std::string t = app::tempDataDir();
  if (t.empty() || t[0] != '/') return {};
  fs::path dir = fs::path(t) / std::string(kAudioCacheFolder);
  // Guards what clearAudioCache deletes: exactly the cache folder directly inside the temp folder.
  fs::path clean(cleanPath(dir.string()));
  if (strcasecmp(clean.filename().c_str(), std::string(kAudioCacheFolder).c_str()) != 0) return {};
  if (strcasecmp(clean.parent_path().c_str(), cleanPath(t).c_str()) != 0) return {};
  return dir.string();
}

std::string audioCachePath(ByteView input) {
  std::string dir = audioCacheDir();
  if (dir.empty()) return {};
  return (fs::path(dir) / (sha256Hex(input) + ".wav")).string();
}

void saveCacheFileAtomic(const std::string& path, ByteView data) {
  if (path.empty() || data.empty()) return;
  if (!ensureDir(fs::path(path).parent_path(), 0700)) return;
  auto f = AtomicFile::create(path, 0600, AtomicFile::Sync::RenameOnly);
  if (!f) return;
  if (!f->write(data)) return;  // the destructor removes the temporary file
  (void)f->commit();
}

Result<Bytes> convertSilkToWav(ByteView input) {
  std::string p = audioCachePath(input);
  if (!p.empty()) {
    std::error_code ec;
    size_t cap = kWavHeaderSize + input.size() * kPcmPerInputByte + kPcmSlack;
    if (auto cached = readFile(p, cap); cached && trustedWav(*cached)) return std::move(*cached);
    fs::remove(p, ec);
  }
  auto wav = decodeSilkToWav(input);
  if (!wav) return fail(std::move(wav).error());
  saveCacheFileAtomic(p, *wav);
  return wav;
}

Result<LoadedAudio> loadAudioFile(const fs::path& root, std::string_view relative, const AudioConverter& converter) {
  auto path = db::isPathInsideRoot(root, relative);
  if (!path || relative.empty()) return fail(errInvalidAudioPath);
  auto data = readTreeFile(root, *path, kMaxAudioFile);
  if (!data) return fail(std::move(data).error());
  std::string name = path->filename().string();
  if (isSilk(*data)) {
    auto wav = converter(*data);
    if (!wav) return fail(std::move(wav).error());
    return LoadedAudio{std::move(*wav), "audio/wav", withWavExtension(name)};
  }
  std::string type = wechat::audioMimeType(name);
  if (type.empty() || data->empty()) return fail(errUnsupportedAudio);
  return LoadedAudio{std::move(*data), type, name};
}

std::string audioDataURL(const fs::path& root, std::string_view relative) {
  auto a = loadAudioFile(root, relative, convertSilkToWav);
  if (!a || a->data.empty()) return {};
  return "data:" + a->mimeType + ";base64," + base64Encode(a->data);
}

Result<std::string> exportMediaFile(exporter::ExportMediaFolder* folder, const fs::path& root,
                                    std::string_view relative) {
  if (!folder || relative.empty()) return std::string();
  if (auto a = loadAudioFile(root, relative, convertSilkToWav)) return folder->Save("media", a->fileName, a->data);
  auto path = db::isPathInsideRoot(root, relative);
  if (!path) return std::string();
  return folder->Copy("media", path->filename().string(), root, path->string());
}

void clearAudioCache() {
  std::string dir = audioCacheDir();
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) log::warn("voice cache not removed", {{"dir", dir}, {"error", ec.message()}});
}

}  // namespace tovrax::extractors::voice
