/*
 * Copies a byte stream from a read callback to a write callback, either in turn on the calling
 * thread or with a worker that reads while the caller writes. In the overlapped form a fixed set
 * of buffers circulates by slot number: the worker takes one from freeSlots, fills it and queues
 * it in filled, and the caller writes it and hands it back. One mutex guards both queues and the
 * flags, while the callbacks run outside it.
 */
#include "services/afc_copy.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/spawn.h"
#include "services/afc_protocol.h"

namespace tovrax::afc {

namespace {

Status copySerial(const CopyReadFn& read, const CopyWriteFn& write) {
  std::vector<uint8_t> buf(kChunkSize);
  for (;;) {
    size_t n = TRY(read(buf));
    if (n == 0) return ok();
    TRY(write(ByteView(buf.data(), n)));
  }
}

}  // namespace

Status copyStream(const CopyReadFn& read, const CopyWriteFn& write, bool overlap) {
  if (!overlap) return copySerial(read, write);

  constexpr size_t kSlots = 4;
  std::vector<std::vector<uint8_t>> bufs(kSlots, std::vector<uint8_t>(kChunkSize));
  std::mutex mu;
  std::condition_variable cv;
  std::deque<size_t> freeSlots, filled;
  std::vector<size_t> lengths(kSlots);
  bool readerDone = false, stop = false;
  std::optional<Error> readErr;
  for (size_t i = 0; i < kSlots; i++) freeSlots.push_back(i);

  Worker reader = spawnJoinable("afc copy reader", [&] {
    for (;;) {
      size_t slot;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !freeSlots.empty(); });
        if (stop) break;
        slot = freeSlots.front();
        freeSlots.pop_front();
      }
      auto n = read(bufs[slot]);
      std::lock_guard lock(mu);
      if (!n) readErr = n.error();
      if (!n || *n == 0) break;
      lengths[slot] = *n;
      filled.push_back(slot);
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    readerDone = true;
    cv.notify_all();
  });

  Status result = ok();
  for (;;) {
    size_t slot;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !filled.empty() || readerDone; });
      // Queued chunks are written before readErr is looked at, so data read ahead of a failure
      // still reaches the destination.
      if (filled.empty()) {
        if (readErr) result = fail(*readErr);
        break;
      }
      slot = filled.front();
      filled.pop_front();
    }
    Status w = write(ByteView(bufs[slot].data(), lengths[slot]));
    std::lock_guard lock(mu);
    if (!w) {
      result = w;
      stop = true;
      cv.notify_all();
      break;
    }
    freeSlots.push_back(slot);
    cv.notify_all();
  }
  // The worker uses this function's locals by reference, so it must have ended before they are
  // destroyed.
  reader.join();
  return result;
}

}  // namespace tovrax::afc
