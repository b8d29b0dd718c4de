// Usage events of the run (a bounded log with normalised names) and the once-per-run report,
// with a queue for a report that could not be delivered.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/remote_client.h"
#include "app/remote_state.h"
#include "base/record.h"

namespace tovrax::app {

inline constexpr size_t kMaxRunEvents = 2000;
inline constexpr size_t kMaxEventNameLength = 48;
inline constexpr std::string_view kNormalExitReason = "exit";
inline constexpr std::string_view kUpdateExitReason = "update";
inline constexpr std::chrono::seconds kRunReportLimit{2};

using EventMeta = std::map<std::string, std::string>;

struct UsageEvent {
  int64_t i = 0;
  int64_t t = 0;
  std::string c;
  std::string e;
  EventMeta m;
  static constexpr auto fields() {
    return std::tuple{rec::field("i", &UsageEvent::i), rec::field("t", &UsageEvent::t),
                      rec::field("c", &UsageEvent::c), rec::field("e", &UsageEvent::e),
                      rec::field("m", &UsageEvent::m, {.omitEmpty = true})};
  }
};

struct RunReport {
  int64_t v = 2;
  int64_t ver = 1;
  std::string run;
  std::string appVersion;
  std::string os = std::string(kReportedOs);
  std::string device;
  int64_t duration = 0;
  std::string reason;
  std::optional<std::vector<UsageEvent>> events;  // null when none was recorded
  int64_t dropped = 0;
  int64_t delay = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("v", &RunReport::v),
                      rec::field("ver", &RunReport::ver),
                      rec::field("run", &RunReport::run),
                      rec::field("appVersion", &RunReport::appVersion),
                      rec::field("os", &RunReport::os),
                      rec::field("device", &RunReport::device),
                      rec::field("duration", &RunReport::duration),
                      rec::field("reason", &RunReport::reason),
                      rec::field("events", &RunReport::events),
                      rec::field("dropped", &RunReport::dropped),
                      rec::field("delay", &RunReport::delay, {.omitEmpty = true})};
  }
};

std::string snakeCase(std::string_view text);
std::string normalizeEventPart(std::string_view text);
std::string eventName(std::string_view category, std::string_view action);
std::optional<EventMeta> sanitizeEventMeta(const std::optional<EventMeta>& meta);

class EventRecorder {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  explicit EventRecorder(SteadyNow now = nullptr);

  void logEvent(std::string_view category, std::string_view action);
  void recordEvent(std::string_view category, std::string_view name, const std::optional<EventMeta>& meta);

  struct Closing {
    std::vector<UsageEvent> events;
    int64_t dropped = 0;
    int64_t durationSeconds = 0;
  };
  // Closes the log for good; none when it was already closed.
  std::optional<Closing> close();
  std::vector<UsageEvent> events() const;
  int64_t dropped() const;

 private:
  SteadyNow now_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  int64_t next_ = 0;
  std::vector<UsageEvent> events_;  // a ring would do; 2000 moves are cheap beside a JSON report
  int64_t dropped_ = 0;
  bool closed_ = false;
};

struct ReporterDeps {
  EventRecorder* recorder = nullptr;
  BackendClient* client = nullptr;
  StateFiles* files = nullptr;
  std::function<std::string()> appVersion;
  std::function<std::string()> runId;
  std::function<std::string()> installationId;
  std::function<int64_t()> unixNow;
  Duration limit = kRunReportLimit;
};

class RunReporter {
 public:
  explicit RunReporter(ReporterDeps deps);
  // Sends the run's report once; queues it when delivery fails.
  void ReportRun(std::string_view reason);
  // Delivers a queued report with its delay; keeps it when delivery fails.
  void flushQueuedRuns();

 private:
  ReporterDeps d_;
};

EventRecorder& eventRecorder();
RunReporter& defaultRunReporter();
inline void logEvent(std::string_view category, std::string_view action) {
  eventRecorder().logEvent(category, action);
}
inline void ReportRun(std::string_view reason) { defaultRunReporter().ReportRun(reason); }

}  // namespace tovrax::app
