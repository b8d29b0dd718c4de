// The peak resident memory of work run in a child process, for tests that bound what a hostile
// input may cost: memory is the measure, never time. A child that passes the cap is stopped there,
// so work that would grow without end fails the test instead of hanging it.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace tovrax::fakes {

struct PeakMemory {
  long kib = 0;         // the child's peak resident set
  bool stopped = false; // it passed the cap and was killed
  bool ok = false;      // it ran `work` to the end
};

// The high-water mark of a process's resident set from /proc, in KiB; 0 when it cannot be read.
inline long residentPeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs `work` in a forked child (which starts from this process's memory, so two runs compare).
inline PeakMemory peakMemoryOfChild(const std::function<void()>& work, long capKiB) {
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    std::_Exit(0);
  }
  PeakMemory out;
  if (pid < 0) return out;
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, WNOHANG, &ru) == 0) {
    if (long now = residentPeakKiB(pid); now > capKiB) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &ru);
      out.stopped = true;
      out.kib = now;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.kib = ru.ru_maxrss;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace tovrax::fakes
