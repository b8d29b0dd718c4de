// Keeps the threads and streams of a simulated peer, so that stopping the peer closes every
// connection it still serves and waits for its threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "base/stream.h"

namespace tovrax::fakes {

class ConnTracker {
 public:
  ConnTracker() = default;
  ~ConnTracker() { closeAll(); }
  ConnTracker(const ConnTracker&) = delete;
  ConnTracker& operator=(const ConnTracker&) = delete;

  // Returns a stream that behaves like s but is closed by closeAll().
  StreamPtr track(StreamPtr s);
  // Runs fn on a joinable worker (finished workers are reaped as new ones start).
  void run(std::string name, std::function<void()> fn);
  // Closes every tracked stream that is still open and joins every worker. Idempotent.
  void closeAll();
  bool closing() const { return closing_.load(); }

 private:
  struct Job {
    Worker worker;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<std::weak_ptr<Stream>> streams_;
  std::vector<Job> jobs_;
  std::atomic<bool> closing_{false};
};

}  // namespace tovrax::fakes
