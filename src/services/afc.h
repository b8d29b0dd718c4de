// Client of the device's file service (AFC): packet framing, the file-system operations, open files,
// and the tree operations built on them (walk, pull, push, detailed listing, tree view).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/files.h"
#include "base/record.h"
#include "base/stream.h"
#include "services/afc_protocol.h"

namespace tovrax {

class Context;
struct DeviceHandle;

// A non-zero status code of a status reply, kept as the device sent it. Found on an Error with
// `err.as<AfcError>()` through any wrapping.
struct AfcError {
  uint64_t Code = 0;
};

// The error value of a status code: text "afc: <name>", or "afc: status code <n>" for codes without a name.
Error afcStatusError(uint64_t code);
// The text of a status code's error.
std::string afcErrorText(uint64_t code);
// True when the error (or one it wraps) is an AfcError with this code.
bool isAfcCode(const Error& err, uint64_t code);

struct AfcPacket {
  uint64_t opcode = 0;
  Bytes data;
  Bytes payload;
};

// One packet as framed on the wire, before its status is interpreted.
struct AfcFrame {
  uint64_t number = 0;
  uint64_t opcode = 0;
  Bytes data;
  Bytes payload;
};

// Writes one packet: the header in one call, then the data and the payload in one call each (empty
// parts are not written).
Status writeAfcFrame(Stream& s, uint64_t number, uint64_t opcode, ByteView data, ByteView payload);
// Reads one packet. Lengths above `maxLength` are refused before anything is allocated.
Result<AfcFrame> readAfcFrame(Stream& s, uint64_t maxLength = afc::kMaxPacketLength);
// The same into an existing frame, reusing its buffers (for loops that read many packets).
Status readAfcFrameInto(Stream& s, AfcFrame& f, uint64_t maxLength = afc::kMaxPacketLength);
// Checks a 40-byte header and returns (entire length, this length, number, opcode).
struct AfcHeader {
  uint64_t entireLength = 0;
  uint64_t thisLength = 0;
  uint64_t number = 0;
  uint64_t opcode = 0;
};
Result<AfcHeader> parseAfcHeader(ByteView header, uint64_t maxLength = afc::kMaxPacketLength);
// A status reply turned into its result: code 0 keeps the packet, others give an AfcError.
Result<AfcPacket> interpretAfcReply(AfcFrame frame);

struct AfcFileInfo {
  std::string Name;
  std::string Type;
  uint32_t Mode = 0;
  int64_t Size = 0;
  int64_t Blocks = 0;
  int64_t Nlink = 0;
  int64_t MTimeNs = 0;
  int64_t BTimeNs = 0;
  std::string LinkTarget;

  bool IsDir() const { return Type == afc::kTypeDir; }
  bool IsLink() const { return Type == afc::kTypeLink; }
  bool operator==(const AfcFileInfo&) const = default;

  // The same key in JSON and in property lists.
  static constexpr auto fields() {
    return std::tuple{
        rec::field("Name", &AfcFileInfo::Name),       rec::field("Type", &AfcFileInfo::Type),
        rec::field("Mode", &AfcFileInfo::Mode),       rec::field("Size", &AfcFileInfo::Size),
        rec::field("Blocks", &AfcFileInfo::Blocks),   rec::field("Nlink", &AfcFileInfo::Nlink),
        rec::field("MTimeNs", &AfcFileInfo::MTimeNs), rec::field("BTimeNs", &AfcFileInfo::BTimeNs),
        rec::field("LinkTarget", &AfcFileInfo::LinkTarget),
    };
  }
};

struct AfcDeviceInfo {
  std::string Model;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t BlockSize = 0;
  bool operator==(const AfcDeviceInfo&) const = default;
};

// Parsers of reply payloads.
namespace afc {
// Names of a directory listing: zero-terminated texts; empty names, "." and ".." are skipped, and a
// trailing name without its terminator is dropped.
std::vector<std::string> splitNulStrings(ByteView payload);
// Zero-terminated key/value texts, in order; stops at an empty key or a pair cut short.
std::vector<std::pair<std::string, std::string>> parseKeyValues(ByteView payload);
void parseAfcStatPairs(ByteView payload, AfcFileInfo& info);
AfcDeviceInfo parseDeviceInfo(ByteView payload);
// Number texts as the device writes them; unparsable gives 0, out of range the limit.
int64_t parseSigned(std::string_view text);
uint64_t parseUnsigned(std::string_view text);
uint32_t parseMode(std::string_view text);
// The Name of a stat result: the text after the last "/", or the whole path when it has none or
// ends with one.
std::string statName(std::string_view path);

// Slash-separated device paths are cleaned and joined by base's path helpers.
using tovrax::cleanPath;
using tovrax::joinPath;
// The folder part of a path, cleaned ("" and a bare name give ".").
std::string dirPath(std::string_view path);
// Shell-style match of a whole name: "*", "?", "[...]" with ranges and "^" negation, "\" escapes.
// A malformed pattern is an error.
Result<bool> matchPattern(std::string_view pattern, std::string_view name);
// True when a device-supplied entry name is safe to use as one local path element.
bool isSafeEntryName(std::string_view name);
}  // namespace afc

// Returned (possibly wrapped) by a Walk callback: do not descend into this directory / stop the walk.
inline const Sentinel AfcSkipDir{"skip this directory"};
inline const Sentinel AfcSkipAll{"skip everything and stop the walk"};

using AfcWalkFunc = std::function<Status(const std::string& path, const AfcFileInfo& info)>;

class AfcClient;

// An open file on the device: the client and the device's handle. Valid until Close.
class AfcFile {
 public:
  AfcFile() = default;
  AfcFile(AfcClient* client, uint64_t handle) : client_(client), handle_(handle) {}

  // Asks for at most 64 KiB; returns 0 at end of file (as a stream does) and for an empty buffer.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Sends the bytes in chunks of at most 64 KiB. `written` (when given) receives the bytes of the
  // chunks that were accepted, also on failure.
  Status Write(ByteView data, size_t* written = nullptr);
  Status Truncate(uint64_t size);
  Status Lock(uint64_t operation);
  Status Close();

  uint64_t handle() const { return handle_; }
  AfcClient* client() const { return client_; }

 private:
  AfcClient* client_ = nullptr;
  uint64_t handle_ = 0;
};

// An open device file as a Stream, for the generic copy routines (readAll, writeAll, ...). Close
// closes the device file; deadlines are not supported on a single file and are ignored.
class AfcFileStream : public Stream {
 public:
  explicit AfcFileStream(AfcFile f) : f_(f) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return f_.Read(buf); }
  Status write(ByteView data) override { return f_.Write(data); }
  Status close() override {
    if (closed_) return ok();
    closed_ = true;
    return f_.Close();
  }
  Status setReadDeadline(TimePoint) override { return ok(); }
  Status setWriteDeadline(TimePoint) override { return ok(); }

 private:
  AfcFile f_;
  bool closed_ = false;
};

class AfcClient {
 public:
  // A client over an open stream of any service that speaks these packets; it owns the stream.
  explicit AfcClient(StreamPtr stream);
  ~AfcClient();
  AfcClient(const AfcClient&) = delete;
  AfcClient& operator=(const AfcClient&) = delete;

  Status Close();

  // One request and its reply under the client lock.
  Result<AfcPacket> afcRoundTrip(uint64_t opcode, ByteView data, ByteView payload);
  // A read request whose reply payload goes straight into `buf` (extra payload bytes are dropped).
  Result<size_t> readInto(uint64_t handle, std::span<uint8_t> buf);
  // Copies of one open file with up to `window` requests in flight; the device answers requests in
  // order, so its work overlaps ours instead of waiting a round trip per 64 KiB. The client's lock
  // is held for the whole copy. The first failure (a device refusal, the sink's or the source's)
  // ends the copy after the answers still on the way have been read, so the client stays usable.
  // The sink gets the buffer holding each piece (its first n bytes) and may exchange it for another
  // buffer of at least afc::kChunkSize bytes, to keep the piece while the next one is read.
  using ChunkSink = std::function<Status(std::vector<uint8_t>& buf, size_t n)>;
  Status readPipelined(uint64_t handle, size_t window, const ChunkSink& sink);
  Status writePipelined(uint64_t handle, size_t window, const std::function<Result<size_t>(std::span<uint8_t>)>& source);

  Result<std::vector<std::string>> List(std::string_view dir);
  Status MkDir(std::string_view path);
  Status Remove(std::string_view path);
  Status RemoveAll(std::string_view path);
  Status Rename(std::string_view oldPath, std::string_view newPath);
  Status MakeLink(uint64_t linkType, std::string_view target, std::string_view linkPath);
  Status SetFileTime(std::string_view path, uint64_t timeValue);
  Result<AfcFileInfo> Stat(std::string_view path);
  Result<AfcDeviceInfo> DeviceInfo();
  Result<AfcFile> Open(std::string_view path, uint64_t mode);
  Result<Bytes> ReadAll(std::string_view path);
  Status WriteAll(std::string_view path, ByteView data);
  Status LockFile(std::string_view path, uint64_t operation);

  // Tree operations.
  Status Walk(std::string_view root, const AfcWalkFunc& fn);
  // maxBytes > 0 refuses (errFileTooLarge) a file that is or grows larger; nothing is left at localPath.
  Status PullSingleFile(std::string_view devicePath, const std::string& localPath, uint64_t maxBytes = 0);
  Status Pull(std::string_view devicePath, const std::string& localPath);
  Status Push(const std::string& localPath, std::string_view devicePath);
  Result<std::vector<AfcFileInfo>> ListFilesDetail(std::string_view dir, std::string_view pattern);
  Status TreeView(std::string_view path, std::string_view prefix, bool last, std::FILE* out = stdout);

  // Packets sent so far; the next request carries this plus one.
  uint64_t packetsSent() const { return counter_.load(); }

 private:
  Status sendAfcPacket(uint64_t opcode, ByteView data, ByteView payload);
  Result<AfcPacket> readAfcPacket();
  Status sendReadRequest(uint64_t handle, size_t size);
  Status sendReadRequests(uint64_t handle, size_t size, size_t count);
  Result<size_t> readReadReply(std::span<uint8_t> buf);
  Status afcWalkDir(const std::string& dir, const AfcWalkFunc& fn, bool topLevel);
  Status pullEntry(const std::string& devicePath, const AfcFileInfo& info, const std::string& localRoot,
                   const std::string& rel);
  Status pullLinkInside(const std::string& devicePath, const AfcFileInfo& info, const std::string& localRoot,
                        const std::string& rel);
  Status pullFileTo(const std::string& devicePath, const AfcFileInfo& info, const std::string& localPath,
                    uint64_t maxBytes = 0);
  Status copyOpenedFile(AfcFile f, int64_t size, const std::string& devicePath, const std::string& localPath,
                        uint64_t maxBytes = 0);
  Status pushEntry(const std::string& localPath, const std::string& devicePath, const std::string& topReal,
                   bool top);
  Status pushFile(const std::string& localPath, const std::string& devicePath);

  StreamPtr stream_;
  std::mutex mu_;
  Bytes sendBuf_;  // the packet being sent, under mu_
  std::atomic<uint64_t> counter_{0};
};

// Opens the file service through the device handle and wraps its stream; the context bounds only
// the opening. A handle without a dial function gives errNoServiceDialer (wrapped).
Result<std::unique_ptr<AfcClient>> newAfcClient(const Context& ctx, const DeviceHandle& device);

}  // namespace tovrax
