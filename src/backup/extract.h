// The two phases of completing an extracted tree (extract.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/decrypt.h"
#include "backup/keybag.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrax::backup {

// The apps and system-data categories one extraction could not place whole, each with the first
// reason met; the other files of each are still placed. Names in the order met, each once.
struct ExtractionGaps {
  std::vector<std::pair<std::string, std::string>> apps, categories;  // (identifier or key, reason)
  void app(const std::string& name, std::string reason) { add(apps, name, std::move(reason)); }
  void category(const std::string& key, std::string reason) { add(categories, key, std::move(reason)); }
  bool empty() const { return apps.empty() && categories.empty(); }

 private:
  static void add(std::vector<std::pair<std::string, std::string>>& to, const std::string& name, std::string reason);
};

// One folder per app under <tree>/Apps: decrypted when a keybag is given, else from the unpacked
// containers, else from the record's stored files. An error is what stops the whole phase (the
// manifest unreadable); an app that cannot be placed goes into gaps and the others go on.
Status extractAppContainers(const Context& ctx, std::string_view recordPath, const std::filesystem::path& tree,
                            const BackupKeybag* keybag, const ProgressFn& progress, ExtractionGaps& gaps);
// The files of the record's system-data categories at their device paths; a category with a file
// that cannot be placed (its stored file missing or not a regular file, its place in the tree
// leading out of it) goes into gaps.
Status extractSystemDataFiles(const Context& ctx, std::string_view recordPath, const std::filesystem::path& tree,
                              bool encrypted, const BackupKeybag* keybag, ExtractionGaps& gaps);

}  // namespace tovrax::backup
