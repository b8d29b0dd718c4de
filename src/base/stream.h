// Stream: the one byte-stream interface (sockets, TLS, tunnel TCP, in-memory pipes). I/O is
// blocking with deadlines; close() from another thread wakes a blocked read or write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrax {

// The zero time point: no deadline.
inline constexpr TimePoint noDeadline{};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, blocking; 0 means the peer ended the stream. Fails with errTimeout
  // ("i/o timeout") after the read deadline and errClosed after close().
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Reads what has already arrived without waiting: no value when a read would block (0 still
  // means the end of the stream). Streams that cannot tell answer no value, so callers that
  // batch work until the input runs dry finish their batch and then make a blocking read.
  virtual Result<std::optional<size_t>> readNoWait(std::span<uint8_t> buf) {
    (void)buf;
    return std::optional<size_t>{};
  }
  // Writes all of data (or fails).
  virtual Status write(ByteView data) = 0;
  // Idempotent; wakes blocked reads and writes of other threads.
  virtual Status close() = 0;
  // Deadlines are steady-clock time points (noDeadline clears); they also apply to an operation
  // already blocked when set.
  virtual Status setReadDeadline(TimePoint t) = 0;
  virtual Status setWriteDeadline(TimePoint t) = 0;
  Status setDeadline(TimePoint t) {
    TRY(setReadDeadline(t));
    return setWriteDeadline(t);
  }
};

using StreamPtr = std::unique_ptr<Stream>;

// Fills buf completely: errEOF when the stream ended before any byte, errUnexpectedEOF when it
// ended part way.
Status readFull(Stream& s, std::span<uint8_t> buf);
// Reads exactly n bytes. The caller caps n first; memory grows with what actually arrives.
Result<Bytes> readExactly(Stream& s, size_t n);
// Reads until the end of the stream, failing once more than cap bytes arrive.
Result<Bytes> readAll(Stream& s, size_t cap);
Status writeAll(Stream& s, ByteView data);
inline Status writeAll(Stream& s, std::string_view text) { return writeAll(s, asBytes(text)); }

// A socket (or other pollable descriptor) stream. The descriptor is owned and set non-blocking.
// One reader and one writer may use it at the same time, and any thread may close it. The
// descriptor itself is released only when no operation is inside it any more, so a concurrent
// close never lets a read or write touch a reused descriptor number.
class FdStream : public Stream {
 public:
  // `label` names the connection in error texts: "unix /var/run/usbmuxd", "tcp 127.0.0.1:62078".
  explicit FdStream(int fd, std::string label = "");
  ~FdStream() override;
  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<std::optional<size_t>> readNoWait(std::span<uint8_t> buf) override;
  Status write(ByteView data) override;
  Status close() override;
  Status setReadDeadline(TimePoint t) override;
  Status setWriteDeadline(TimePoint t) override;
  // Ends our sending direction; the peer reads end of stream.
  Status closeWrite();
  // The descriptor (for socket options); -1 after close.
  int fd() const;
  const std::string& label() const { return label_; }

 private:
  struct Waker;
  Status waitReady(short events, bool forRead);
  bool enter();
  void leave();
  void release();
  Error opError(const char* op, int code) const;
  Error closedError(const char* op) const;
  Error timeoutError(const char* op) const;

  int fd_;
  int readWake_ = -1;
  int writeWake_ = -1;
  std::string label_;
  mutable std::mutex mu_;
  int active_ = 0;
  std::atomic<bool> closed_{false};
  bool released_ = false;
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

// A connected pair of Unix stream sockets.
Result<std::pair<StreamPtr, StreamPtr>> socketPair();

// An in-memory connected pair. Each direction buffers up to `capacity` bytes; closing one end makes
// the other read end of stream after the buffered bytes, and its writes fail with "broken pipe".
std::pair<StreamPtr, StreamPtr> memoryPipe(size_t capacity = 64 * 1024);

// Connects to a Unix socket ("@name" is an abstract socket). Errors read
// "dial unix /path: connect: no such file or directory" and carry SysErrno.
Result<StreamPtr> dialUnix(const Context& ctx, const std::string& path);
// Resolves host and connects to the first address that answers, until ctx is done.
// Errors read "dial tcp 127.0.0.1:1: connect: connection refused".
Result<StreamPtr> dialTcp(const Context& ctx, const std::string& host, uint16_t port);

class Listener {
 public:
  Listener(int fd, std::string label, std::string unlinkPath = "");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Waits for a connection; close() from another thread or ctx wakes it.
  Result<StreamPtr> accept(const Context& ctx = Context::background());
  Status close();
  // The bound port of a TCP listener (0 for Unix).
  uint16_t port() const { return port_; }
  const std::string& label() const { return label_; }

 private:
  int fd_;
  int wake_;
  std::string label_;
  std::string unlink_;
  uint16_t port_ = 0;
  std::mutex mu_;
  int active_ = 0;
  std::atomic<bool> closed_{false};
  bool released_ = false;
  void release();
};

using ListenerPtr = std::unique_ptr<Listener>;

// Listens on a Unix socket path; the path is removed again on close.
Result<ListenerPtr> listenUnix(const std::string& path);
// Listens on host:port; port 0 picks a free port (see Listener::port()).
Result<ListenerPtr> listenTcp(const std::string& host, uint16_t port);

// Closes the stream when ctx is cancelled, for as long as the returned handle lives.
[[nodiscard]] CancelHook closeOnCancel(const Context& ctx, Stream& s);

}  // namespace tovrax
