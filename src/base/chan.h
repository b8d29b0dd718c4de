// Chan<T>: a bounded, closeable queue between threads, in the manner of a Go channel.
// Receivers drain what was sent before close(), then see errChanClosed.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace tovrax {

inline const Sentinel errChanClosed{"channel closed"};

template <class T>
class Chan {
 public:
  // Capacity below 1 is taken as 1 (there is no unbuffered rendezvous form).
  explicit Chan(size_t capacity = 1) : cap_(capacity < 1 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room. Fails with errChanClosed once closed, or with the context's error.
  Status send(T v, const Context& ctx = Context::background()) {
    CancelHook h = ctx.onCancel([this] { wake(); });
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
    if (closed_) return fail(errChanClosed);
    if (q_.size() >= cap_) return ctx.err();
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return ok();
  }

  // Sends when there is room now; false when full or closed.
  bool trySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a value. Values sent before close() are still delivered; after them errChanClosed.
  Result<T> recv(const Context& ctx = Context::background()) {
    CancelHook h = ctx.onCancel([this] { wake(); });
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.done(); });
    if (!q_.empty()) return take();
    if (closed_) return fail(errChanClosed);
    return fail(ctx.err().error());
  }

  std::optional<T> tryRecv() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    return take();
  }

  // Further sends fail; blocked senders and receivers wake. Idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  T take() {
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  void wake() {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tovrax
