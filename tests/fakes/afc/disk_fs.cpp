// The on-disk tree of the simulated file service: device paths resolved inside one host folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "fakes/afc/fake_afc.h"

namespace tovrax::fakes {

using namespace afc;

namespace {

// Returns an empty string when realpath fails and leaves errno as realpath set it; resolve and
// open read errno straight after an empty result to choose the status code.
std::string realOf(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string s = r;
  std::free(r);
  return s;
}

// Checks containment on whole path components, not just the text prefix: with root "/srv/t",
// "/srv/t/a" is inside but "/srv/t2" is not, because the character after the prefix must be '/'. A
// root of "/" is its own case, since its prefix already ends in the separator.
bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

// Flattens seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
int64_t ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

DiskAfcFs::DiskAfcFs(std::string root, std::string model) : model_(std::move(model)) {
  // The root is stored with its links resolved because under() compares it with realpath results;
  // a root given through a link would otherwise match nothing. When it cannot be resolved, the
  // path is kept as given.
  std::string real = realOf(root);
  root_ = real.empty() ? root : real;
}

DiskAfcFs::~DiskAfcFs() {
  // Handles the client never closed still own a descriptor, so they are released here.
  for (auto& [_, fd] : fds_) ::close(fd);
}

uint64_t DiskAfcFs::resolve(const std::string& path, std::string& host, bool mustExist) const {
  // With mustExist false, host keeps its last component unresolved, so callers such as remove and
  // rename act on a link itself. With mustExist true, host becomes the fully resolved path, and
  // both the entry and its parent have been checked against the root.
  std::string clean = cleanPath("/" + path);
  host = clean == "/" ? root_ : root_ + clean;
  // The folder holding the entry must lie inside the root once links are resolved; the entry
  // itself may be a link pointing anywhere (it is followed only where checked again).
  std::string parent = clean == "/" ? root_ : realOf(host.substr(0, host.rfind('/')));
  // An unresolvable parent answers "not found" whatever errno says. For root "/srv/t" and path
  // "/a/b", the parent checked is "/srv/t/a".
  if (parent.empty()) return kStatusObjectNotFound;
  if (!under(parent, root_)) return kStatusPermDenied;
  if (mustExist) {
    std::string real = realOf(host);
    if (real.empty()) return afcStatusOfErrno(errno);
    if (!under(real, root_)) return kStatusPermDenied;
    host = real;
  }
  return kStatusSuccess;
}

uint64_t DiskAfcFs::list(const std::string& path, std::vector<std::string>& names) {
  std::string host;
  if (uint64_t c = resolve(path, host, true)) return c;
  DIR* d = ::opendir(host.c_str());
  if (!d) return afcStatusOfErrno(errno);
  std::vector<std::string> rest;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") rest.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order, so sorting keeps listings repeatable; the two dot entries are
  // left out above and put back in front.
  std::sort(rest.begin(), rest.end());
  names = {".", ".."};
  names.insert(names.end(), rest.begin(), rest.end());
  return kStatusSuccess;
}

uint64_t DiskAfcFs::stat(const std::string& path, AfcPairs& pairs) {
  std::string host;
  if (uint64_t c = resolve(path, host)) return c;
  struct stat st;
  // lstat describes a link itself, so a link whose target is missing still has stat pairs.
  if (::lstat(host.c_str(), &st) != 0) return afcStatusOfErrno(errno);
  std::string type = S_ISDIR(st.st_mode) ? std::string(kTypeDir)
                     : S_ISLNK(st.st_mode) ? std::string(kTypeLink)
                     : S_ISREG(st.st_mode) ? std::string(kTypeFile)
                     : S_ISFIFO(st.st_mode) ? "S_IFIFO"
                     : S_ISSOCK(st.st_mode) ? "S_IFSOCK"
                     : S_ISCHR(st.st_mode) ? "S_IFCHR"
                                           : "S_IFBLK";
  pairs = {
      {std::string(kStatSize), std::to_string(st.st_size)},
      {std::string(kStatBlocks), std::to_string(st.st_blocks)},
      {std::string(kStatNlink), std::to_string(st.st_nlink)},
      {std::string(kStatType), type},
      {std::string(kStatMode), std::to_string(st.st_mode)},
      {std::string(kStatMtime), std::to_string(ns(st.st_mtim))},
      {std::string(kStatBirthtime), std::to_string(ns(st.st_ctim))},
  };
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so the string is built from the returned length; a
    // failure yields an empty target.
    ssize_t n = ::readlink(host.c_str(), buf, sizeof buf);
    pairs.emplace_back(std::string(kStatLinkTarget), std::string(buf, n > 0 ? size_t(n) : 0));
  }
  return kStatusSuccess;
}

uint64_t DiskAfcFs::makeDir(const std::string& path) {
  std::string clean = cleanPath("/" + path);
  std::string cur;
  size_t i = 1;
  // Creates one level per round: for "/a/b", cur is "/a" and i becomes 3, then cur is "/a/b" and i
  // becomes 5, past the length of 4, which ends the loop. For "/" the loop never runs and the call
  // succeeds.
  while (i <= clean.size() && clean != "/") {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    cur = clean.substr(0, j);
    i = j + 1;
    std::string host;
    // Resolving again at each level checks the folder made or passed in the previous round, so a
    // link in the middle that leads outside the root is refused before anything is created beneath
    // it.
    if (uint64_t c = resolve(cur, host)) return c;
    if (::mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) return afcStatusOfErrno(errno);
    struct stat st;
    // EEXIST does not say what is there. This stat follows links, so a link to a directory is
    // accepted as a level while a regular file is refused.
    if (::stat(host.c_str(), &st) != 0) return afcStatusOfErrno(errno);
    if (!S_ISDIR(st.st_mode)) return kStatusObjectExists;
  }
  return kStatusSuccess;
}

uint64_t DiskAfcFs::remove(const std::string& path) {
  std::string host;
  if (uint64_t c = resolve(path, host)) return c;
  if (host == root_) return kStatusPermDenied;
  // unlink is tried first because it handles files and links without following them. For a
  // directory it fails with EISDIR or EPERM, depending on the system, and only then is rmdir
  // tried.
  if (::unlink(host.c_str()) == 0) return kStatusSuccess;
  if (errno != EISDIR && errno != EPERM) return afcStatusOfErrno(errno);
  // A non-empty directory may be reported as either EEXIST or ENOTEMPTY; folding them together
  // gives the client one status.
  if (::rmdir(host.c_str()) != 0) return afcStatusOfErrno(errno == EEXIST ? ENOTEMPTY : errno);
  return kStatusSuccess;
}

uint64_t DiskAfcFs::removeAll(const std::string& path) {
  std::string host;
  if (uint64_t c = resolve(path, host)) return c;
  if (host == root_) return kStatusPermDenied;
  struct stat st;
  // remove_all treats a missing path as success with nothing removed, so this check is what
  // produces the "not found" answer.
  if (::lstat(host.c_str(), &st) != 0) return afcStatusOfErrno(errno);
  std::error_code ec;
  std::filesystem::remove_all(host, ec);  // does not follow links
  return ec ? afcStatusOfErrno(ec.value()) : kStatusSuccess;
}

uint64_t DiskAfcFs::rename(const std::string& from, const std::string& to) {
  std::string a, b;
  // Neither path has its last component followed, so renaming a link moves the link, and an
  // existing link at the destination is replaced rather than its target.
  if (uint64_t c = resolve(from, a)) return c;
  if (uint64_t c = resolve(to, b)) return c;
  if (a == root_ || b == root_) return kStatusPermDenied;
  return ::rename(a.c_str(), b.c_str()) == 0 ? kStatusSuccess : afcStatusOfErrno(errno);
}

uint64_t DiskAfcFs::makeLink(uint64_t type, const std::string& target, const std::string& link) {
  std::string l;
  if (uint64_t c = resolve(link, l)) return c;
  // The target text is stored as given, without being resolved or needing to exist; where it leads
  // is checked when a later call follows the link.
  if (type == kLinkSymbolic) return ::symlink(target.c_str(), l.c_str()) == 0 ? kStatusSuccess : afcStatusOfErrno(errno);
  if (type != kLinkHard) return kStatusInvalidArg;
  std::string t;
  // A hard link needs an existing target, so it is resolved through links and must end inside the
  // root.
  if (uint64_t c = resolve(target, t, true)) return c;
  return ::link(t.c_str(), l.c_str()) == 0 ? kStatusSuccess : afcStatusOfErrno(errno);
}

uint64_t DiskAfcFs::setFileTime(const std::string& path, uint64_t t) {
  std::string host;
  if (uint64_t c = resolve(path, host, true)) return c;
  struct timespec times[2];
  // UTIME_OMIT leaves the access time alone, and the tv_sec beside it is then ignored. The
  // modification time is split, so 1500000000 becomes 1 s and 500000000 ns.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(t / 1000000000);
  times[1].tv_nsec = long(t % 1000000000);
  return ::utimensat(AT_FDCWD, host.c_str(), times, 0) == 0 ? kStatusSuccess : afcStatusOfErrno(errno);
}

uint64_t DiskAfcFs::open(const std::string& path, uint64_t mode, uint64_t& handle) {
  int flags;
  switch (mode) {
    case kModeReadOnly: flags = O_RDONLY; break;
    case kModeReadWrite: flags = O_RDWR; break;
    case kModeWriteTruncate: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case kModeReadWriteTruncate: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case kModeAppend: flags = O_WRONLY | O_CREAT | O_APPEND; break;
    case kModeReadAppend: flags = O_RDWR | O_CREAT | O_APPEND; break;
    default: return kStatusInvalidArg;
  }
  std::string host;
  if (uint64_t c = resolve(path, host)) return c;
  // A link is followed only when it stays inside the root.
  struct stat st;
  // A failed lstat is not an error here, because the creating modes may be about to make the file.
  // A link with a missing target is refused in every mode, so a create never goes through it.
  if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string real = realOf(host);
    if (real.empty()) return afcStatusOfErrno(errno);
    if (!under(real, root_)) return kStatusPermDenied;
    host = real;
  }
  // O_NONBLOCK keeps the open of a FIFO for reading from waiting for a writer, and O_CLOEXEC keeps
  // the descriptor out of programs the process starts.
  int fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return afcStatusOfErrno(errno);
  // A directory can be opened read-only without an error, so the type is checked on the descriptor
  // before a handle is given out.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kStatusObjectIsDir;
  }
  std::lock_guard lock(mu_);
  // Handles count up from 1 and are not reused during the life of this object, so a closed handle
  // stays invalid.
  handle = nextHandle_++;
  fds_[handle] = fd;
  return kStatusSuccess;
}

uint64_t DiskAfcFs::read(uint64_t handle, std::span<uint8_t> buf, size_t& n) {
  int fd;
  {
    // mu_ covers only the handle lookup, so a slow read does not hold up calls on other handles.
    std::lock_guard lock(mu_);
    auto it = fds_.find(handle);
    if (it == fds_.end()) return kStatusInvalidArg;
    fd = it->second;
  }
  ssize_t r;
  do r = ::read(fd, buf.data(), buf.size());
  while (r < 0 && errno == EINTR);
  // EBADF also means the file was opened without read access, which is answered as a bad argument,
  // like an unknown handle.
  if (r < 0) return errno == EBADF ? kStatusInvalidArg : afcStatusOfErrno(errno);
  n = size_t(r);
  return kStatusSuccess;
}

uint64_t DiskAfcFs::write(uint64_t handle, ByteView data) {
  int fd;
  {
    std::lock_guard lock(mu_);
    auto it = fds_.find(handle);
    if (it == fds_.end()) return kStatusInvalidArg;
    fd = it->second;
  }
  size_t off = 0;
  // write may accept only part of the data, so the loop goes on from off until everything is
  // stored; an error part-way leaves the earlier bytes in the file.
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EBADF ? kStatusInvalidArg : afcStatusOfErrno(errno);
    }
    off += size_t(w);
  }
  return kStatusSuccess;
}

uint64_t DiskAfcFs::close(uint64_t handle) {
  int fd;
  {
    std::lock_guard lock(mu_);
    auto it = fds_.find(handle);
    if (it == fds_.end()) return kStatusInvalidArg;
    fd = it->second;
    // The handle is dropped before the descriptor is closed, so it is gone even if close reports
    // an error, and a second close answers "invalid argument".
    fds_.erase(it);
  }
  return ::close(fd) == 0 ? kStatusSuccess : afcStatusOfErrno(errno);
}

uint64_t DiskAfcFs::truncate(uint64_t handle, uint64_t size) {
  std::lock_guard lock(mu_);
  auto it = fds_.find(handle);
  if (it == fds_.end()) return kStatusInvalidArg;
  return ::ftruncate(it->second, off_t(size)) == 0 ? kStatusSuccess : afcStatusOfErrno(errno);
}

uint64_t DiskAfcFs::lock(uint64_t handle, uint64_t op) {
  int fd;
  {
    std::lock_guard lock(mu_);
    auto it = fds_.find(handle);
    if (it == fds_.end()) return kStatusInvalidArg;
    fd = it->second;
  }
  // Never wait inside the service: a held lock answers "would block".
  return ::flock(fd, int(op) | LOCK_NB) == 0 ? kStatusSuccess : afcStatusOfErrno(errno);
}

AfcPairs DiskAfcFs::deviceInfo() {
  // Zeroed first, so a failing statvfs reports sizes of 0. Block counts are in units of f_frsize:
  // 1000 blocks of 4096 bytes make 4096000.
  struct statvfs v{};
  ::statvfs(root_.c_str(), &v);
  return {
      {std::string(kInfoModel), model_},
      {std::string(kInfoTotalBytes), std::to_string(uint64_t(v.f_blocks) * v.f_frsize)},
      {std::string(kInfoFreeBytes), std::to_string(uint64_t(v.f_bavail) * v.f_frsize)},
      {std::string(kInfoBlockSize), std::to_string(uint64_t(v.f_bsize))},
  };
}

}  // namespace tovrax::fakes
