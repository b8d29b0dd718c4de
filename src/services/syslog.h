// Reader of the device's live system log (syslog relay): records cut at NUL bytes, trailing NUL,
// CR, LF and spaces trimmed, handed out one at a time or on a channel fed by a background task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/spawn.h"
#include "base/stream.h"
#include "services/syslog_protocol.h"

namespace tovrax {

struct DeviceHandle;

struct SyslogLines {
  std::shared_ptr<Chan<std::string>> lines;  // capacity 64
  std::shared_ptr<Chan<Error>> errors;       // capacity 1, at most one error
};

class SyslogRelayReader {
 public:
  explicit SyslogRelayReader(StreamPtr stream);
  // Closes the stream and waits for a Lines task.
  ~SyslogRelayReader();
  SyslogRelayReader(const SyslogRelayReader&) = delete;
  SyslogRelayReader& operator=(const SyslogRelayReader&) = delete;

  // The next record's text. A stream that ends or fails before a record's NUL gives its error and
  // drops the partial record. A record over 1 MiB is cut there; its rest is skipped.
  Result<std::string> Next();
  // Starts the one consumer task; end of stream closes both channels without an error.
  SyslogLines Lines(const Context& ctx);
  // May be called from another task to end a blocked read.
  Status Close() { return stream_->close(); }

 private:
  void syslogLinesLoop(SyslogLines ch, Context ctx);
  Result<bool> fill();

  StreamPtr stream_;
  Bytes buf_;
  size_t pos_ = 0, end_ = 0;
  Worker task_;
};

// The reader's Next as a function value.
using SyslogNextFunc = std::function<Result<std::string>()>;
inline SyslogNextFunc syslogNextFunc(SyslogRelayReader& r) {
  return [&r] { return r.Next(); };
}

// Trims the trailing run of NUL, CR, LF and space.
std::string trimSyslogRecord(std::string_view record);

Result<std::unique_ptr<SyslogRelayReader>> newSyslogRelayReader(const Context& ctx, const DeviceHandle* device);
Result<std::unique_ptr<SyslogRelayReader>> newSyslogRelayReader(const Context& ctx, const DeviceHandle& device);

}  // namespace tovrax
