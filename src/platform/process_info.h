// What the operating system tells about processes: whether one runs, and since when.
#pragma once

#include <cstdint>
#include <optional>

namespace tovrax::platform {

// True when a process with this id exists (also one of another user).
bool processExists(int64_t pid);

// Start time of the process in milliseconds since the Unix epoch, or none when it does not run
// or its start cannot be read.
std::optional<int64_t> processStartTimeMs(int64_t pid);

// This process's id.
int64_t currentPid();

}  // namespace tovrax::platform
