#include "app/usage.h"

#include <ctime>

#include "app/installation_id.h"
#include "app/logging.h"

namespace tovrax::app {
namespace {

// Characters a name may not begin with (after snake-casing only "_" and digits can occur).
constexpr std::string_view kBadLeading = "_0123456789";

bool isAsciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Length of the UTF-8 sequence at s[i]; 1 for a byte that does not start a valid one.
size_t utf8Length(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

std::string snakeCase(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    if (c < 0x80 && isAsciiAlnum(c)) {
      out += char(std::tolower(c));
      ++i;
      continue;
    }
    if (!out.empty() && out.back() != '_') out += '_';
    i += utf8Length(text, i);
  }
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string normalizeEventPart(std::string_view text) {
  std::string s = snakeCase(text);
  size_t b = s.find_first_not_of(kBadLeading);
  s = b == std::string::npos ? "" : s.substr(b);
  if (s.size() > kMaxEventNameLength) {
    s.resize(kMaxEventNameLength);
    while (!s.empty() && s.back() == '_') s.pop_back();
  }
  return s;
}

std::string eventName(std::string_view category, std::string_view action) {
  std::string c = normalizeEventPart(category);
  if (c.empty()) return "";
  std::string a = snakeCase(action);
  if (a.empty()) return c;
  std::string n = normalizeEventPart(c + "_" + a);
  return n.empty() ? c : n;
}

std::optional<EventMeta> sanitizeEventMeta(const std::optional<EventMeta>& meta) {
  if (!meta || meta->empty()) return std::nullopt;
  EventMeta out;
  for (const auto& [k, v] : *meta) {
    std::string key = snakeCase(k);
    if (key.empty() || key.size() > 32 || v.empty() || v.size() > 32) continue;
    bool okValue = true;
    for (unsigned char c : v) okValue = okValue && (isAsciiAlnum(c) || c == '_' || c == '-');
    if (okValue) out[key] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

EventRecorder::EventRecorder(SteadyNow now) : now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {
  start_ = now_();
}

void EventRecorder::logEvent(std::string_view category, std::string_view action) {
  recordEvent("feature", eventName(category, action), std::nullopt);
}

void EventRecorder::recordEvent(std::string_view category, std::string_view name, const std::optional<EventMeta>& meta) {
  if (name.empty()) {
    std::lock_guard lk(mu_);
    ++dropped_;
    return;
  }
  std::string c = category == "error" ? "error" : "feature";
  auto m = sanitizeEventMeta(meta);
  std::lock_guard lk(mu_);
  if (closed_) return;
  UsageEvent e;
  e.i = next_++;
  e.t = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start_).count();
  e.c = std::move(c);
  e.e = std::string(name);
  if (m) e.m = std::move(*m);
  events_.push_back(std::move(e));
  if (events_.size() > kMaxRunEvents) {
    events_.erase(events_.begin());
    ++dropped_;
  }
}

std::optional<EventRecorder::Closing> EventRecorder::close() {
  std::lock_guard lk(mu_);
  if (closed_) return std::nullopt;
  closed_ = true;
  Closing c;
  c.events = std::move(events_);
  events_.clear();
  c.dropped = dropped_;
  c.durationSeconds = std::chrono::duration_cast<std::chrono::seconds>(now_() - start_).count();
  return c;
}

std::vector<UsageEvent> EventRecorder::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

int64_t EventRecorder::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

RunReporter::RunReporter(ReporterDeps deps) : d_(std::move(deps)) {
  if (!d_.unixNow) d_.unixNow = [] { return int64_t(std::time(nullptr)); };
}

void RunReporter::ReportRun(std::string_view reason) {
  auto closing = d_.recorder->close();
  if (!closing) return;
  if (!d_.client->configured()) {
    logNoServiceOnce("run report");  // neither sent nor queued
    return;
  }
  RunReport r;
  r.run = d_.runId ? d_.runId() : "";
  r.appVersion = d_.appVersion ? d_.appVersion() : "";
  r.device = d_.installationId ? d_.installationId() : "";
  r.duration = closing->durationSeconds;
  r.reason = std::string(reason);
  if (!closing->events.empty()) r.events = std::move(closing->events);
  r.dropped = closing->dropped;
  Json body = json::encode(r);
  auto st = d_.client->SendRun(body, d_.limit);
  if (st) return;
  logProcess(log::Level::warn, "cannot send the run report", {{"error", st.error()}});
  if (auto q = d_.files->queueRun(body, d_.unixNow()); !q)
    logProcess(log::Level::warn, "cannot queue the run report", {{"error", q.error()}});
}

void RunReporter::flushQueuedRuns() {
  if (!d_.client->configured()) {
    logNoServiceOnce("queued run report");
    return;
  }
  auto q = d_.files->loadQueuedRun();
  if (!q) return;
  int64_t delay = std::max<int64_t>(0, d_.unixNow() - q->savedAt);
  Json report = q->report;
  if (delay > 0)
    report["delay"] = delay;
  else
    report.erase("delay");
  auto st = d_.client->SendRun(report, d_.limit);
  if (!st) {
    logProcess(log::Level::warn, "cannot send the queued run report", {{"error", st.error()}});
    return;
  }
  d_.files->deleteQueuedRunIf(*q);
  logProcess(log::Level::info, "queued run report sent", {{"run", q->run()}, {"delay", delay}});
}

EventRecorder& eventRecorder() {
  static EventRecorder recorder;
  return recorder;
}

RunReporter& defaultRunReporter() {
  static RunReporter reporter([] {
    ReporterDeps d;
    d.recorder = &eventRecorder();
    d.client = &defaultBackendClient();
    d.files = &stateFiles();
    d.appVersion = [] { return remoteState().appVersion(); };
    d.runId = [] { return remoteState().runId(); };
    d.installationId = [] { return InstallationID(); };
    return d;
  }());
  return reporter;
}

}  // namespace tovrax::app

namespace tovrax::app {
namespace {
// Durations count from program start, not from the first event.
[[maybe_unused]] const EventRecorder& g_startRecorder = eventRecorder();
}  // namespace
}  // namespace tovrax::app
