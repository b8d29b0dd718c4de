#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace tovrax::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::info)};

// Never destroyed: detached workers may still log while the process exits.
std::mutex& sinkMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::shared_ptr<Sink>& sinkSlot() {
  static auto* s = new std::shared_ptr<Sink>(stderrSink());
  return *s;
}

class StderrSink : public Sink {
 public:
  void write(const Record& r) override {
    std::string line = formatText(r);
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v)
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

void appendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

const char* levelName(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

std::shared_ptr<Sink> stderrSink() {
  static auto* s = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
  return *s;
}

std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = stderrSink();
  std::lock_guard lock(sinkMutex());
  std::swap(sinkSlot(), sink);
  return sink;
}

void setLevel(Level l) { g_level.store(static_cast<int>(l)); }
Level level() { return static_cast<Level>(g_level.load()); }
bool enabled(Level l) { return static_cast<int>(l) >= g_level.load(); }

void write(Level l, std::string_view msg, std::vector<Attr> attrs) {
  if (!enabled(l)) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  Record r{l, std::chrono::system_clock::now(), std::string(msg), std::move(attrs)};
  sink->write(r);
}

void write(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(l)) return;
  write(l, msg, std::vector<Attr>(attrs));
}

std::string formatText(const Record& r) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(r.time);
  auto ms = duration_cast<milliseconds>(r.time - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string out = head;
  out += levelName(r.level);
  out += ' ';
  out += r.message;
  for (const Attr& a : r.attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    if (a.kind == Attr::Kind::string && needsQuotes(a.value))
      appendQuoted(out, a.value);
    else
      out += a.value;
  }
  return out;
}

void MemorySink::write(const Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}

std::vector<Record> MemorySink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool MemorySink::contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const Record& r : records_) {
    if (r.message.find(text) != std::string::npos) return true;
    for (const Attr& a : r.attrs)
      if (a.value.find(text) != std::string::npos) return true;
  }
  return false;
}

void MemorySink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

ScopedCapture::ScopedCapture(Level l) : sink_(std::make_shared<MemorySink>()), prevLevel_(level()) {
  prev_ = setSink(sink_);
  setLevel(l);
}

ScopedCapture::~ScopedCapture() {
  setSink(prev_);
  setLevel(prevLevel_);
}

}  // namespace tovrax::log
