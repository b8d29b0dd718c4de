// Attachment files of the messages database: device paths to tree paths, media types by stored
// type, extension or content, and HEIC pictures as PNG.
#include <libheif/heif.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/files.h"
#include "db/paths.h"
#include "export/names.h"
#include "export/sniff.h"
#include "extractors/messages.h"
#include "extractors/messages_protocol.h"
#include "readers/frame.h"

namespace tovrax::extractors {
namespace {

namespace fs = std::filesystem;

// The largest HEIC picture decoded: a side of 16384 and 50 megapixels (a phone's largest photos
// stay below both); a file declaring more fails instead of allocating gigabytes.
constexpr int kMaxHeicPixelsSide = 16384;
constexpr int64_t kMaxHeicPixels = 50'000'000;

std::string lowerType(std::string_view t) { return lowerASCII(exporter::trimSpace(t)); }
std::string lowerExt(std::string_view path) { return lowerASCII(exporter::fileExtension(path)); }

// Up to n bytes from the start of a file of the tree; none on any error (or when the file is not
// the tree's own).
Bytes readHead(const fs::path& root, const std::string& path, size_t n) {
  if (path.empty()) return {};
  auto f = TreeFile::open(root, path);
  if (!f) return {};
  auto b = f->readUpTo(n);
  return b ? std::move(*b) : Bytes{};
}

// The whole file when it is a regular file of the tree of at most 5 MiB.
std::optional<Bytes> readSmallFile(const fs::path& root, const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto b = readTreeFile(root, path, kAttachmentFileLimit);
  if (!b) return std::nullopt;
  return std::move(*b);
}

std::string imageTypeByName(std::string_view path, std::string_view storedType) {
  std::string t = lowerType(storedType);
  if (t == "image/jpeg" || t == "image/jpg") return "image/jpeg";
  if (t == "image/png") return "image/png";
  if (t == "image/gif") return "image/gif";
  if (t == "image/webp") return "image/webp";
  std::string ext = lowerExt(path);
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return {};
}

std::string audioTypeByName(std::string_view path, std::string_view storedType, bool* cafToCheck) {
  std::string t = lowerType(storedType);
  if (t == "audio/aac" || t == "audio/mp4" || t == "audio/x-m4a" || t == "audio/m4a") return "audio/mp4";
  if (t == "audio/mpeg" || t == "audio/mp3") return "audio/mpeg";
  if (t == "audio/wav" || t == "audio/x-wav" || t == "audio/wave") return "audio/wav";
  std::string ext = lowerExt(path);
  if (ext == ".aac" || ext == ".m4a" || ext == ".mp4a") return "audio/mp4";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".caf" && cafToCheck) *cafToCheck = true;
  return {};
}

bool isVideoByName(std::string_view path, std::string_view storedType) {
  if (lowerType(storedType).starts_with("video/")) return true;
  static constexpr std::string_view video[] = {".3gp", ".m4v", ".mkv", ".avi", ".mov", ".mp4"};
  return std::ranges::find(video, lowerExt(path)) != std::end(video);
}

Bytes encodePNG(int width, int height, int channels, const uint8_t* pixels, int stride) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return {};
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + len);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; y++) png_write_row(png, const_cast<png_bytep>(pixels + size_t(y) * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string dataURL(std::string_view type, ByteView bytes) { return "data:" + std::string(type) + ";base64," + base64Encode(bytes); }

}  // namespace

std::string backupPathForDevicePath(const fs::path& root, std::string_view devicePath) {
  std::string_view p = exporter::trimSpace(devicePath);
  if (p.empty()) return {};
  if (p.starts_with("file://")) p.remove_prefix(7);
  if (p.starts_with("~/")) p.remove_prefix(2);
  if (p.starts_with("/")) p.remove_prefix(1);
  for (auto prefix : sms::kHomePrefixes) {
    if (p.starts_with(prefix)) {
      p.remove_prefix(prefix.size());
      break;
    }
  }
  std::string rest;
  if (p.starts_with(sms::kHomeFirstFolder)) rest = std::string(p);
  else if (p.starts_with(sms::kHomeSecondFolder)) rest = std::string(sms::kHomeSecondParent) + std::string(p);
  else rest = std::string(sms::kHomeDefaultFolder) + std::string(p);
  fs::path base = root / "var" / "mobile";
  auto inside = db::isPathInsideRoot(base, rest);
  return inside ? inside->string() : std::string();
}

std::string attachmentMimeType(const fs::path& root, const std::string& path, std::string_view storedType) {
  if (auto t = imageTypeByName(path, storedType); !t.empty()) return t;
  Bytes head = readHead(root, path, exporter::kSniffLength);
  if (head.empty()) return {};
  std::string_view sniffed = exporter::sniffContentType(head);
  static constexpr std::string_view shown[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};
  if (std::ranges::find(shown, sniffed) != std::end(shown)) return std::string(sniffed);
  return {};
}

bool isRiffWave(const fs::path& root, const std::string& path) {
  Bytes b = readHead(root, path, 12);
  return b.size() >= 12 && std::equal(b.begin(), b.begin() + 4, "RIFF") && std::equal(b.begin() + 8, b.begin() + 12, "WAVE");
}

std::string attachmentAudioMimeType(const fs::path& root, const std::string& path, std::string_view storedType) {
  bool caf = false;
  if (auto t = audioTypeByName(path, storedType, &caf); !t.empty()) return t;
  if (caf && isRiffWave(root, path)) return "audio/x-wav";
  return {};
}

bool isHeicImage(const fs::path& root, const std::string& path) {
  Bytes b = readHead(root, path, 65536);
  if (b.size() < 12) return false;
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (s.substr(4, 4) != "ftyp") return false;
  static constexpr std::string_view brands[] = {"heic", "hevc", "mif1", "msf1", "heim", "heis", "heix", "hevx"};
  if (std::ranges::find(brands, s.substr(8, 4)) == std::end(brands)) return false;
  if (s.find("auxC") == std::string_view::npos) return true;
  return s.find(sms::kHeicAuxiliaryMarker) == std::string_view::npos;
}

std::string attachmentMediaKind(const fs::path& root, const std::string& path, std::string_view storedType) {
  if (!attachmentMimeType(root, path, storedType).empty()) return "image";
  if (isHeicImage(root, path)) return "image";
  if (!attachmentAudioMimeType(root, path, storedType).empty()) return "audio";
  if (isVideoByName(path, storedType)) return "video";
  return "other";
}

std::string attachmentKindByName(std::string_view devicePath, std::string_view storedType) {
  std::string path(exporter::trimSpace(devicePath));
  if (!imageTypeByName(path, storedType).empty()) return "image";
  if (!audioTypeByName(path, storedType, nullptr).empty()) return "audio";
  if (isVideoByName(path, storedType)) return "video";
  return "other";
}

Bytes heicToPNG(const fs::path& root, const std::string& path) {
  auto bytes = readSmallFile(root, path);
  if (!bytes) return {};
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return {};
  // A small file may still declare a picture of gigapixels: refuse those before decoding.
  heif_context_set_maximum_image_size_limit(ctx, kMaxHeicPixelsSide);
  Bytes out;
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  if (heif_context_read_from_memory_without_copy(ctx, bytes->data(), bytes->size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    int w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
    if (w > 0 && h > 0 && int64_t(w) * h <= kMaxHeicPixels) {
      bool alpha = heif_image_handle_has_alpha_channel(handle);
      if (heif_decode_image(handle, &img, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            nullptr)
              .code == heif_error_Ok) {
        int stride = 0;
        const uint8_t* px = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
        int iw = heif_image_get_width(img, heif_channel_interleaved);
        int ih = heif_image_get_height(img, heif_channel_interleaved);
        if (px && iw > 0 && ih > 0) out = encodePNG(iw, ih, alpha ? 4 : 3, px, stride);
      }
    }
  }
  if (img) heif_image_release(img);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

std::string imageExtFromMagic(std::string_view mediaType) {
  if (mediaType == "image/jpeg") return "jpg";
  if (mediaType == "image/png") return "png";
  if (mediaType == "image/gif") return "gif";
  return {};
}

std::string attachmentDataURL(const fs::path& root, const std::string& path, std::string_view storedType) {
  std::string type = attachmentMimeType(root, path, storedType);
  if (type.empty()) type = attachmentAudioMimeType(root, path, storedType);
  if (type.empty()) {
    if (!isHeicImage(root, path)) return {};
    Bytes png = heicToPNG(root, path);
    return png.empty() ? std::string() : dataURL("image/png", png);
  }
  auto bytes = readSmallFile(root, path);
  if (!bytes) return {};
  return dataURL(type, *bytes);
}

std::map<int64_t, std::pair<Bytes, std::string>> readMessageAttachmentFile(const fs::path& root,
                                                                           const std::vector<int64_t>& ids) {
  std::map<int64_t, std::pair<Bytes, std::string>> out;
  if (ids.empty()) return out;
  auto d = db::openSQLiteReadOnly(messagesDatabasePath(root), root);
  if (!d) return out;
  for (int64_t id : ids) {
    if (out.contains(id)) continue;
    auto stored = storedAttachment(*d, id);
    if (!stored) continue;
    std::string treePath = backupPathForDevicePath(root, stored->devicePath);
    if (treePath.empty()) continue;
    std::string ext = imageExtFromMagic(attachmentMimeType(root, treePath, stored->type));
    if (ext.empty()) continue;
    auto bytes = readSmallFile(root, treePath);
    if (!bytes) continue;
    out[id] = {std::move(*bytes), ext};
  }
  return out;
}

}  // namespace tovrax::extractors
