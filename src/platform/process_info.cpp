#include "platform/process_info.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace tovrax::platform {

bool processExists(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (kill(pid_t(pid), 0) == 0) return true;
  return errno == EPERM;
}

int64_t currentPid() { return getpid(); }

namespace {

// Boot time in seconds since the epoch, from the "btime" line of /proc/stat.
std::optional<int64_t> bootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> processStartTimeMs(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses: fields are counted after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ')'; the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  auto boot = bootTime();
  long ticks = sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  int64_t startTicks = 0;
  try {
    startTicks = std::stoll(field);
  } catch (...) {
    return std::nullopt;
  }
  return *boot * 1000 + startTicks * 1000 / ticks;
}

}  // namespace tovrax::platform
