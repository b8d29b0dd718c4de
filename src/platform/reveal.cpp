/*
 * Starts desktop programs without a shell and opens the file manager on a folder. A path is first
 * resolved to a real folder, which is passed to xdg-open as its single argument. Every started
 * child has to be waited for: startChecked polls for an early failure and passes a child that is
 * still running to a background reaper, while startDetached does so straight away.
 */
#include "platform/reveal.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/spawn.h"

extern char** environ;

namespace tovrax::platform {

Result<std::string> revealTarget(const std::string& path) {
  if (path.empty() || path[0] != '/') return fail("reveal " + path + ": path is not absolute");
  char buf[PATH_MAX];
  // Resolves symbolic links, so a link to a file leads to the folder of its target, not to the
  // folder holding the link.
  if (!realpath(path.c_str(), buf)) return fail(wrap("reveal " + path, sysError("realpath", errno)));
  std::string real(buf);
  struct stat st{};
  if (stat(real.c_str(), &st) != 0) return fail(wrap("reveal " + path, sysError("stat", errno)));
  if (S_ISDIR(st.st_mode)) return real;
  auto slash = real.find_last_of('/');
  // "/home/u/a.txt" gives "/home/u". For "/a.txt" the slash is at 0 and the cut would leave an
  // empty string, so the root is returned.
  return slash == 0 ? std::string("/") : real.substr(0, slash);
}

namespace {

Result<pid_t> spawnArgv(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("start: empty argument vector");
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the spawn call. The list must end with a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return fail(wrap("exec: \"" + argv[0] + "\"", sysError("start", rc)));
  return pid;
}

// Waits on a separate thread so that the ended child doesn't stay a zombie. A wait interrupted by
// a signal is repeated.
void reapInBackground(const std::string& name, pid_t pid) {
  spawn("reap " + name, [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

Status startDetached(const std::vector<std::string>& argv) {
  auto pid = spawnArgv(argv);
  if (!pid) return fail(pid.error());
  reapInBackground(argv[0], *pid);
  return ok();
}

Status startChecked(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
  auto pid = spawnArgv(argv);
  if (!pid) return fail(pid.error());
  auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The check comes before the deadline test, so even a
    // grace of 0 looks once. A match also reaps the child, so these returns need no background
    // reaper.
    pid_t got = waitpid(*pid, &status, WNOHANG);
    if (got == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
      // A child that exits with 3 gives "xdg-open: exit status 3" when argv[0] is "xdg-open".
      if (WIFEXITED(status)) return fail(argv[0] + ": exit status " + std::to_string(WEXITSTATUS(status)));
      return fail(argv[0] + ": ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (got < 0 && errno != EINTR) return fail(wrap(argv[0], sysError("wait", errno)));
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reapInBackground(argv[0], *pid);
  return ok();
}

Status revealInFileManager(const std::string& path) {
  auto folder = revealTarget(path);
  if (!folder) return fail(folder.error());
  return startChecked({"xdg-open", *folder}, kRevealGrace);
}

}  // namespace tovrax::platform
