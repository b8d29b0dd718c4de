// Voice messages: SILK data to WAV through the decoder worker, an on-disk cache of conversions for
// this run, the loading of a voice or audio file of an extracted tree, its data URL for the page
// and its copy into an export's media folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tovrax::exporter { class ExportMediaFolder; }

namespace tovrax::extractors::voice {

// The cache folder inside the temporary data folder.
inline constexpr std::string_view kAudioCacheFolder = "voice-cache";
inline constexpr size_t kWavHeaderSize = 44;
// Voice and audio files larger than this are not loaded.
inline constexpr size_t kMaxAudioFile = size_t{128} << 20;

inline const Sentinel errNotSilk{"voice: not SILK data"};
inline const Sentinel errPcmEmptyOrOdd{"voice: PCM empty or of odd length"};
inline const Sentinel errBadWavParameters{"voice: bad sample rate or PCM size"};
inline const Sentinel errInvalidAudioPath{"voice: invalid path"};
inline const Sentinel errUnsupportedAudio{"voice: unsupported audio"};

// SILK v3 data: the header at offset 0, or one 0x02 byte and the header.
bool isSilk(ByteView data);
// The 44-byte PCM WAV header (mono, 16-bit) followed by the PCM bytes.
Result<Bytes> wavHeader(ByteView pcm, int sampleRate);
// Decodes SILK data to WAV at 24000 Hz (no cache).
Result<Bytes> decodeSilkToWav(ByteView input);

// The cache folder, "" when the temporary data folder is not absolute.
std::string audioCacheDir();
// "<cache folder>/<sha-256 hex of input>.wav", "" without a cache folder.
std::string audioCachePath(ByteView input);
// Writes the file through a temporary name and a rename (folder 0700, file 0600); failures only
// cost a later decode.
void saveCacheFileAtomic(const std::string& path, ByteView data);
// decodeSilkToWav through the cache: a trusted cache file is answered without decoding.
Result<Bytes> convertSilkToWav(ByteView input);

using AudioConverter = std::function<Result<Bytes>(ByteView)>;
struct LoadedAudio {
  Bytes data;
  std::string mimeType;
  std::string fileName;
};
// A voice or audio file under root: SILK converted (offered as <name>.wav), other audio by its
// extension's type as it is.
Result<LoadedAudio> loadAudioFile(const std::filesystem::path& root, std::string_view relative,
                                  const AudioConverter& converter);
// The file as an audio data URL for the page, "" on any failure.
std::string audioDataURL(const std::filesystem::path& root, std::string_view relative);
// The file into the export's "media" sub-folder, converted when it is SILK, else copied as it
// is; answers the path inside the export ("" with no folder, no path or a path outside root).
Result<std::string> exportMediaFile(exporter::ExportMediaFolder* folder, const std::filesystem::path& root,
                                    std::string_view relative);
// Removes the cache folder (start-up and after the window has closed); failures are logged.
void clearAudioCache();

}  // namespace tovrax::extractors::voice
