// The two phases of completing an extracted tree (extract.cpp).
#pragma once

#include <filesystem>
#include <string_view>

#include "backup/decrypt.h"
#include "backup/keybag.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrax::backup {

// One folder per app under <tree>/Apps: decrypted when a keybag is given, else from the unpacked
// containers, else from the record's stored files.
Status extractAppContainers(const Context& ctx, std::string_view recordPath, const std::filesystem::path& tree,
                            const BackupKeybag* keybag, const ProgressFn& progress);
// The files of the record's system-data categories at their device paths.
Status extractSystemDataFiles(const Context& ctx, std::string_view recordPath, const std::filesystem::path& tree,
                              bool encrypted, const BackupKeybag* keybag);

}  // namespace tovrax::backup
