// The asset server behind the page's URLs: cached app icons first, then the embedded UI, then
// LocalFileHandler, which serves a local file named by the URL path, but only the files this run
// may show (below the data directory, or dropped on the window or picked in a dialog).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrax::shell {

// An open regular file, of which `length` bytes from `offset` are a response's body. Both
// transports stream it instead of reading it into memory; the descriptor closes with the last owner.
struct FileBody {
  FileBody(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), length(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd;
  uint64_t offset;
  uint64_t length;
};

struct AssetResponse {
  int status = 200;
  std::string contentType;  // empty: none of its own
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further response headers
  std::shared_ptr<FileBody> file;                            // set: the body, `body` stays empty

  uint64_t bodySize() const { return file ? file->length : body.size(); }
};

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
  std::string_view data;
};

// The UI built into the program (generated from frontend/dist at build time).
std::span<const EmbeddedFile> embeddedUi();

// Which local files the page may load.
class FileAccessPolicy {
 public:
  // `dataDir` and `backupDir` answer the data directory and the backup folder of the moment (they
  // may change while the program runs); a folder that is not absolute, or is the root, grants nothing.
  explicit FileAccessPolicy(std::function<std::string()> dataDir, std::function<std::string()> backupDir = nullptr)
      : dataDir_(std::move(dataDir)), backupDir_(std::move(backupDir)) {}

  // Grants a file the user dropped or picked (a folder grants what lies below it).
  void grant(const std::string& path);
  // True when the resolved path lies below the data directory, the backup folder or a granted one.
  bool allows(const std::string& path) const;

 private:
  std::function<std::string()> dataDir_, backupDir_;
  mutable std::mutex mu_;
  std::set<std::string> granted_;  // resolved paths
};

// "a%20b" -> "a b"; none for a malformed escape or a NUL byte.
std::optional<std::string> percentDecode(std::string_view s);

// Media type of an embedded file by its extension.
std::string contentTypeFor(std::string_view path);

// The policy the page itself is held to: only its own scripts run.
inline constexpr const char* kPageSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The byte range a Range header asks of a body of `size` bytes: none when the header is absent,
// not a single byte range or malformed (the whole body is sent); an empty range when it lies
// beyond the end (416).
struct ByteRange {
  uint64_t first = 0, length = 0;
  bool satisfiable = true;
};
std::optional<ByteRange> parseRange(std::string_view header, uint64_t size);

// Serves the absolute local path (already decoded), streamed from the open file. A picture, audio
// or video (by its first bytes) is served as what it is; anything else only as a download. Never
// as a page: nosniff and a sandbox policy go with every local file. `range` is the request's
// Range header: 206 with that part, or 416. A path that cannot be read or may not be shown: 400
// with a text naming it, one text for every path outside this run's files, present or not.
AssetResponse serveLocalFile(const std::string& path, const FileAccessPolicy& policy, std::string_view range = {});

class AssetServer {
 public:
  // Answers a request itself, or passes it on with none.
  using Middleware = std::function<std::optional<AssetResponse>(const std::string& path)>;

  AssetServer(std::span<const EmbeddedFile> files, Middleware icons, const FileAccessPolicy& policy);

  // `rawPath` is the URL path as sent, still percent-encoded; `range` the Range header or "".
  AssetResponse serve(std::string_view rawPath, std::string_view range = {}) const;
  // True when the path names a file of the embedded UI (the page's own code, no data of the user).
  bool isEmbedded(std::string_view rawPath) const;

 private:
  const EmbeddedFile* embedded(std::string_view rawPath) const;

  std::span<const EmbeddedFile> files_;
  Middleware icons_;
  const FileAccessPolicy& policy_;
};

}  // namespace tovrax::shell
