// WaitGroup and Once.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"

namespace tovrax {

// Counts outstanding work; wait() returns when the count is back to zero.
class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // Waits until zero or ctx is done; returns the context's error in the second case.
  Status wait(const Context& ctx) {
    CancelHook h = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0 || ctx.done(); });
    if (count_ == 0) return ok();
    return ctx.err();
  }
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs a function once across threads; later callers wait until the first call has finished.
// A call that throws counts as not done, so the next caller tries again.
class Once {
 public:
  template <class Fn>
  void call(Fn&& fn) {
    std::unique_lock lock(mu_);
    if (done_) return;
    fn();
    done_ = true;
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
};

}  // namespace tovrax
