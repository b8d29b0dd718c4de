#include "base/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>  // renameat2
#include <random>
#include <vector>

namespace tovrax {
namespace fs = std::filesystem;
namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&rng))};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kChars[rng() % 36];
  return s;
}

// Whether real lies in realRoot or below it, compared part by part.
bool underRoot(const fs::path& real, const fs::path& realRoot) {
  auto r = real.begin();
  for (auto q = realRoot.begin(); q != realRoot.end(); ++q, ++r) {
    if (q->empty()) continue;  // trailing separator
    if (r == real.end() || *r != *q) return false;
  }
  return true;
}

Status syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + dir.string(), errno));
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r < 0 && e != EINVAL) return fail(sysError("sync " + dir.string(), e));
  return ok();
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const fs::path& path, mode_t mode, Sync sync) {
  AtomicFile f;
  f.sync_ = sync == Sync::Durable;
  f.path_ = path;
  fs::path dir = path.parent_path();
  std::string base = path.filename().string();
  for (int attempt = 0; attempt < 16; ++attempt) {
    f.temp_ = dir / ("." + base + ".tmp-" + randomSuffix());
    f.fd_ = ::open(f.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd_ >= 0) break;
    if (errno != EEXIST) return fail(sysError("open " + f.temp_.string(), errno));
  }
  if (f.fd_ < 0) return fail(sysError("open " + f.temp_.string(), EEXIST));
  if (::fchmod(f.fd_, mode) < 0) {
    int e = errno;
    f.abort();
    return fail(sysError("chmod " + f.temp_.string(), e));
  }
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(o.fd_), sync_(o.sync_), path_(std::move(o.path_)), temp_(std::move(o.temp_)) {
  o.fd_ = -1;
  o.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    abort();
    fd_ = o.fd_;
    sync_ = o.sync_;
    path_ = std::move(o.path_);
    temp_ = std::move(o.temp_);
    o.fd_ = -1;
    o.temp_.clear();
  }
  return *this;
}

Status writeAllFd(int fd, ByteView data, const fs::path& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path.string(), errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

Status AtomicFile::write(ByteView data) {
  if (fd_ < 0) return fail("write " + path_.string() + ": file already closed");
  return writeAllFd(fd_, data, temp_);
}

Status AtomicFile::commit(Existing existing) {
  if (fd_ < 0) return fail("commit " + path_.string() + ": file already closed");
  if (sync_ && ::fsync(fd_) < 0) {
    int e = errno;
    abort();
    return fail(sysError("sync " + temp_.string(), e));
  }
  if (::close(fd_) < 0) {
    int e = errno;
    fd_ = -1;
    abort();
    return fail(sysError("close " + temp_.string(), e));
  }
  fd_ = -1;
  int moved = existing == Existing::Keep ? ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE)
                                         : ::rename(temp_.c_str(), path_.c_str());
  if (moved < 0) {
    int e = errno;
    abort();
    return fail(sysError("rename " + temp_.string() + " " + path_.string(), e));
  }
  temp_.clear();
  if (!sync_) return ok();
  return syncDir(path_.parent_path());
}

void AtomicFile::abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status writeFileAtomic(const fs::path& path, ByteView data, mode_t mode) {
  AtomicFile f = TRY(AtomicFile::create(path, mode));
  TRY(f.write(data));
  return f.commit();
}

Result<fs::path> containedPath(const fs::path& root, std::string_view untrusted, DotDot dotDot) {
  auto refuse = [&](const char* why) {
    std::string shown(untrusted.substr(0, 200));
    for (char& c : shown)
      if (c == '\0') c = '?';
    return fail(Error("unsafe path \"" + shown + "\": " + why, errUnsafePath));
  };
  if (untrusted.find('\0') != std::string_view::npos) return refuse("contains a NUL byte");
  if (!untrusted.empty() && untrusted[0] == '/') return refuse("absolute path");

  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= untrusted.size()) {
    size_t j = untrusted.find('/', i);
    if (j == std::string_view::npos) j = untrusted.size();
    std::string_view part = untrusted.substr(i, j - i);
    if (part == "..") {
      // Resolved by name: the result holds no "..", so the kernel never climbs through a link.
      if (dotDot == DotDot::refuse || parts.empty()) return refuse("leaves its folder");
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  fs::path rel;
  for (const auto& p : parts) rel /= p;
  fs::path joined = rel.empty() ? root : root / rel;

  // Resolve the part that exists; links there must not lead outside the real root. Without a
  // link below the root the existing part is the real root's own, and resolving is skipped: it
  // cost two full path resolutions per call, many thousands of times in a chat export.
  fs::path cur = root;
  fs::path existing;
  bool throughLink = false;
  for (const auto& part : rel) {
    fs::path next = cur / part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) break;
    throughLink = throughLink || S_ISLNK(st.st_mode);
    cur = next;
    existing = next;
  }
  if (throughLink) {
    std::error_code ec;
    fs::path realRoot = fs::weakly_canonical(root, ec);
    if (ec) return fail(Error("unsafe path: cannot resolve " + root.string() + ": " + ec.message(), errUnsafePath));
    fs::path real = fs::canonical(existing, ec);
    if (ec) return refuse("goes through a link that cannot be resolved");
    if (!underRoot(real, realRoot)) return refuse("leaves its folder through a link");
  }
  return joined;
}

Status ensureDir(const fs::path& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(sysError("mkdir " + path.string(), ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) TRY(ensureDir(parent, mode));
  if (::mkdir(path.c_str(), mode) < 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(sysError("mkdir " + path.string(), errno));
  }
  if (::chmod(path.c_str(), mode) < 0) return fail(sysError("chmod " + path.string(), errno));
  return ok();
}

namespace {

Error notTreeFile(const fs::path& path, const char* why) {
  return Error(std::string(errNotTreeFile.text) + ": open " + path.string() + ": " + why, errNotTreeFile);
}

Error tooLarge(const fs::path& path, size_t cap) {
  return Error("read " + path.string() + ": file too large (more than " + std::to_string(cap) + " bytes)",
               errFileTooLarge);
}

// Reads until the end or n bytes; a regular file gives what it holds.
Status readInto(int fd, Bytes& out, size_t n, const fs::path& path, bool capped) {
  uint8_t buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (!capped && n - out.size() < want) want = n - out.size();
    if (want == 0) return ok();
    ssize_t got = ::read(fd, buf, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + path.string(), errno));
    }
    if (got == 0) return ok();
    if (capped && out.size() + size_t(got) > n) return fail(tooLarge(path, n));
    out.insert(out.end(), buf, buf + got);
  }
}

// Where the open file really is: the kernel's name for the descriptor, which no link swapped in
// after the open can change.
Result<fs::path> realPathOf(int fd, const fs::path& path) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::error_code ec;
  fs::path real = fs::read_symlink(link, ec);
  if (!ec && real.is_absolute()) return real;
  real = fs::canonical(path, ec);
  if (ec) return fail(notTreeFile(path, "its real place cannot be found"));
  return real;
}

}  // namespace

Result<Bytes> readFile(const fs::path& path, size_t cap) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the open for ever; the type is checked
  // on the open file before any read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(sysError("open " + path.string(), errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) < 0) return fail(sysError("stat " + path.string(), errno));
  if (S_ISDIR(st.st_mode)) return fail(sysError("read " + path.string(), EISDIR));
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return fail(Error("read " + path.string() + ": not a regular file"));
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > cap) return fail(tooLarge(path, cap));
  Bytes out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  TRY(readInto(fd, out, cap, path, true));
  return out;
}

TreeFile& TreeFile::operator=(TreeFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

TreeFile::~TreeFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Opens rel below the folder root with the kernel refusing, on the way, any symbolic link, any
// ".." above root and any magic link: what opens is then the tree's own file without resolving
// its real path (which took several system calls per file). Answers the descriptor, -1 with errno
// set when the kernel refused or failed, or -2 when this way cannot decide (no openat2 here, or a
// path not written as root's own child) and the full check must run.
int openBeneath(const fs::path& root, const fs::path& path, uint64_t flags) {
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return -2;
  std::string_view r = root.native(), p = path.native();
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (r.empty() || p.size() <= r.size() + 1 || !p.starts_with(r) || (r != "/" && p[r.size()] != '/')) return -2;
  std::string_view rel = p.substr(r == "/" ? 1 : r.size() + 1);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return -2;
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string relText(rel);
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, relText.c_str(), &how, sizeof how));
  int e = errno;
  ::close(dir);
  if (fd >= 0) return fd;
  // Kernels without it, and sandboxes that filter it, answer ENOSYS or EPERM: from then on the full
  // check serves alone.
  if (e == ENOSYS || e == EPERM) {
    unavailable.store(true, std::memory_order_relaxed);
    return -2;
  }
  // A link on the way (ELOOP), a climb out or an absolute link (EXDEV), and what a kernel may not
  // know of the request (EINVAL, E2BIG, EAGAIN): the full check decides, by the real path.
  if (e == ELOOP || e == EXDEV || e == EINVAL || e == E2BIG || e == EAGAIN) return -2;
  errno = e;
  return -1;
}

}  // namespace

Result<TreeFile> TreeFile::open(const fs::path& root, const fs::path& path) {
  TreeFile f;
  f.path_ = path;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open (and its thread) for ever.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  f.fd_ = openBeneath(root, path, kFlags);
  if (f.fd_ == -1) return fail(sysError("open " + path.string(), errno));
  bool checked = f.fd_ >= 0;
  if (!checked) {
    f.fd_ = ::open(path.c_str(), kFlags);
    if (f.fd_ < 0) {
      if (errno == ELOOP) return fail(notTreeFile(path, "a symbolic link"));
      return fail(sysError("open " + path.string(), errno));
    }
  }
  struct stat st;
  if (::fstat(f.fd_, &st) != 0) return fail(sysError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail(notTreeFile(path, S_ISDIR(st.st_mode) ? "a folder" : "not a regular file"));
  if (!checked) {
    std::error_code ec;
    fs::path realRoot = fs::canonical(root, ec);
    if (ec) return fail(notTreeFile(path, "the folder it belongs to cannot be resolved"));
    fs::path real = TRY(realPathOf(f.fd_, path));
    if (!underRoot(real, realRoot)) return fail(notTreeFile(path, "outside the backup folder"));
  }
  // Reads block as usual again. Of the status flags F_SETFL changes, the open set only O_NONBLOCK,
  // so clearing them all needs no F_GETFL first.
  ::fcntl(f.fd_, F_SETFL, 0);
  f.size_ = static_cast<uint64_t>(st.st_size);
  return f;
}

Result<Bytes> TreeFile::readAll(size_t cap) {
  if (size_ > cap) return fail(tooLarge(path_, cap));
  Bytes out;
  out.reserve(static_cast<size_t>(size_));
  TRY(readInto(fd_, out, cap, path_, true));
  return out;
}

Result<Bytes> TreeFile::readUpTo(size_t n) {
  Bytes out;
  out.reserve(std::min<uint64_t>(n, size_));
  TRY(readInto(fd_, out, n, path_, false));
  return out;
}

Status TreeFile::copyTo(const fs::path& dst, mode_t mode, AtomicFile::Sync sync) {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(sysError("read " + path_.string(), errno));
  AtomicFile out = TRY(AtomicFile::create(dst, mode, sync));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + path_.string(), errno));
    }
    if (n == 0) break;
    TRY(out.write(ByteView(buf, static_cast<size_t>(n))));
  }
  return out.commit();
}

Status checkTreeFolder(const fs::path& root, const fs::path& folder) {
  int fd = openBeneath(root, folder, O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return ok();
  }
  if (fd == -1) return fail(sysError("open " + folder.string(), errno));
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return fail(sysError("open " + folder.string(), ec.value()));
  fs::path realRoot = fs::canonical(root, ec);
  if (ec || !underRoot(real, realRoot)) return fail(notTreeFile(folder, "outside the backup folder"));
  return ok();
}

Status checkPathText(std::string_view path) {
  // PATH_MAX counts the terminating NUL.
  if (path.size() >= PATH_MAX) return fail(Error(std::string(errPathTooLong.text), errPathTooLong));
  if (path.find('\0') != std::string_view::npos)
    return fail(Error(std::string(errUnsafePath.text) + ": a NUL byte in a path", errUnsafePath));
  return ok();
}

Status checkTreeRoot(std::string_view root) {
  TRY(checkPathText(root));
  auto notATree = [] { return fail(Error(std::string(errNotATree.text), errNotATree)); };
  if (root.empty()) return fail(Error(std::string(errTreePathEmpty.text), errTreePathEmpty));
  if (root.front() != '/' || cleanPath(root) == "/") return notATree();
  std::string path(root);
  struct stat st{}, top{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return notATree();
  // A link to the root folder is the whole disk as much as "/" itself.
  if (::stat("/", &top) == 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino) return notATree();
  return ok();
}

Result<Bytes> readTreeFile(const fs::path& root, const fs::path& path, size_t cap) {
  TreeFile f = TRY(TreeFile::open(root, path));
  return f.readAll(cap);
}

Result<std::string> readTextFile(const fs::path& path, size_t cap) {
  Bytes b = TRY(readFile(path, cap));
  return std::string(b.begin(), b.end());
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

}  // namespace tovrax
