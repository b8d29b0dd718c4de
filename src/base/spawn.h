// The one launcher for background workers. A worker that throws is caught and logged at ERROR as
// "worker panicked" with the attributes "name", "panic" (the exception's text) and "stack" (where it
// was thrown); the process goes on.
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

// Inside a catch block: the stack of the place the exception was thrown (recorded by the runtime
// hook in this library), or the catcher's stack when none was recorded. Call it before anything in
// the handler throws again.
std::string panicStack();
// Inside a catch block: the exception's text (what(), a thrown string, or its type's name).
std::string panicText();

}  // namespace tovrax
