/*
 * Lets a simulated peer shut down from outside: track() keeps a weak reference to each stream,
 * run() keeps each worker, and closeAll() closes the streams so that blocked workers wake and can
 * be joined.
 */
#include "fakes/device/tracker.h"

namespace tovrax::fakes {
namespace {

class SharedStream final : public Stream {
 public:
  explicit SharedStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  // Closes explicitly, since closeAll() may briefly hold another reference that would keep the
  // connection open.
  ~SharedStream() override { (void)s_->close(); }
  Result<size_t> read(std::span<uint8_t> buf) override { return s_->read(buf); }
  Status write(ByteView data) override { return s_->write(data); }
  Status close() override { return s_->close(); }
  Status setReadDeadline(TimePoint t) override { return s_->setReadDeadline(t); }
  Status setWriteDeadline(TimePoint t) override { return s_->setWriteDeadline(t); }

 private:
  std::shared_ptr<Stream> s_;
};

}  // namespace

StreamPtr ConnTracker::track(StreamPtr s) {
  std::shared_ptr<Stream> shared(std::move(s));
  {
    std::lock_guard l(mu_);
    std::erase_if(streams_, [](const std::weak_ptr<Stream>& w) { return w.expired(); });
    streams_.push_back(shared);
  }
  // Checked after the insertion: either closeAll() finds the stream in the list, or closing_ is
  // already set and it is closed here.
  if (closing_) (void)shared->close();
  return std::make_unique<SharedStream>(shared);
}

void ConnTracker::run(std::string name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock so that it is destroyed after mu_ is released.
  std::vector<Job> finished;
  std::lock_guard l(mu_);
  if (closing_) return;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  jobs_.push_back(Job{spawnJoinable(std::move(name), [fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  // `finished` joins here, outside nothing that its threads could wait for.
}

void ConnTracker::closeAll() {
  closing_ = true;
  // Repeats because a worker may track another stream while the previous batch is being joined.
  for (;;) {
    std::vector<std::shared_ptr<Stream>> open;
    std::vector<Job> jobs;
    {
      std::lock_guard l(mu_);
      for (auto& w : streams_)
        if (auto s = w.lock()) open.push_back(std::move(s));
      streams_.clear();
      jobs = std::move(jobs_);
      jobs_.clear();
    }
    if (open.empty() && jobs.empty()) return;
    for (auto& s : open) (void)s->close();
    for (auto& j : jobs) j.worker.join();
  }
}

}  // namespace tovrax::fakes
