// The messages page export: conversations newest first, each as a chat of bubbles, with the
// attachments copied into the folder beside the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extractors/messages.h"

namespace tovrax::extractors {

struct ExportedMessageMedia {
  std::string file;   // "media/<name>", "" when nothing was copied
  std::string image;  // a picture a browser shows: the copy itself, a PNG made from a HEIC, or ""
};

Result<std::map<int64_t, ExportedMessageMedia>> copyMessageMedia(const std::filesystem::path& root,
                                                                std::string_view pagePath,
                                                                const std::vector<BackupMessage>& messages);
std::string renderMessagesHTML(const std::vector<BackupMessage>& messages,
                               const std::map<int64_t, ExportedMessageMedia>& media);
// HTML text escaping of & ' < > and the double quote.
std::string escapeHTML(std::string_view s);

}  // namespace tovrax::extractors
