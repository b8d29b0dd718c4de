// The host end of the device's backup link: length-prefixed property-list arrays on the service
// stream, the version and hello exchanges, status responses, and the message loop that answers the
// device's host-side file requests until its final status.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "plist/value.h"

namespace tovrax {
struct DeviceHandle;
}

namespace tovrax::backup {

// The device ended an operation with a non-zero code; carried by the loop's error.
struct BackupStatusError {
  int64_t code = 0;
  std::string description;
};

// A read buffer over a stream: message headers and the many small frame headers of file transfers
// do not each cost a stream read. Writes and close go straight to the stream.
class BufferedStream : public Stream {
 public:
  explicit BufferedStream(StreamPtr inner, size_t capacity = 256 * 1024);
  Result<size_t> read(std::span<uint8_t> buf) override;
  Status write(ByteView data) override { return inner_->write(data); }
  Status close() override { return inner_->close(); }
  Status setReadDeadline(TimePoint t) override { return inner_->setReadDeadline(t); }
  Status setWriteDeadline(TimePoint t) override { return inner_->setWriteDeadline(t); }
  Stream& inner() { return *inner_; }
  // The bytes already read ahead and not yet taken, then taking n of them: a file transfer
  // writes these straight from the buffer instead of copying them out first.
  ByteView buffered() const { return ByteView(buf_.data() + pos_, end_ - pos_); }
  void consume(size_t n) { pos_ += std::min(n, end_ - pos_); }

 private:
  StreamPtr inner_;
  Bytes buf_;
  size_t pos_ = 0, end_ = 0;
};

class DeviceLinkConn;
using DeviceLinkHandler = std::function<Status(DeviceLinkConn&, const std::vector<plist::ValuePtr>&)>;
using ProgressFunc = std::function<void(double)>;

class DeviceLinkConn {
 public:
  // Over an already started backup-service stream.
  DeviceLinkConn(StreamPtr stream, std::string localDir, std::string deviceId);

  // Starts the backup service through the handle's dial function.
  static Result<std::unique_ptr<DeviceLinkConn>> open(const Context& ctx, const DeviceHandle& handle,
                                                      std::string localDir);

  // One message: any property-list value (the loop skips what is not a non-empty array).
  Result<plist::ValuePtr> receive();
  // [process message, payload].
  Status send(const plist::ValuePtr& payload);
  // Any message, framed.
  Status sendRaw(const plist::ValuePtr& message);
  Status versionExchange();
  Status hello();
  // Runs until the final status: its content (possibly null) or the error that ended it.
  Result<plist::ValuePtr> messageLoop(const ProgressFunc& progress);
  Status sendStatusResponse(uint64_t code, std::string_view text, plist::ValuePtr value);

  // Frame helpers of the handlers.
  BufferedStream& reader() { return reader_; }
  Stream& writer() { return reader_.inner(); }
  // A 4-byte big-endian length and that many bytes; a length above cap is refused before reading.
  Result<Bytes> readFrameString(size_t cap);
  Status close() { return reader_.close(); }

  const std::string& localDir() const { return localDir_; }
  const std::string& deviceId() const { return deviceId_; }
  std::vector<std::string> uploadFilter;

 private:
  BufferedStream reader_;
  std::string localDir_;
  std::string deviceId_;
  std::map<std::string, DeviceLinkHandler, std::less<>> handlers_;
};

// The percentage a progress-carrying message holds, if any.
std::optional<double> messageProgress(std::string_view name, const std::vector<plist::ValuePtr>& message);

// An error code entry of a device dictionary: signed or unsigned integers, anything else 0.
int64_t errorCodeOf(const plist::ValuePtr& dict);

// The shortened copy of a message the debug log prints.
std::vector<plist::ValuePtr> describeMessage(const std::vector<plist::ValuePtr>& message);

// Debug log of the protocol, switched by the environment at first use.
// Where the switch value sends lines: empty = off, "stderr", or a file path.
std::string debugLogTarget(std::string_view switchValue);
// Opens the debug log for appending; a file it creates is private to the user (0600), like every
// other log. Null when it cannot be opened.
FILE* openDebugLogFile(const std::string& path);
bool debugLogOn();
void backupDebugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tovrax::backup
