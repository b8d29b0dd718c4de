// Small steps both messaging apps' chat exports take.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/envelope.h"
#include "base/bytes.h"
#include "export/media_folder.h"

namespace tovrax::extractors::chatexport::detail {

// Status 1 with the translated message in both Data and Error.
app::ResultEnvelope localizedFailure(std::string_view id);
// The format word: trimmed and lower-cased.
std::string formatWord(std::string_view format);
// The file a stored relative path names below root; none when it leaves the root (".", "..",
// absolute, or a link out of it).
std::optional<std::filesystem::path> fileUnderRoot(const std::filesystem::path& root, std::string_view rel);
// The media folder's copy of root/rel into sub under its base name; "" when the path is refused
// or the file is missing.
Result<std::string> copyUnderRoot(exporter::ExportMediaFolder& media, const std::filesystem::path& root,
                                  std::string_view rel, std::string_view sub = "media");
// The current local time in the export layout.
std::string nowText();

// A sender's picture in a workbook: its saved path, bytes and extension, once per sender.
struct SheetAvatar {
  std::string path;
  Bytes bytes;
  std::string ext;
};

}  // namespace tovrax::extractors::chatexport::detail
