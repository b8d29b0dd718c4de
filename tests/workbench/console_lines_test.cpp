// The console's filters, its batching of device lines and the process/parent pairs of log lines.
#include "workbench/console_lines.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace tovrax::workbench {
namespace {

using namespace std::chrono_literals;

// Each rejected line breaks one condition: a longer pid that merely starts with 42, a missing key,
// or a key in the wrong case. Empty filters let everything through.
TEST(ConsoleFilters, KeyAndPidMustBothHold) {
  struct Case {
    const char* line;
    bool kept;
  } cases[] = {
      {"x abc y[42] z", true},
      {"x abc y[420] z", false},  // [420] is not [42]
      {"x [42] z", false},        // no abc
      {"x ABC [42]", false},      // the key is case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(lineMatchesFilters(c.line, "abc", "42"), c.kept) << c.line;
  EXPECT_TRUE(lineMatchesFilters("anything", "", ""));
}

// Lines handed out one by one; once they run out, next() blocks until close().
class ScriptedLines {
 public:
  explicit ScriptedLines(std::vector<std::string> lines) : lines_(lines.begin(), lines.end()) {}
  // The queue is checked again after the wait, so lines still queued when close() comes are handed
  // out before the failure is returned.
  Result<std::string> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return fail("stream closed");
    std::string l = lines_.front();
    lines_.pop_front();
    return l;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Filled from the thread that runs batchLines and read by the test, hence the mutex. The wait
// gives up after 5 s of real time, so a missing batch fails the test instead of hanging it.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> written;
  size_t batchCount() {
    std::lock_guard lock(mu);
    return batches.size();
  }
  bool waitBatches(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return batches.size() >= n; });
  }
};

// The callbacks refer to src, out and clock without owning them, so all three must outlive the
// run. Interrupting closes the source, which wakes a next() that is blocked for want of lines.
LineBatcher batcher(ScriptedLines& src, Collected& out, Clock& clock) {
  LineBatcher b;
  b.next = [&src] { return src.next(); };
  b.write = [&out](const std::string& l) -> Status {
    std::lock_guard lock(out.mu);
    out.written.push_back(l);
    return ok();
  };
  b.emit = [&out](const std::vector<std::string>& batch) {
    std::lock_guard lock(out.mu);
    out.batches.push_back(batch);
    out.cv.notify_all();
  };
  b.interrupt = [&src] { src.close(); };
  b.clock = &clock;
  return b;
}

TEST(ConsoleBatches, ElevenLinesGiveTenAtOnceAndOneWhenTheIntervalIsUp) {
  std::vector<std::string> lines;
  for (int i = 0; i < 11; ++i) lines.push_back("line " + std::to_string(i));
  ScriptedLines src(lines);
  Collected out;
  FakeClock clock;
  // Written by the run thread and read only after join(), so it needs no lock.
  Status result = ok();
  std::thread run([&] { result = batchLines(batcher(src, out, clock)); });
  ASSERT_TRUE(out.waitBatches(1));
  EXPECT_EQ(out.batches[0].size(), 10u);
  EXPECT_EQ(out.batches[0][0], "line 0\n");
  // Advancing before the timer is armed would leave its deadline 300 ms after the new time, and
  // the second batch would not come when expected.
  ASSERT_TRUE(clock.waitForPending(1));  // the eleventh line armed the timer
  clock.advance(299ms);
  EXPECT_EQ(out.batchCount(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(out.waitBatches(2));
  EXPECT_EQ(out.batches[1], std::vector<std::string>{"line 10\n"});
  src.close();
  run.join();
  EXPECT_TRUE(result);
}

TEST(ConsoleBatches, LinesAreCutAtTheirFirstNewlineAndFilteredBeforeWriting) {
  ScriptedLines src({"first\nsecond half", "drop me", "keep"});
  Collected out;
  FakeClock clock;
  auto b = batcher(src, out, clock);
  b.keep = [](const std::string& l) { return l.find("drop") == std::string::npos; };
  // batchLines blocks this thread once the three lines are used up, so another thread has to close
  // the source. The fake clock stands still, which leaves the end of the stream as the only cause
  // of a flush.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    src.close();
  });
  ASSERT_TRUE(batchLines(b));  // the stream's end is no error
  closer.join();
  EXPECT_EQ(out.written, (std::vector<std::string>{"first\n", "keep\n"}));
  ASSERT_EQ(out.batches.size(), 1u);  // the end flushes what is pending
  EXPECT_EQ(out.batches[0], out.written);
}

// Line "a" is written and pending when the write of "b" fails. The error comes back to the caller
// and "a" is never emitted. No other thread closes the source here, so the call returns only if
// the failed write ends the run.
TEST(ConsoleBatches, AFailedWriteEndsTheRunAndDropsThePendingBatch) {
  ScriptedLines src({"a", "b", "c"});
  Collected out;
  FakeClock clock;
  auto b = batcher(src, out, clock);
  int writes = 0;
  b.write = [&](const std::string&) -> Status {
    if (++writes == 2) return fail("disk full");
    return ok();
  };
  auto r = batchLines(b);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("disk full"), std::string::npos);
  EXPECT_EQ(out.batchCount(), 0u);
}

// A pair needs a nonzero pid followed by a nonzero ppid. In the last case "ppid=1" itself contains
// "pid=1", yet what follows is a pid and not a ppid, so nothing may be found.
TEST(ConsolePairs, PidAndParentFromALine) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> pair;
  } cases[] = {
      {"runningboardd[34] <Notice>: started pid=512, ppid=380", std::pair{std::string("512"), std::string("380")}},
      {"x pid=513, ppid=0", std::nullopt},
      {"x pid=0, ppid=7", std::nullopt},
      {"x pid=513", std::nullopt},
      {"x ppid=1, pid=2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parentPairOf(c.line), c.pair) << c.line;
}

// The eleven-character near miss is repeated about 95,000 times, and the only real pair stands at
// the very end, so the whole line has to be searched. A matcher that recurses per character, as
// std::regex may, could exhaust the stack on such input.
TEST(ConsolePairs, ALineOfOneMebibyteIsSearchedWithoutRecursion) {
  std::string line;
  while (line.size() < (1u << 20)) line += "pid=1 ppad ";  // near misses all the way
  line += "pid=9, ppid=8";
  EXPECT_EQ(parentPairOf(line), (std::pair{std::string("9"), std::string("8")}));
}

}  // namespace
}  // namespace tovrax::workbench
