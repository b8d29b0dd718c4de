// Injectable time: the system clock for the program, a FakeClock for tests, so that timeouts
// in tests take milliseconds. Time points are monotonic (steady clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace tovrax {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Context;
class TimerQueue;

// A pending one-shot callback. Destroying or cancelling it before it fires stops it; if it is
// running on another thread at that moment, cancel() waits until it has returned.
class Timer {
 public:
  Timer() = default;
  Timer(std::shared_ptr<TimerQueue> q, uint64_t id) : q_(std::move(q)), id_(id) {}
  Timer(Timer&& o) noexcept : q_(std::move(o.q_)), id_(o.id_) { o.id_ = 0; }
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }
  void cancel();
  // Lets the callback fire even after this handle is gone.
  void release() { q_.reset(); id_ = 0; }

 private:
  std::shared_ptr<TimerQueue> q_;
  uint64_t id_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Runs fn once at `when` (at once, on the clock's timer thread, if that is past).
  [[nodiscard]] virtual Timer at(TimePoint when, std::function<void()> fn) = 0;
  // Waits for d, cut short when ctx is done: then returns ctx's error.
  Status sleep(const Context& ctx, Duration d);
  Status sleepUntil(const Context& ctx, TimePoint when);
};

// The process's real clock; its timers run on one shared timer thread.
Clock& systemClock();

// A clock that only moves when told to. advance() fires, in the calling thread and in time order,
// every timer that becomes due (now() steps to each timer's time as it fires), so sleepers and
// deadlines waiting on this clock wake.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  TimePoint now() const override;
  [[nodiscard]] Timer at(TimePoint when, std::function<void()> fn) override;
  void advance(Duration d);
  // Number of pending timers (sleepers and deadlines included).
  size_t pending() const;
  // Waits (in real time, up to `limit`) until at least n timers are pending; lets a test advance
  // only after a worker has started to sleep.
  bool waitForPending(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovrax
