// The console's line handling: the keyword and process filters, batching device lines for the
// page, and the process/parent pairs some device lines name.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tovrax::workbench {

// A non-empty key must occur in the line; a non-empty pid P must occur as "[P]".
bool lineMatchesFilters(std::string_view line, std::string_view key, std::string_view pid);

// The text before the first "\n", with one "\n" after it.
std::string firstLineOf(std::string_view text);

struct LineBatcher {
  std::function<Result<std::string>()> next;                  // the device's next line
  std::function<bool(const std::string& line)> keep;          // the filters
  std::function<Status(const std::string& line)> write;       // the log file
  std::function<void(const std::vector<std::string>&)> emit;  // one page event per batch
  std::function<void()> interrupt;                            // ends a blocked next()
  Duration interval = std::chrono::milliseconds(300);
  Clock* clock = &systemClock();
};
inline constexpr size_t kBatchLines = 10;
inline constexpr size_t kLineQueue = 256;

// Reads lines on a worker into a queue of kLineQueue and hands kept lines to write and, in batches
// of at most kBatchLines and at most `interval` after a batch's first line, to emit. Ends without
// an error when next() fails (the batch so far is emitted) and with the write's error when a write
// fails (the batch is dropped). On return it calls interrupt and waits for the worker.
Status batchLines(const LineBatcher& b);

// A process and its parent named in a device line ("pid=512, ppid=380"), or none. Either id "0"
// counts as none. RE2 runs in linear time without recursion, so a line of 1 MiB is safe.
std::optional<std::pair<std::string, std::string>> parentPairOf(std::string_view line);

}  // namespace tovrax::workbench
