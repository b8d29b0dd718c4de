#include "platform/reveal.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/spawn.h"

extern char** environ;

namespace tovrax::platform {

Result<std::string> revealTarget(const std::string& path) {
  if (path.empty() || path[0] != '/') return fail("reveal " + path + ": path is not absolute");
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return fail(wrap("reveal " + path, sysError("realpath", errno)));
  std::string real(buf);
  struct stat st{};
  if (stat(real.c_str(), &st) != 0) return fail(wrap("reveal " + path, sysError("stat", errno)));
  if (S_ISDIR(st.st_mode)) return real;
  auto slash = real.find_last_of('/');
  return slash == 0 ? std::string("/") : real.substr(0, slash);
}

Status startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("start: empty argument vector");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return fail(wrap("exec: \"" + argv[0] + "\"", sysError("start", rc)));
  spawn("reap " + argv[0], [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return ok();
}

Status revealInFileManager(const std::string& path) {
  auto folder = revealTarget(path);
  if (!folder) return fail(folder.error());
  return startDetached({"xdg-open", *folder});
}

}  // namespace tovrax::platform
