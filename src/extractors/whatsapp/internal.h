// Helpers the WhatsApp reader's files share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "db/sqlite.h"

namespace tovrax::extractors::whatsapp::detail {

// The database read-only when the file is there; none when it is missing, and none with
// *openError set when it is there but does not open.
std::optional<db::Database> openIfPresent(const std::filesystem::path& root, const std::filesystem::path& path,
                                          Status* openError);
// The lower-cased extension from the last "." after the last "/", "" when there is none.
std::string lowerExtension(std::string_view path);
std::string cutTrailingNuls(std::string_view s);
// The lexically cleaned relative path, false for ".", a path starting with ".." and an absolute one.
bool cleanRelative(std::string_view rel, std::string* out);
// The non-empty file at root/rel (contained, links resolved, at most cap bytes), else none.
std::optional<Bytes> readUnder(const std::filesystem::path& root, std::string_view rel, size_t cap);

}  // namespace tovrax::extractors::whatsapp::detail
