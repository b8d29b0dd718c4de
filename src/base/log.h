// Process-wide structured log: a message with short key/value attributes at one of four levels.
// The default sink writes text lines to stderr; the application replaces it with its file sink.
//
// Callers must never pass secrets (pair-record keys, passwords, backup keys, tokens) as a message
// or an attribute: sinks write everything they are given.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tovrax::log {

enum class Level { debug = 0, info = 1, warn = 2, error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
const char* levelName(Level l);

// One attribute. Values are kept as text; numbers and booleans remember that they are not strings
// so a JSON sink can write them bare.
struct Attr {
  enum class Kind { string, number, boolean };
  std::string key;
  std::string value;
  Kind kind = Kind::string;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), kind(Kind::boolean) {}
  template <class N>
    requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>)
  Attr(std::string_view k, N v) : key(k), value(numberText(v)), kind(Kind::number) {}

 private:
  template <class N>
  static std::string numberText(N v) {
    if constexpr (std::is_floating_point_v<N>) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v));
      return buf;
    } else {
      return std::to_string(v);
    }
  }
};

struct Record {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::vector<Attr> attrs;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called for every record at or above the current level; may be called from many threads at once.
  virtual void write(const Record& r) = 0;
};

// Writes "2026-01-02T03:04:05.678Z INFO message key=value ..." lines to stderr.
std::shared_ptr<Sink> stderrSink();

// Replaces the sink (null restores the stderr sink) and returns the previous one.
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink);
// Records below the level are dropped before they reach the sink. Default: info.
void setLevel(Level l);
Level level();
bool enabled(Level l);

void write(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
void write(Level l, std::string_view msg, std::vector<Attr> attrs);
inline void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::debug, msg, attrs); }
inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::info, msg, attrs); }
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::warn, msg, attrs); }
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::error, msg, attrs); }

// The text form of one record as the stderr sink writes it (without the newline).
std::string formatText(const Record& r);

// Keeps records in memory; for tests.
class MemorySink : public Sink {
 public:
  void write(const Record& r) override;
  std::vector<Record> records() const;
  // True when some record's message or attribute values contain the text.
  bool contains(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Installs a MemorySink (and optionally a level) for the life of the object; restores both after.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level l = Level::debug);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  MemorySink& sink() { return *sink_; }

 private:
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Sink> prev_;
  Level prevLevel_;
};

}  // namespace tovrax::log
