// Tree paths a page may send that name no extracted tree, each with the message id it is refused
// with: empty, the root folder (also as a link to it), relative, missing, a file, one holding a NUL
// (kUnsafePath: its message is the translator's rule, not the id) and longer than the path limit.
#pragma once

#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace tovrax::fakes {

inline constexpr std::string_view kUnsafePath = "unsafe path";

struct NoTreePath {
  std::string path, message;
};

// Makes the file "file" and the link "disk" (to "/") in scratch, which must exist.
inline std::vector<NoTreePath> noTreePaths(const std::filesystem::path& scratch) {
  std::filesystem::create_directory_symlink("/", scratch / "disk");
  (void)writeFileAtomic(scratch / "file", std::string_view("x"));
  return {
      {"", "backup_unback_path_empty"},
      {"/", "backup_tree_invalid"},
      {"//./", "backup_tree_invalid"},
      {(scratch / "disk").string(), "backup_tree_invalid"},
      {"relative/tree", "backup_tree_invalid"},
      {"tree", "backup_tree_invalid"},
      {(scratch / "none").string(), "backup_tree_invalid"},
      {(scratch / "file").string(), "backup_tree_invalid"},
      {std::string("/tmp\0/x", 7), std::string(kUnsafePath)},
      {"/" + std::string(PATH_MAX, 'a'), "backup_path_too_long"},
      {"/" + std::string(size_t{10} << 20, 'a'), "backup_path_too_long"},
  };
}

}  // namespace tovrax::fakes
