#include "shell/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"

namespace tovrax::shell {

namespace {

// Largest local file served whole.
constexpr off_t kMaxLocalFile = off_t(4) << 30;

std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool within(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

AssetResponse refused(const std::string& path, const std::string& why) {
  return AssetResponse{400, "text/plain; charset=utf-8", "failed to load file " + path + ": " + why};
}

}  // namespace

void FileAccessPolicy::grant(const std::string& path) {
  auto r = resolved(path);
  if (!r) return;
  std::lock_guard lock(mu_);
  granted_.insert(*r);
}

bool FileAccessPolicy::allows(const std::string& path) const {
  std::string dir = dataDir_ ? dataDir_() : std::string();
  if (!dir.empty() && dir[0] == '/')
    if (auto root = resolved(dir); root && within(path, *root)) return true;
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

AssetResponse serveLocalFile(const std::string& path, const FileAccessPolicy& policy) {
  if (path.empty() || path[0] != '/') return refused(path, "not an absolute path");
  auto real = resolved(path);
  if (!real) return refused(path, std::strerror(errno));
  if (!policy.allows(*real)) return refused(path, "not a file of this program");
  int fd = open(real->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refused(path, std::strerror(errno));
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return refused(path, "not a regular file");
  }
  if (st.st_size > kMaxLocalFile) {
    close(fd);
    return refused(path, "file too large");
  }
  AssetResponse r;
  r.body.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < r.body.size()) {
    ssize_t n = read(fd, r.body.data() + got, r.body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  r.body.resize(got);
  return r;
}

AssetServer::AssetServer(std::span<const EmbeddedFile> files, Middleware icons, const FileAccessPolicy& policy)
    : files_(files), icons_(std::move(icons)), policy_(policy) {}

AssetResponse AssetServer::serve(std::string_view rawPath) const {
  auto decoded = percentDecode(rawPath);
  if (!decoded) return refused(std::string(rawPath), "malformed path");
  std::string path = decoded->empty() ? "/" : *decoded;
  if (icons_)
    if (auto r = icons_(path)) return *r;
  std::string embedded = path == "/" ? "/index.html" : path;
  for (const auto& f : files_)
    if (f.path == embedded) return AssetResponse{200, contentTypeFor(embedded), std::string(f.data)};
  return serveLocalFile(path, policy_);
}

}  // namespace tovrax::shell
