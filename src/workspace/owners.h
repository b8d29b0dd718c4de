// Who owns a file in the temporary data folder: the process id its name carries, whether that
// process still runs, and how old the file is. Nothing there is removed on age or name alone while
// its owner may still run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process_info.h"

namespace tovrax::workspace {

// The decimal number after the last "-p" of the name without its extension (the part from the last
// "." after the last "/"). The digits must run to the end of that name or to a "-": "a-p123",
// "a-p123-4" and "a-p123-4.json" give 123; "a-p12a", "a-p" and "a-p12.5x" give none.
std::optional<int64_t> parseSessionPid(std::string_view name);

// True when the path's modification time lies strictly more than `limit` in the past; false when
// the path cannot be inspected.
bool fileAge(const std::filesystem::path& path, std::chrono::seconds limit);

// True when a process with this id runs and, when an identity is given, is that very run of the
// pid (same boot, same start in clock ticks). A lookup that fails for any reason other than "no
// such process" counts as running, as does an identity that cannot be read. False for a pid of 0
// or less. Sessions, the console's log clean-up and the backup's leftovers all ask this.
bool isSameLiveProcess(int64_t pid, const std::optional<platform::ProcessIdentity>& identity = std::nullopt);

}  // namespace tovrax::workspace
