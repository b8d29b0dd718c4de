// Small file helpers of the backup tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/datadirs.h"
#include "app/settings.h"
#include "backup/leftovers.h"
#include "workspace/session.h"

namespace tovrax::backup {

// A file with its folders.
inline void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// What a run keeps in the temporary data folder besides the owner files of its folders: the
// decrypted copies and password exchanges that must be gone once their operation has ended.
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

// A child routine (fakes/test_child.h): the next start of the program with data folder a[0] and
// backup root a[1] runs the start-up clean-up of backup leftovers, in a process of its own.
inline int nextStartRoutine(const std::vector<std::string>& a) {
  if (a.size() != 2) return 2;
  app::settings().set(app::kDataDirKey, a[0]);
  removeBackupLeftovers(a[1]);
  return 0;
}

}  // namespace tovrax::backup
