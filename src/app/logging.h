// The rotating JSON-line log in `~/tovrax/logs` and the process logger every module's records
// reach through the base log facade.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace tovrax::app {

inline constexpr std::string_view kLogFileName = "tovrax.log";

struct RotationOptions {
  std::string filename;                   // the active file
  uint64_t maxBytes = 1024 * 1024;        // rotate when a write would pass this size
  int maxBackups = 5;                     // rotated files kept at most
  std::chrono::hours maxAge{72};          // rotated files older than this are removed
  bool localTime = true;                  // the time in rotated names
  bool compress = true;                   // gzip rotated files
  std::function<std::chrono::system_clock::time_point()> now;  // injectable clock
};

// Appends to one file and rotates it by size: the full file is renamed to
// "<name>-<YYYY-MM-DDTHH-MM-SS.mmm>.log", compressed to ".log.gz", and old files are pruned
// by count and age. Thread-safe; each write lands whole in one file.
class RotatingWriter {
 public:
  explicit RotatingWriter(RotationOptions opts);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  Status write(std::string_view data);
  Status rotate();
  void close();

  // The rotated files, newest first (names only, with ".gz" where compressed).
  std::vector<std::string> backups() const;

 private:
  Status openExistingOrNew(size_t incoming);
  Status openNew();
  Status rotateLocked();
  void millLocked();
  std::chrono::system_clock::time_point now() const;
  std::string backupName(std::chrono::system_clock::time_point t) const;

  RotationOptions opts_;
  mutable std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Gzips `src` into `dst` (through a temporary name) and removes `src`.
Status gzipFile(const std::string& src, const std::string& dst);

// One JSON object a line: "time" (RFC 3339, milliseconds, local offset), "level", "msg", then the
// attributes in order. Records below `threshold` are dropped.
class JsonLineSink : public log::Sink {
 public:
  JsonLineSink(std::shared_ptr<RotatingWriter> writer, log::Level threshold = log::Level::info);
  void write(const log::Record& r) override;
  static std::string formatLine(const log::Record& r);

 private:
  std::shared_ptr<RotatingWriter> writer_;
  log::Level threshold_;
  std::once_flag reported_;
};

// A sink that formats nothing and discards everything: the process logger until the log is open.
std::shared_ptr<log::Sink> defaultTextLogger();

// The process logger: defaultTextLogger until setupLogging, then the JSON file sink.
std::shared_ptr<log::Sink> processLogger();
void setProcessLogger(std::shared_ptr<log::Sink> sink);
// Writes one record through the process logger.
void logProcess(log::Level level, std::string_view msg, std::vector<log::Attr> attrs = {});

// Moves log files of earlier versions ("tovrax*.log", "tovrax*.log.gz") from the product folder
// into the log folder, unless the log folder has a file of that name.
void migrateOldLogs(const std::string& productDir, const std::string& logDir);

// Opens the rotating log in `<productDir>/logs` and makes it the destination of every record of
// the process (process logger and base log sink). `tune` may adjust the rotation (tests).
Status setupLoggingIn(const std::string& productDir, const std::function<void(RotationOptions&)>& tune = nullptr);
// The same in `~/tovrax`; fails only when the home folder cannot be determined.
Status setupLogging(const std::function<void(RotationOptions&)>& tune = nullptr);

}  // namespace tovrax::app
