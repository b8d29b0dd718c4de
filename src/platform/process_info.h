// What the operating system tells about processes: whether one runs, and which run of a pid it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovrax::platform {

// True when a process with this id exists (also one of another user).
bool processExists(int64_t pid);

// One run of a process: its start in clock ticks since boot, and the boot it belongs to. Unlike a
// wall-clock start time this never moves when the clock is stepped, so two readings of the same
// process always compare equal, and a pid reused later (or after a reboot) compares unequal.
struct ProcessIdentity {
  std::string bootId;
  uint64_t startTicks = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a running process, or none when it does not run or cannot be read.
std::optional<ProcessIdentity> processIdentity(int64_t pid);
// This boot's id, none when the system does not tell.
std::optional<std::string> bootId();

// Start time of the process in milliseconds since the Unix epoch, or none when it does not run
// or its start cannot be read. Derived from the boot time in whole seconds, it moves with the
// clock: fit for showing, never for telling two runs apart (processIdentity does that).
std::optional<int64_t> processStartTimeMs(int64_t pid);

// This process's id.
int64_t currentPid();

}  // namespace tovrax::platform
