#include "db/paths.h"

#include <system_error>

#include "base/files.h"

namespace tovrax::db {

namespace fs = std::filesystem;

std::optional<fs::path> isPathInsideRoot(const fs::path& root, std::string_view relative) {
  std::error_code ec;
  fs::path absRoot = fs::absolute(root, ec).lexically_normal();
  if (ec || absRoot.empty()) return std::nullopt;
  if (!absRoot.has_filename() && absRoot != absRoot.root_path()) absRoot = absRoot.parent_path();
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  fs::path joined = (absRoot / fs::path(relative)).lexically_normal();
  fs::path inside = joined.lexically_relative(absRoot);
  if (inside.empty()) return std::nullopt;
  std::string rel = inside.generic_string();
  if (rel == ".." || rel.starts_with("../")) return std::nullopt;
  if (rel == ".") rel.clear();
  // The lexical test alone would let a symbolic link inside the tree lead anywhere.
  auto contained = containedPath(absRoot, rel);
  if (!contained) return std::nullopt;
  return *contained;
}

}  // namespace tovrax::db
