// Context: cancellation and deadlines passed down through calls, in the manner of Go's context.
// A child is cancelled with its parent; on-cancel hooks let a cancel close the socket a reader is
// blocked on. Copies of a Context share one state.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace tovrax {

struct ContextState;

// Registration of an on-cancel hook. Destroying it unregisters the hook; if the hook is running on
// another thread at that moment, the destructor waits until it has returned, so a hook may safely
// use objects that outlive its handle.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(std::shared_ptr<ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  CancelHook(CancelHook&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { reset(); }
  void reset();

 private:
  std::shared_ptr<ContextState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // Never cancelled, no deadline.
  static Context background();
  Context() : Context(background()) {}

  Context withCancel() const;
  // Deadlines are measured on `clock`; a FakeClock makes them fire on advance().
  Context withTimeout(Duration d, Clock& clock = systemClock()) const;
  Context withDeadline(TimePoint when, Clock& clock = systemClock()) const;

  // Cancels this context and its children (errCanceled). A second call does nothing.
  void cancel() const;
  bool done() const;
  // ok() while running; errCanceled or errDeadlineExceeded once done.
  Status err() const;
  std::optional<TimePoint> deadline() const;
  // Blocks up to d (real time); true when the context is done.
  bool waitFor(Duration d) const;
  // Blocks until done.
  void wait() const;

  // Runs fn once when the context is cancelled (on the cancelling thread), or at once in this
  // thread when it already is. Keep the returned handle as long as fn may run.
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  Context child(std::optional<TimePoint> when, Clock* clock) const;
  std::shared_ptr<ContextState> s_;
};

// Cancels a context when the scope ends, so a call's own timeout context releases its timer and
// children as soon as the call returns.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context c) : c_(std::move(c)) {}
  ~CancelOnExit() { c_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context c_;
};

}  // namespace tovrax
