// The photo library of an extracted tree: the asset list, grid thumbnails, the motion clips of
// live photos (with the codec test the messaging apps' live photos share), and the export of
// chosen assets with their clips into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/envelope.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"

namespace tovrax::readers::photos {

struct PhotoAsset {
  int64_t ID = 0;
  std::string Filename, OriginalName, Directory;
  int64_t Date = 0, Width = 0, Height = 0, Size = 0;
  double Duration = 0;
  int64_t Kind = 0;  // 0 a photo, 1 a video
  bool IsLive = false, LivePlayable = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &PhotoAsset::ID), rec::field("Filename", &PhotoAsset::Filename),
                      rec::field("OriginalName", &PhotoAsset::OriginalName), rec::field("Directory", &PhotoAsset::Directory),
                      rec::field("Date", &PhotoAsset::Date), rec::field("Width", &PhotoAsset::Width),
                      rec::field("Height", &PhotoAsset::Height), rec::field("Size", &PhotoAsset::Size),
                      rec::field("Duration", &PhotoAsset::Duration), rec::field("Kind", &PhotoAsset::Kind),
                      rec::field("IsLive", &PhotoAsset::IsLive), rec::field("LivePlayable", &PhotoAsset::LivePlayable)};
  }
};

// The codec search reads at most this much of the movie box; clips above the data-URL cap are not
// sent to the page, and thumbnails or photo files above it are sent by their path.
inline constexpr uint64_t kCodecSearchLimit = 8u << 20;
inline constexpr uint64_t kDataURLLimit = 32u << 20;

std::filesystem::path mediaFolder(const std::filesystem::path& root);

Result<std::vector<PhotoAsset>> queryPhotoAssets(const std::filesystem::path& root);
// The motion clip's file name beside the photo, "" when there is none.
std::string photoFilePath(const std::filesystem::path& media, std::string_view directory, std::string_view filename);
// Whether the clip beside the photo is one the page can play, read as a file of the tree at root.
bool livePhotoVideoPath(const std::filesystem::path& root, const std::filesystem::path& media, std::string_view directory,
                        std::string_view clip);
// "avc1", "avc3", "hvc1", "hev1" or "".
std::string sniffVideoCodec(const std::filesystem::path& root, const std::filesystem::path& path);
// A video data URL of base / relative (contained in base, and opened as a regular file of the tree
// at root), "" when none can be made.
std::string fileToDataURL(const std::filesystem::path& root, const std::filesystem::path& base, std::string_view relative);
// The bytes of the largest *.JPG / *.jpg in the folder (the first listed on a tie), none when
// there is none or it is above the data-URL cap.
std::optional<Bytes> findPhotoThumbnailFile(const std::filesystem::path& root, const std::filesystem::path& folder);
// Copies the assets into a folder the user picks; Data is the summary.
app::ResultEnvelope exportPhotosToFolder(const std::filesystem::path& root, const std::vector<PhotoAsset>& assets);

// The bound methods (under the backup service).
class PhotoReader {
 public:
  app::ResultEnvelope ReadUnbackPhotos(const std::string& unbackPath);
  // Data: an image data URL; the absolute path of a picture above the data-URL cap, which the
  // page loads from its local-file address; or "" when there is no picture.
  app::ResultEnvelope ReadUnbackPhotoThumbnail(const std::string& unbackPath, const std::string& directory,
                                               const std::string& filename);
  app::ResultEnvelope ReadUnbackPhotoLiveMotion(const std::string& unbackPath, const std::string& directory,
                                                const std::string& filename);
  app::ResultEnvelope ExportUnbackPhotos(const std::string& unbackPath, const nlohmann::ordered_json& assets);
};

}  // namespace tovrax::readers::photos
