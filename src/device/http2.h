// The small subset of HTTP/2 that RemoteXPC needs: frames with the standard 9-byte header, the
// connection start-up, and byte-stream views of the two XPC streams. Header blocks are never
// encoded or decoded and no frame is ever split.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"

namespace tovrax::http2 {

inline const Sentinel errFrameRead{"http2: read frame payload"};
inline const Sentinel errConnectionClosed{"http2: connection closed by peer"};
inline const Sentinel errOddSettings{"http2: settings list must hold id/value pairs"};
inline const Sentinel errStreamReset{"http2: stream reset by peer"};
inline const Sentinel errNoStream{"http2: no such stream"};
inline const Sentinel errProtocol{"http2: protocol error"};

struct Frame {
  uint32_t length = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t streamId = 0;
  ByteView payload;  // valid until the next readFrame
};

class Framer {
 public:
  explicit Framer(Stream& s) : s_(s) {}
  Result<Frame> readFrame();
  Status writeFrame(uint8_t type, uint8_t flags, uint32_t streamId, ByteView payload);
  Status writeSettings(std::span<const uint32_t> idValuePairs);
  Status writeSettingsAck();
  Status writeWindowUpdate(uint32_t streamId, uint32_t increment);
  Status writeEmptyHeaders(uint32_t streamId);
  Status writeData(uint32_t streamId, ByteView data);

 private:
  Stream& s_;
  Bytes buf_;
};

class RemoteXpcConnection;

// A bidirectional byte stream over one XPC stream (1 or 3) of a connection.
class RemoteXpcStream : public Stream {
 public:
  RemoteXpcStream(RemoteXpcConnection& conn, uint32_t id) : conn_(conn), id_(id) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  Status write(ByteView data) override;
  // The connection's owner closes it; a view has nothing of its own to close.
  Status close() override { return ok(); }
  Status setReadDeadline(TimePoint t) override;
  Status setWriteDeadline(TimePoint t) override;

 private:
  RemoteXpcConnection& conn_;
  uint32_t id_;
};

// Received bytes of one stream not yet handed to a reader.
struct StreamBuffer {
  Bytes data;
  size_t off = 0;
  size_t size() const { return data.size() - off; }
  bool empty() const { return size() == 0; }
  void append(ByteView b);
  size_t take(std::span<uint8_t> dst);
};

class RemoteXpcConnection {
 public:
  // Writes the preface, our settings and the connection window, then reads the peer's first frame.
  static Result<std::unique_ptr<RemoteXpcConnection>> connect(StreamPtr stream);

  Status close();
  RemoteXpcStream stream(uint32_t id) { return RemoteXpcStream(*this, id); }

  Result<size_t> sendOnStream(ByteView data, uint32_t id);
  Result<size_t> receiveFromStream(std::span<uint8_t> dst, uint32_t id);

  // Bulk data on other streams.
  Status openFileStream(uint32_t id);
  Status writeStreamData(uint32_t id, ByteView data);
  Status copyFileStream(Stream& out, uint32_t id, uint64_t size);
  Result<Bytes> readFileStream(uint32_t id, int64_t size, Bytes* partial = nullptr);

  Stream& underlying() { return *stream_; }

 private:
  explicit RemoteXpcConnection(StreamPtr s) : stream_(std::move(s)), framer_(*stream_) {}
  // Reads one frame and routes it; the read lock is held by the caller.
  Status pumpFrame();
  StreamBuffer* bufferFor(uint32_t id);  // read lock held

  StreamPtr stream_;
  Framer framer_;
  std::mutex writeMu_;
  std::atomic<bool> opened1_{false};
  std::atomic<bool> opened3_{false};
  std::mutex readMu_;
  StreamBuffer buf1_, buf3_;
  std::map<uint32_t, StreamBuffer> others_;  // entries added under both locks, used under the read lock
  std::map<uint32_t, bool> openedByUs_;    // streams opened with openFileStream
  size_t unopenedBytes_ = 0;               // buffered for streams nobody opened
};

}  // namespace tovrax::http2
