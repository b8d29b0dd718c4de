// Pictures as data URLs and back, by their sniffed content.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"

namespace tovrax::exporter {

// "data:<sniffed type>;base64,<standard base64>" for image content; "" for empty or non-image bytes.
std::string bytesToDataURL(ByteView data);
// ".jpg", ".png", ".gif", ".webp" or ".bmp" by the sniffed type; ".img" for anything else.
std::string imageExtFromContent(ByteView data);
// The bytes of an image data URL ("data:image/...,<base64>") and their extension; both empty
// when the text is no such URL, its base64 is invalid or it holds nothing.
std::pair<Bytes, std::string> decodeDataURL(std::string_view url);
// True when the path can be examined and is not a folder.
bool existsOnDisk(const std::string& path);
// A data URL of an image file of the tree at root by its extension (.bmp .gif .jpg .jpeg .png
// .webp); "" otherwise or when the file cannot be read or is not the tree's own.
std::string imageFileDataURL(const std::filesystem::path& root, const std::string& path);

}  // namespace tovrax::exporter
