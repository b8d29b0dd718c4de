/*
 * Copies files and folder trees on the host and cleans names for local copies. The tree copy makes
 * the target folder, lists the source completely, then calls itself for folders and the
 * single-file copy for the rest. File contents pass through an AtomicFile, so a target appears
 * under its name once its bytes are complete.
 */
#include "workbench/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <vector>

#include "base/files.h"

namespace tovrax::workbench {

namespace fs = std::filesystem;

namespace {

// Control characters and the characters that Windows, macOS or a shell treat specially.
constexpr const char* kUnsafeNameChars = R"([\x00-\x1f\x7f<>:"/\\|?*])";

// Closes the source on each way out of copyFile, including the early returns inside TRY.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string baseName(const std::string& path) {
  fs::path p(path);
  if (!p.has_filename()) p = p.parent_path();  // "dir/" names dir
  return p.filename().string();
}

}  // namespace

Status copyFile(const std::string& src, const std::string& dst, AtomicFile::Sync sync) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysError("open " + src, errno));
  FdCloser closeIn{in};
  auto out = AtomicFile::create(dst, 0644, sync);
  if (!out) return fail(std::move(out).error());
  std::array<uint8_t, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any byte was read; without the retry it would fail the whole copy.
      if (errno == EINTR) continue;
      return fail(sysError("read " + src, errno));
    }
    if (n == 0) break;
    TRY(out->write(ByteView(buf.data(), static_cast<size_t>(n))));
  }
  // Reached only after read reported the end of the source, so a half-read file never replaces
  // dst.
  return out->commit();
}

Status copyFileInto(const std::string& src, const std::string& dstDir) {
  return copyFile(src, (fs::path(dstDir) / baseName(src)).string());
}

Status copyDirTree(const std::string& src, const std::string& dstParent) {
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return fail(sysError("stat " + src, errno));
  fs::path target = fs::path(dstParent) / baseName(src);
  // The mask drops the file-type bits: a mode of 040755 gives 0755.
  TRY(ensureDir(target, st.st_mode & 07777));
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder (links not followed)
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // is_directory follows links, so the second test is what keeps a link to a parent folder from
    // recursing without end.
    bool dir = it->is_directory(typeEc) && !it->is_symlink(typeEc);
    entries.emplace_back(it->path().filename().string(), dir);
  }
  // A listing that broke off is reported before any entry is copied.
  if (ec) return fail(sysError("read folder " + src, ec.value()));
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, dir] : entries) {
    std::string from = (fs::path(src) / name).string();
    if (dir) {
      TRY(copyDirTree(from, target.string()));
    } else {
      TRY(copyFile(from, (target / name).string()));
    }
  }
  return ok();
}

std::string sanitizeExportName(std::string_view path) {
  const std::regex unsafe(kUnsafeNameChars);
  std::string p(path);
  size_t slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  std::string clean = std::regex_replace(base, unsafe, "_");
  if (dir.empty()) return clean;
  // Works on the text alone, without touching the disk: "./logs//a?b" gives "logs/a_b".
  return (fs::path(dir) / clean).lexically_normal().string();
}

}  // namespace tovrax::workbench
