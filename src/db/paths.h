// Paths inside an extracted tree built from names found in its databases.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovrax::db {

// The absolute path of relative under root when it stays inside: the two are joined (a leading
// "/" of relative is joined under root too), cleaned lexically, and refused when the result lies
// outside root or when its existing part resolves, through symbolic links, outside the real root
// (a link in the tree must not lead out). The root itself is inside.
std::optional<std::filesystem::path> isPathInsideRoot(const std::filesystem::path& root, std::string_view relative);

}  // namespace tovrax::db
