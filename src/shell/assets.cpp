#include "shell/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/bytes.h"
#include "export/sniff.h"

namespace tovrax::shell {

FileBody::~FileBody() {
  if (fd >= 0) close(fd);
}

namespace {

std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool within(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return false;  // never the whole disk, however the setting came to name it
  if (path == root) return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

AssetResponse refused(const std::string& path, const std::string& why) {
  AssetResponse r{400, "text/plain; charset=utf-8", "failed to load file " + path + ": " + why};
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// Said of every path outside this run's files, whether it exists or not, so that the answer tells
// nothing about the rest of the computer.
constexpr const char* kNotOurs = "not a file of this program";

// Whether the path lies among this run's files; a path that does not exist is judged by the
// existing folders above it, as it would resolve.
bool mayShow(const std::string& path, const std::optional<std::string>& real, const FileAccessPolicy& policy) {
  if (real) return policy.allows(*real);
  std::error_code ec;
  auto loose = std::filesystem::weakly_canonical(path, ec);
  return !ec && policy.allows(loose.string());
}

// Pictures, audio and video the page shows; every other local file is only ever a download.
bool isMedia(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

void FileAccessPolicy::grant(const std::string& path) {
  auto r = resolved(path);
  if (!r) return;
  std::lock_guard lock(mu_);
  granted_.insert(*r);
}

bool FileAccessPolicy::allows(const std::string& path) const {
  for (const auto* folder : {&dataDir_, &backupDir_}) {
    std::string dir = *folder ? (*folder)() : std::string();
    if (!dir.empty() && dir[0] == '/')
      if (auto root = resolved(dir); root && within(path, *root)) return true;
  }
  std::lock_guard lock(mu_);
  for (const auto& g : granted_)
    if (within(path, g)) return true;
  return false;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::string contentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (auto [ext, type] : types)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

std::optional<ByteRange> parseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::nullopt;
  std::string_view spec = header.substr(unit.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole body
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // "-N": the last N bytes
    uint64_t n = 0;
    if (!parseNumber(b, n)) return std::nullopt;
    if (n == 0 || size == 0) return ByteRange{0, 0, false};
    n = std::min(n, size);
    return ByteRange{size - n, n, true};
  }
  if (!parseNumber(a, first)) return std::nullopt;
  if (b.empty())
    last = size ? size - 1 : 0;
  else if (!parseNumber(b, last) || last < first)
    return std::nullopt;
  if (first >= size) return ByteRange{0, 0, false};
  last = std::min(last, size - 1);
  return ByteRange{first, last - first + 1, true};
}

AssetResponse serveLocalFile(const std::string& path, const FileAccessPolicy& policy, std::string_view range) {
  if (path.empty() || path[0] != '/') return refused(path, "not an absolute path");
  auto real = resolved(path);
  int err = errno;
  if (!mayShow(path, real, policy)) return refused(path, kNotOurs);
  if (!real) return refused(path, std::strerror(err));
  // Non-blocking, so that a FIFO put in place of a file cannot hold the request open.
  int fd = open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refused(path, std::strerror(errno));
  auto file = std::make_shared<FileBody>(fd, 0, 0);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refused(path, "not a regular file");
  uint64_t size = uint64_t(st.st_size);

  uint8_t head[exporter::kSniffLength];
  ssize_t got;
  do got = pread(fd, head, sizeof head, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return refused(path, std::strerror(errno));
  std::string type(exporter::sniffContentType(ByteView(head, size_t(got))));

  AssetResponse r;
  r.headers = {{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", "sandbox"}, {"Accept-Ranges", "bytes"}};
  if (isMedia(type)) {
    r.contentType = type;
  } else {
    r.contentType = "application/octet-stream";
    r.headers.emplace_back("Content-Disposition", "attachment");
  }
  file->length = size;
  if (auto want = parseRange(range, size)) {
    if (!want->satisfiable) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    r.status = 206;
    file->offset = want->first;
    file->length = want->length;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(want->first) + "-" +
                                                std::to_string(want->first + want->length - 1) + "/" + std::to_string(size));
  }
  r.file = std::move(file);
  return r;
}

AssetServer::AssetServer(std::span<const EmbeddedFile> files, Middleware icons, const FileAccessPolicy& policy)
    : files_(files), icons_(std::move(icons)), policy_(policy) {}

const EmbeddedFile* AssetServer::embedded(std::string_view rawPath) const {
  std::string_view path = rawPath.empty() || rawPath == "/" ? "/index.html" : rawPath;
  for (const auto& f : files_)
    if (f.path == path) return &f;
  return nullptr;
}

bool AssetServer::isEmbedded(std::string_view rawPath) const {
  auto decoded = percentDecode(rawPath);
  return decoded && embedded(*decoded);
}

AssetResponse AssetServer::serve(std::string_view rawPath, std::string_view range) const {
  auto decoded = percentDecode(rawPath);
  if (!decoded) return refused(std::string(rawPath), "malformed path");
  std::string path = decoded->empty() ? "/" : *decoded;
  if (icons_)
    if (auto r = icons_(path)) return *r;
  if (const EmbeddedFile* f = embedded(path)) {
    AssetResponse r{200, contentTypeFor(f->path), std::string(f->data)};
    if (f->path.ends_with(".html")) {
      r.headers.emplace_back("Content-Security-Policy", kPageSecurityPolicy);
      r.headers.emplace_back("Referrer-Policy", "no-referrer");
    }
    return r;
  }
  return serveLocalFile(path, policy_, range);
}

}  // namespace tovrax::shell
