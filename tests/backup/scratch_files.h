// What a run keeps in the temporary data folder besides the owner files of its folders: the
// decrypted copies and password exchanges that must be gone once their operation has ended.
#pragma once

#include <filesystem>
#include <vector>

#include "workspace/session.h"

namespace tovrax::backup {

inline std::vector<std::filesystem::path> scratchCopies(const std::filesystem::path& temp) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(temp, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) continue;
    if (it->path().filename() != workspace::kOwnerFileName) out.push_back(it->path());
  }
  return out;
}

}  // namespace tovrax::backup
