// Fan-out of streamed events to subscriber queues that keep the newest events, shared by the
// streaming clients. The owner keeps its own lock and list (one lock may guard more than the list),
// the helpers do the rest: subscribing with removal and close once the context ends, and delivery
// that never waits on a reader.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"

namespace tovrax::dtx {

template <class T>
using SubscriberList = std::vector<std::shared_ptr<Chan<T>>>;

// Puts without waiting; a full queue loses its oldest event first. Only the publisher puts into
// the queue, so the second put finds room unless the queue was closed.
template <class T>
void offerNewest(Chan<T>& q, const T& v) {
  if (q.trySend(v)) return;
  (void)q.tryRecv();
  (void)q.trySend(v);
}

// The caller holds the lock that guards subs, so that no queue is closed while an event goes in.
template <class T>
void publishNewest(const SubscriberList<T>& subs, const T& v) {
  for (const auto& q : subs) offerNewest(*q, v);
}

// Takes the first entry equal to q off the list, keeping the others in order, and closes q. The
// caller holds the lock that guards subs: no queue is closed while an event is put in.
template <class T>
void removeAndCloseLocked(SubscriberList<T>& subs, const std::shared_ptr<Chan<T>>& q) {
  if (auto it = std::find(subs.begin(), subs.end(), q); it != subs.end()) subs.erase(it);
  q->close();
}

template <class T>
struct Subscription {
  std::shared_ptr<Chan<T>> queue;
  // Keep it as long as the owner lives: dropping it waits for a removal that is running.
  CancelHook hook;
};

// A new queue of the given capacity, appended to owner's list under owner's lock. Once ctx ends the
// first equal entry is removed and the queue closed, both under the lock; when the owner is gone by
// then, the queue is only closed. A context already ended gives a closed queue at once.
template <class Owner, class T>
Subscription<T> subscribe(const Context& ctx, size_t capacity, const std::shared_ptr<Owner>& owner,
                          std::mutex Owner::*lock, SubscriberList<T> Owner::*list) {
  auto q = std::make_shared<Chan<T>>(capacity);
  {
    std::lock_guard l((*owner).*lock);
    ((*owner).*list).push_back(q);
  }
  std::weak_ptr<Owner> weak = owner;
  CancelHook hook = ctx.onCancel([weak, lock, list, q] {
    auto o = weak.lock();
    if (!o) {
      q->close();
      return;
    }
    std::lock_guard l((*o).*lock);
    removeAndCloseLocked((*o).*list, q);
  });
  return {std::move(q), std::move(hook)};
}

// The same, keeping the hook in the client's hooks (guarded by hooksMu) and handing out the queue.
template <class Owner, class T>
std::shared_ptr<Chan<T>> subscribe(const Context& ctx, size_t capacity, const std::shared_ptr<Owner>& owner,
                                   std::mutex Owner::*lock, SubscriberList<T> Owner::*list, std::mutex& hooksMu,
                                   std::vector<CancelHook>& hooks) {
  Subscription<T> s = subscribe(ctx, capacity, owner, lock, list);
  std::lock_guard l(hooksMu);
  hooks.push_back(std::move(s.hook));
  return std::move(s.queue);
}

}  // namespace tovrax::dtx
