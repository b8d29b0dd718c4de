#include "workbench/console_lines.h"

#include <re2/re2.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/spawn.h"

namespace tovrax::workbench {

bool lineMatchesFilters(std::string_view line, std::string_view key, std::string_view pid) {
  if (!key.empty() && line.find(key) == std::string_view::npos) return false;
  if (!pid.empty() && line.find("[" + std::string(pid) + "]") == std::string_view::npos) return false;
  return true;
}

std::string firstLineOf(std::string_view text) {
  return std::string(text.substr(0, text.find('\n'))) + "\n";
}

namespace {

struct LineItem {
  std::string line;
  std::optional<Error> error;
};

struct BatchState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<LineItem> queue;
  bool stop = false;
  bool tick = false;
  uint64_t tickGen = 0;
};

}  // namespace

Status batchLines(const LineBatcher& b) {
  auto st = std::make_shared<BatchState>();
  Worker producer = spawnJoinable("console lines", [st, next = b.next] {
    for (;;) {
      LineItem item;
      try {
        auto r = next();
        if (r) item.line = std::move(*r);
        else item.error = r.error();
      } catch (...) {
        log::error("console line reader failed", {{"panic", panicText()}});
        item.error = Error("console line reader failed: " + panicText());
      }
      bool last = item.error.has_value();
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->stop || st->queue.size() < kLineQueue; });
      if (st->stop) return;
      st->queue.push_back(std::move(item));
      st->cv.notify_all();
      if (last) return;
    }
  });

  Timer timer;
  // The timer callback only marks a tick of its own generation; re-arming or stopping bumps the
  // generation, so a callback already under way cannot flush a newer batch early. Timers are
  // replaced with the lock released, since cancelling waits for a running callback.
  auto arm = [&] {
    uint64_t gen;
    {
      std::lock_guard lock(st->mu);
      gen = ++st->tickGen;
      st->tick = false;
    }
    timer = b.clock->at(b.clock->now() + b.interval, [st, gen] {
      std::lock_guard lock(st->mu);
      if (st->tickGen != gen) return;
      st->tick = true;
      st->cv.notify_all();
    });
  };
  auto disarm = [&] {
    {
      std::lock_guard lock(st->mu);
      ++st->tickGen;
      st->tick = false;
    }
    timer.cancel();
  };
  auto finish = [&](Status result) {
    disarm();
    {
      std::lock_guard lock(st->mu);
      st->stop = true;
      st->cv.notify_all();
    }
    if (b.interrupt) b.interrupt();
    producer.join();
    return result;
  };

  std::vector<std::string> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    b.emit(pending);
    pending.clear();
  };
  for (;;) {
    LineItem item;
    {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->tick || !st->queue.empty(); });
      if (st->tick) {
        st->tick = false;
        lock.unlock();
        flush();
        continue;
      }
      item = std::move(st->queue.front());
      st->queue.pop_front();
      st->cv.notify_all();
    }
    if (item.error) {
      flush();
      return finish(ok());
    }
    std::string line = firstLineOf(item.line);
    if (b.keep && !b.keep(line)) continue;
    if (auto w = b.write(line); !w) return finish(w);
    pending.push_back(std::move(line));
    if (pending.size() >= kBatchLines) {
      disarm();
      flush();
    } else if (pending.size() == 1) {
      arm();
    }
  }
}

std::optional<std::pair<std::string, std::string>> parentPairOf(std::string_view line) {
  static const RE2 re(R"(\bpid[=:]\s*(\d+)[,;]?\s+ppid[=:]\s*(\d+))");
  std::string pid, ppid;
  if (!RE2::PartialMatch(line, re, &pid, &ppid)) return std::nullopt;
  if (pid.empty() || ppid.empty() || pid == "0" || ppid == "0") return std::nullopt;
  return std::pair{pid, ppid};
}

}  // namespace tovrax::workbench
