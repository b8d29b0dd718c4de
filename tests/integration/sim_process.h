// The device simulator (or another executable) run as a real process for tests; killed at the end.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.h"

extern char** environ;

namespace tovrax {

class SimProcess {
 public:
#ifdef TOVRAX_DEVICESIM_PATH
  explicit SimProcess(std::vector<std::string> args) : SimProcess(TOVRAX_DEVICESIM_PATH, std::move(args)) {}
#endif
  SimProcess(std::string executable, std::vector<std::string> args) {
    int out[2], in[2];
    if (::pipe(out) != 0) return;
    if (::pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    args.insert(args.begin(), std::move(executable));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    out_ = std::make_unique<FdStream>(out[0], "devicesim stdout");
    in_ = std::make_unique<FdStream>(in[1], "devicesim stdin");
  }
  // Sends one command line and returns the simulator's answer line.
  std::string command(const std::string& cmd) {
    if (!in_ || !in_->write(asBytes(cmd + "\n"))) return "";
    return line();
  }
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends a signal to the simulator (SIGKILL to make it vanish, SIGUSR1 to detach its devices).
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits for the process to end; its wait status.
  int wait() {
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }
  std::string line() {
    std::string s;
    (void)out_->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    uint8_t c;
    while (true) {
      auto n = out_->read(std::span<uint8_t>(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      s += static_cast<char>(c);
    }
    return s;
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<FdStream> out_;
  std::unique_ptr<FdStream> in_;
};

}  // namespace tovrax
