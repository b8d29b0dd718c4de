// The one launcher for background workers. A worker that throws is caught: its name, the message
// and a stack are logged at ERROR and the process goes on.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace tovrax {

// Starts a detached worker thread.
void spawn(std::string name, std::function<void()> fn);

// A joinable worker; the destructor joins.
class Worker {
 public:
  Worker() = default;
  Worker(Worker&&) = default;
  Worker& operator=(Worker&& o) {
    join();
    t_ = std::move(o.t_);
    return *this;
  }
  ~Worker() { join(); }
  void join() {
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
  }
  bool joinable() const { return t_.joinable(); }

 private:
  friend Worker spawnJoinable(std::string name, std::function<void()> fn);
  std::thread t_;
};

Worker spawnJoinable(std::string name, std::function<void()> fn);

// Runs fn in the calling thread with the same catching and logging; true when it returned normally.
bool runGuarded(const std::string& name, const std::function<void()>& fn);

// The current call stack, one frame a line (best effort).
std::string currentStack(int skip = 0);

}  // namespace tovrax
