#include "platform/process_info.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
    if (line.rfind("btime ", 0) == 0) {
      int64_t v = 0;
      std::string_view s = std::string_view(line).substr(6);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc{}) return std::nullopt;
      return v;
    }
  return std::nullopt;
}

// Field 22 of /proc/PID/stat: the start in clock ticks after boot.
std::optional<uint64_t> startTicks(int64_t pid) {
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
  uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

}  // namespace

std::optional<std::string> bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(in, id)) return std::nullopt;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<ProcessIdentity> processIdentity(int64_t pid) {
  auto ticks = startTicks(pid);
  if (!ticks) return std::nullopt;
  auto boot = bootId();
  if (!boot) return std::nullopt;
  return ProcessIdentity{*boot, *ticks};
}

std::optional<int64_t> processStartTimeMs(int64_t pid) {
  auto ticks = startTicks(pid);
  auto boot = bootTime();
  long perSecond = sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || perSecond <= 0) return std::nullopt;
  return *boot * 1000 + int64_t(*ticks) * 1000 / perSecond;
}

}  // namespace tovrax::platform
