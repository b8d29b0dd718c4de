/*
 * Implements cancellation as a tree of shared states. A child registers a hook on its parent, so a
 * cancel runs down the tree on the cancelling thread, and a deadline earlier than the parent's
 * adds a timer that takes the same path. The first cancel fixes the reason for good; later ones
 * return at once. The mutex orders registration, removal and cancel, but hooks run outside it.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tovrax {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::atomic<const Sentinel*> reason{nullptr};
  std::optional<TimePoint> deadline;
  bool cancellable = true;

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t nextId = 0;
  bool runningHooks = false;
  std::thread::id runner;

  // Held so the child stops being notified when it goes away.
  CancelHook parentHook;
  Timer timer;

  void cancel(const Sentinel& why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (!cancellable || reason.load()) return;
      // Set under the mutex, so a waiter cannot miss the wakeup, and add() either gets its hook
      // into the swapped map or sees the reason.
      reason.store(&why);
      run.swap(hooks);
      runningHooks = true;
      runner = std::this_thread::get_id();
      cv.notify_all();
    }
    // Runs in registration order without the mutex, so a hook may use this context again. Waiters
    // may already have returned by now.
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard lock(mu);
      runningHooks = false;
      cv.notify_all();
    }
    // Drop our registrations (outside the lock: dropping may wait for a running callback of
    // another thread). Cancelling the timer from inside its own callback does not wait.
    CancelHook ph;
    Timer t;
    {
      std::lock_guard lock(mu);
      ph = std::move(parentHook);
      t = std::move(timer);
    }
  }

  uint64_t add(std::function<void()>& fn) {
    std::lock_guard lock(mu);
    // Zero means already cancelled; fn is not moved from, so onCancel() can still call it. Real
    // ids start at 1.
    if (reason.load()) return 0;
    uint64_t id = ++nextId;
    hooks.emplace(id, std::move(fn));
    return id;
  }

  void remove(uint64_t id) {
    std::unique_lock lock(mu);
    if (hooks.erase(id)) return;
    // The hook was taken by a cancel that may still be running it.
    cv.wait(lock, [&] { return !runningHooks || runner == std::this_thread::get_id(); });
  }
};

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelHook::reset() {
  if (s_ && id_) s_->remove(id_);
  s_.reset();
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<ContextState> bg = [] {
    auto s = std::make_shared<ContextState>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

Context Context::child(std::optional<TimePoint> when, Clock* clock) const {
  auto c = std::make_shared<ContextState>();
  c->deadline = s_->deadline;
  bool ownDeadline = false;
  // With a parent deadline in 5 s, asking for 8 s keeps 5 s and needs no timer, since the parent's
  // cancel arrives first; asking for 3 s gets its own.
  if (when && (!c->deadline || *when < *c->deadline)) {
    c->deadline = when;
    ownDeadline = true;
  }
  // Weak, so that neither the parent's hook nor the timer keeps an abandoned child alive.
  std::weak_ptr<ContextState> weak = c;
  if (s_->cancellable) {
    CancelHook h = onCancel([weak, parent = s_.get()] {
      if (auto cs = weak.lock()) cs->cancel(*parent->reason.load());
    });
    std::lock_guard lock(c->mu);
    // The parent may have cancelled the child already. Then h is dropped after the lock, declared
    // later, is released; its removal may wait for a hook that needs this mutex.
    if (!c->reason.load()) c->parentHook = std::move(h);
  }
  if (c->reason.load()) return Context(c);
  if (ownDeadline) {
    if (*c->deadline <= clock->now()) {
      c->cancel(errDeadlineExceeded);
    } else {
      Timer t = clock->at(*c->deadline, [weak] {
        if (auto cs = weak.lock()) cs->cancel(errDeadlineExceeded);
      });
      std::lock_guard lock(c->mu);
      if (!c->reason.load()) c->timer = std::move(t);
    }
  }
  return Context(c);
}

Context Context::withCancel() const { return child(std::nullopt, nullptr); }
Context Context::withTimeout(Duration d, Clock& clock) const { return child(clock.now() + d, &clock); }
Context Context::withDeadline(TimePoint when, Clock& clock) const { return child(when, &clock); }

void Context::cancel() const { s_->cancel(errCanceled); }
bool Context::done() const { return s_->reason.load() != nullptr; }

Status Context::err() const {
  const Sentinel* r = s_->reason.load();
  if (!r) return ok();
  return fail(*r);
}

std::optional<TimePoint> Context::deadline() const { return s_->deadline; }

bool Context::waitFor(Duration d) const {
  if (done()) return true;
  if (!s_->cancellable) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->reason.load() != nullptr; });
}

void Context::wait() const {
  if (!s_->cancellable) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->reason.load() != nullptr; });
}

CancelHook Context::onCancel(std::function<void()> fn) const {
  if (!s_->cancellable) return {};
  uint64_t id = s_->add(fn);
  if (!id) {
    fn();
    return {};
  }
  return CancelHook(s_, id);
}

}  // namespace tovrax
