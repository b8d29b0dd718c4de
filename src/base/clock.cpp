#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/context.h"

namespace tovrax {

// Pending callbacks ordered by time. Both clocks use it: the system clock's thread runs what is due
// by the steady clock, a FakeClock runs what is due by its own time inside advance().
class TimerQueue {
 public:
  uint64_t add(TimePoint when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++nextId_;
    auto it = order_.emplace(std::make_pair(when, id), std::move(fn));
    byId_[id] = it.first;
    changed_.notify_all();
    return id;
  }

  void cancel(uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = byId_.find(id);
    if (it != byId_.end()) {
      order_.erase(it->second);
      byId_.erase(it);
      changed_.notify_all();
      return;
    }
    // Already fired or firing: wait for a running callback unless we are inside it.
    while (running_ == id && runner_ != std::this_thread::get_id()) finished_.wait(lock);
  }

  // Runs the earliest callback due at or before `now`; false when none is due.
  bool runOne(TimePoint now, TimePoint* firedAt = nullptr) {
    std::unique_lock lock(mu_);
    if (order_.empty() || order_.begin()->first.first > now) return false;
    auto node = order_.extract(order_.begin());
    uint64_t id = node.key().second;
    byId_.erase(id);
    if (firedAt) *firedAt = node.key().first;
    running_ = id;
    runner_ = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    running_ = 0;
    finished_.notify_all();
    changed_.notify_all();
    return true;
  }

  std::optional<TimePoint> next() const {
    std::lock_guard lock(mu_);
    if (order_.empty()) return std::nullopt;
    return order_.begin()->first.first;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

  // Waits until something changes or `until` passes (real steady time).
  template <class Pred>
  bool waitChange(std::optional<TimePoint> until, Pred pred) {
    std::unique_lock lock(mu_);
    if (until) return changed_.wait_until(lock, *until, [&] { return pred(); });
    changed_.wait(lock, [&] { return pred(); });
    return true;
  }

  std::mutex& mutex() const { return mu_; }
  std::condition_variable& changed() const { return changed_; }
  // Caller holds mutex().
  std::optional<TimePoint> nextLocked() const {
    if (order_.empty()) return std::nullopt;
    return order_.begin()->first.first;
  }
  size_t sizeLocked() const { return order_.size(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::condition_variable finished_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> order_;
  std::unordered_map<uint64_t, decltype(order_)::iterator> byId_;
  uint64_t nextId_ = 0;
  uint64_t running_ = 0;
  std::thread::id runner_;
};

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    cancel();
    q_ = std::move(o.q_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Timer::cancel() {
  if (q_ && id_) q_->cancel(id_);
  q_.reset();
  id_ = 0;
}

Status Clock::sleep(const Context& ctx, Duration d) { return sleepUntil(ctx, now() + d); }

Status Clock::sleepUntil(const Context& ctx, TimePoint when) {
  TRY(ctx.err());
  if (when <= now()) return ok();
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    bool canceled = false;
  };
  auto w = std::make_shared<Wake>();
  Timer t = at(when, [w] {
    std::lock_guard lock(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  CancelHook h = ctx.onCancel([w] {
    std::lock_guard lock(w->mu);
    w->canceled = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->fired || w->canceled; });
  if (w->fired) return ok();
  return ctx.err();
}

namespace {

class SystemClock : public Clock {
 public:
  SystemClock() : q_(std::make_shared<TimerQueue>()) {
    std::thread([q = q_] { loop(*q); }).detach();
  }
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Timer at(TimePoint when, std::function<void()> fn) override { return Timer(q_, q_->add(when, std::move(fn))); }

 private:
  static void loop(TimerQueue& q) {
    for (;;) {
      while (q.runOne(std::chrono::steady_clock::now())) {
      }
      std::unique_lock lock(q.mutex());
      auto next = q.nextLocked();
      if (next && *next <= std::chrono::steady_clock::now()) continue;
      size_t n = q.sizeLocked();
      auto changed = [&] { return q.sizeLocked() != n || q.nextLocked() != next; };
      if (next)
        q.changed().wait_until(lock, *next, changed);
      else
        q.changed().wait(lock, changed);
    }
  }
  std::shared_ptr<TimerQueue> q_;
};

}  // namespace

Clock& systemClock() {
  // Never destroyed: the timer thread may run until the process ends.
  static SystemClock* c = new SystemClock();
  return *c;
}

struct FakeClock::Impl {
  std::shared_ptr<TimerQueue> q = std::make_shared<TimerQueue>();
  mutable std::mutex mu;
  TimePoint now{std::chrono::hours(1)};
  std::mutex advancing;
};

FakeClock::FakeClock() : impl_(std::make_shared<Impl>()) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->now;
}

Timer FakeClock::at(TimePoint when, std::function<void()> fn) {
  return Timer(impl_->q, impl_->q->add(when, std::move(fn)));
}

void FakeClock::advance(Duration d) {
  std::lock_guard adv(impl_->advancing);
  TimePoint target = now() + d;
  TimePoint fired;
  for (;;) {
    auto next = impl_->q->next();
    if (!next || *next > target) break;
    {
      std::lock_guard lock(impl_->mu);
      if (*next > impl_->now) impl_->now = *next;
    }
    impl_->q->runOne(*next, &fired);
  }
  std::lock_guard lock(impl_->mu);
  impl_->now = target;
}

size_t FakeClock::pending() const { return impl_->q->size(); }

bool FakeClock::waitForPending(size_t n, std::chrono::milliseconds limit) const {
  return impl_->q->waitChange(std::chrono::steady_clock::now() + limit,
                              [&] { return impl_->q->sizeLocked() >= n; });
}

}  // namespace tovrax
