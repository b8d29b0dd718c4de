#include "workspace/owners.h"

#include <sys/stat.h>

#include <charconv>

#include "base/log.h"
#include "base/numbers.h"
#include "workspace/session.h"

namespace tovrax::workspace {

std::optional<int64_t> parseSessionPid(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) name = name.substr(0, dot);
  auto at = name.rfind("-p");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + 2);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || (n < rest.size() && rest[n] != '-')) return std::nullopt;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, pid);
  if (ec != std::errc{} || end != rest.data() + n) return std::nullopt;
  return pid;
}

bool fileAge(const std::filesystem::path& path, std::chrono::seconds limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A file dated past the clock's range (after 2262) is from the future, not old; one before
  // its start (1677) is old. Compared as mtime < now - limit, nothing can overflow.
  auto mtime = unixTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (!mtime) return st.st_mtim.tv_sec < 0;
  return *mtime < std::chrono::system_clock::now() - limit;
}

bool isSameLiveProcess(int64_t pid, const std::optional<platform::ProcessIdentity>& identity) {
  if (pid <= 0) return false;
  const ProcessTable& table = processTable();
  auto running = table.exists(pid);
  if (!running) {
    // An owner that cannot be looked up counts as running.
    log::warn("process lookup failed", {{"pid", pid}, {"error", running.error()}});
    return true;
  }
  if (!*running) return false;
  if (!identity) return true;
  auto now = table.identity(pid);
  if (!now) return true;
  return *now == *identity;
}

}  // namespace tovrax::workspace
