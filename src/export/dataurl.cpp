#include "export/dataurl.h"

#include <sys/stat.h>

#include "base/files.h"
#include "export/names.h"
#include "export/sniff.h"

namespace tovrax::exporter {

namespace {

constexpr std::string_view kImageURLPrefix = "data:image/";
constexpr size_t kMaxImageFile = size_t{256} << 20;

}  // namespace

std::string bytesToDataURL(ByteView data) {
  if (data.empty()) return {};
  std::string_view type = sniffContentType(data);
  if (!type.starts_with("image/")) return {};
  return "data:" + std::string(type) + ";base64," + base64Encode(data);
}

std::string imageExtFromContent(ByteView data) {
  std::string_view type = sniffContentType(data);
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/png") return ".png";
  if (type == "image/gif") return ".gif";
  if (type == "image/webp") return ".webp";
  if (type == "image/bmp") return ".bmp";
  return ".img";
}

std::pair<Bytes, std::string> decodeDataURL(std::string_view url) {
  size_t comma = url.find(',');
  if (comma == std::string_view::npos || !url.starts_with(kImageURLPrefix)) return {};
  auto bytes = base64Decode(url.substr(comma + 1));
  if (!bytes || bytes->empty()) return {};
  std::string ext = imageExtFromContent(*bytes);
  return {std::move(*bytes), std::move(ext)};
}

bool existsOnDisk(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string imageFileDataURL(const std::filesystem::path& root, const std::string& path) {
  std::string ext(fileExtension(path));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  std::string type;
  if (ext == ".bmp") type = "image/bmp";
  else if (ext == ".gif") type = "image/gif";
  else if (ext == ".jpg" || ext == ".jpeg") type = "image/jpeg";
  else if (ext == ".png") type = "image/png";
  else if (ext == ".webp") type = "image/webp";
  else return {};
  auto data = readTreeFile(root, path, kMaxImageFile);
  if (!data) return {};
  return "data:" + type + ";base64," + base64Encode(*data);
}

}  // namespace tovrax::exporter
