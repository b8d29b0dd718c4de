// Tree operations of the file-service client: walk, pull, push, detailed listing and tree view.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/files.h"
#include "base/log.h"
#include "services/afc.h"
#include "services/afc_copy.h"

namespace tovrax {

namespace {

// "open /a/b: no such file or directory", as the host's error texts read elsewhere.
Error sysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = char(text[0] - 'A' + 'a');
  return Error(std::string(op) + " " + path + ": " + text);
}

std::string hostJoin(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string hostDir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The host's base name: the last element, trailing separators ignored; "/" for the root, "." for "".
std::string hostBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Status writeFd(int fd, const std::string& path, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    p += w;
    n -= size_t(w);
  }
  return ok();
}

// A local file being written under a temporary name beside its target; it replaces the target
// only when everything was written and closed without error, and is removed otherwise.
class LocalTempFile {
 public:
  ~LocalTempFile() { abort(); }

  Status create(const std::string& target) {
    target_ = target;
    // Unique enough with the process's random start and a counter; O_EXCL settles collisions.
    static std::atomic<uint64_t> counter{std::random_device{}()};
    for (int attempt = 0; attempt < 100; attempt++) {
      char suffix[40];
      std::snprintf(suffix, sizeof suffix, ".%012llx.part", (unsigned long long)(counter.fetch_add(1) & 0xffffffffffffULL));
      std::string dir = hostDir(target), base = hostBase(target);
      temp_ = hostJoin(dir, "." + base + suffix);
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) return ok();
      if (errno != EEXIST) return fail(sysError("open", target, errno));
    }
    return fail(sysError("open", target, EEXIST));
  }

  Status write(const uint8_t* p, size_t n) { return writeFd(fd_, target_, p, n); }

  // Closes the file (a failed close is an error: the data may not have reached the disk) and
  // renames it over the target.
  Status commit() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(sysError("close", target_, errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(sysError("rename", target_, errno));
    temp_.clear();
    return ok();
  }

  void abort() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string target_, temp_;
  int fd_ = -1;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Status AfcClient::Walk(std::string_view root, const AfcWalkFunc& fn) {
  Status r = afcWalkDir(std::string(root), fn, true);
  if (!r && r.error().is(AfcSkipAll)) return ok();
  return r;
}

Status AfcClient::afcWalkDir(const std::string& dir, const AfcWalkFunc& fn, bool topLevel) {
  auto names = List(dir);
  if (!names) {
    if (isAfcCode(names.error(), afc::kStatusPermDenied)) return ok();
    if (!topLevel && isAfcCode(names.error(), afc::kStatusObjectNotFound)) return ok();
    return fail(names.error());
  }
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    std::string path = afc::joinPath(dir, name);
    auto info = Stat(path);
    if (!info) {
      if (isAfcCode(info.error(), afc::kStatusPermDenied) || isAfcCode(info.error(), afc::kStatusObjectNotFound))
        continue;
      return fail(info.error());
    }
    if (auto r = fn(path, *info); !r) {
      if (r.error().is(AfcSkipDir)) continue;
      return r;
    }
    if (info->IsDir()) TRY(afcWalkDir(path, fn, false));
  }
  return ok();
}

Status AfcClient::pullFileTo(const std::string& devicePath, const AfcFileInfo& info, const std::string& localPath,
                             uint64_t maxBytes) {
  if (maxBytes > 0 && info.Size > 0 && static_cast<uint64_t>(info.Size) > maxBytes)
    return fail(Error("afc: pull " + devicePath + ": " + std::to_string(info.Size) + " bytes", errFileTooLarge));
  std::string source = devicePath;
  // A relative link is read through its target beside it; an absolute one through the link itself.
  if (info.IsLink() && (info.LinkTarget.empty() || info.LinkTarget[0] != '/'))
    source = afc::joinPath(afc::dirPath(devicePath), info.LinkTarget);
  AfcFile f = TRY(Open(source, afc::kModeReadOnly));
  LocalTempFile out;
  if (auto r = out.create(localPath); !r) {
    (void)f.Close();
    return r;
  }
  // The size the device states may be wrong (or the file may grow): the cap counts what arrives.
  uint64_t copiedBytes = 0;
  Status copied = afc::copyStream([&](std::span<uint8_t> b) { return f.Read(b); },
                                  [&](ByteView b) -> Status {
                                    copiedBytes += b.size();
                                    if (maxBytes > 0 && copiedBytes > maxBytes)
                                      return fail(Error("afc: pull " + devicePath + ": more than " +
                                                            std::to_string(maxBytes) + " bytes",
                                                        errFileTooLarge));
                                    return out.write(b.data(), b.size());
                                  },
                                  info.Size >= afc::kOverlapThreshold);
  if (!copied) {
    (void)f.Close();
    return copied;
  }
  Status committed = out.commit();
  // The device file was only read; its close failure changes nothing that was copied.
  (void)f.Close();
  return committed;
}

Status AfcClient::PullSingleFile(std::string_view devicePath, const std::string& localPath, uint64_t maxBytes) {
  AfcFileInfo info = TRY(Stat(devicePath));
  return pullFileTo(std::string(devicePath), info, localPath, maxBytes);
}

Status AfcClient::Pull(std::string_view devicePath, const std::string& localPath) {
  return pullEntry(std::string(devicePath), localPath, "");
}

Status AfcClient::pullEntry(const std::string& devicePath, const std::string& localRoot, const std::string& rel) {
  AfcFileInfo info = TRY(Stat(devicePath));
  // Every path below the root is built from device-supplied names and must stay under the root.
  std::string local = localRoot;
  if (!rel.empty()) local = TRY(containedPath(localRoot, rel)).string();
  if (info.IsDir()) {
    TRY(ensureDir(local, 0755));
    auto names = TRY(List(devicePath));
    for (const std::string& name : names) {
      if (!afc::isSafeEntryName(name))
        return fail("afc: refusing device entry name \"" + name + "\" in " + devicePath);
      TRY(pullEntry(afc::joinPath(devicePath, name), localRoot, rel.empty() ? name : rel + "/" + name));
    }
    return ok();
  }
  TRY(ensureDir(hostDir(local), 0755));
  return pullFileTo(devicePath, info, local);
}

Status AfcClient::Push(const std::string& localPath, std::string_view devicePath) {
  struct stat st;
  if (::stat(localPath.c_str(), &st) != 0)
    return fail(wrap("afc: push: examine local path", sysError("stat", localPath, errno)));
  std::string topReal;
  if (S_ISDIR(st.st_mode)) {
    char* real = ::realpath(localPath.c_str(), nullptr);
    if (!real) return fail(wrap("afc: push: examine local path", sysError("realpath", localPath, errno)));
    topReal = real;
    std::free(real);
  }
  return pushEntry(localPath, std::string(devicePath), topReal, true);
}

Status AfcClient::pushEntry(const std::string& localPath, const std::string& devicePath, const std::string& topReal,
                            bool top) {
  struct stat st;
  if (top) {
    if (::stat(localPath.c_str(), &st) != 0) return fail(sysError("stat", localPath, errno));
  } else {
    if (::lstat(localPath.c_str(), &st) != 0) return fail(sysError("lstat", localPath, errno));
    if (S_ISLNK(st.st_mode)) {
      // Links inside the pushed folder are followed only to regular files inside that folder:
      // a link to a folder could loop back, and any link could reach outside what was chosen.
      char* real = ::realpath(localPath.c_str(), nullptr);
      std::string target = real ? real : "";
      std::free(real);
      bool inside = !target.empty() && target.size() > topReal.size() &&
                    target.compare(0, topReal.size(), topReal) == 0 &&
                    (topReal == "/" || target[topReal.size()] == '/');
      struct stat tst;
      if (!inside || ::stat(target.c_str(), &tst) != 0 || !S_ISREG(tst.st_mode)) {
        log::debug("afc push skips link", {{"path", localPath}, {"target", target}});
        return ok();
      }
      st = tst;
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      log::debug("afc push skips special file", {{"path", localPath}});
      return ok();
    }
  }
  if (!S_ISDIR(st.st_mode)) return pushFile(localPath, devicePath);

  TRY(MkDir(devicePath));
  DIR* d = ::opendir(localPath.c_str());
  if (!d) return fail(sysError("open", localPath, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(sysError("readdirent", localPath, readErr));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    TRY(pushEntry(hostJoin(localPath, name), afc::joinPath(devicePath, name), topReal, false));
  return ok();
}

Status AfcClient::pushFile(const std::string& localPath, const std::string& devicePath) {
  std::string dest = devicePath;
  if (auto info = Stat(devicePath); info && info->IsDir()) dest = afc::joinPath(devicePath, hostBase(localPath));
  FdCloser in(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(sysError("open", localPath, errno));
  AfcFile f = TRY(Open(dest, afc::kModeWriteTruncate));
  struct stat st;
  bool large = ::fstat(in.get(), &st) == 0 && st.st_size >= afc::kOverlapThreshold;
  Status copied = afc::copyStream(
      [&](std::span<uint8_t> b) -> Result<size_t> {
        for (;;) {
          ssize_t n = ::read(in.get(), b.data(), b.size());
          if (n >= 0) return size_t(n);
          if (errno != EINTR) return fail(sysError("read", localPath, errno));
        }
      },
      [&](ByteView b) { return f.Write(b); }, large);
  if (!copied) {
    (void)f.Close();
    return copied;
  }
  // The device may refuse the file only when it is closed; that failure is the push's failure.
  if (auto r = f.Close(); !r) return fail(wrap("afc: close " + dest, r.error()));
  return ok();
}

Result<std::vector<AfcFileInfo>> AfcClient::ListFilesDetail(std::string_view dir, std::string_view pattern) {
  auto names = TRY(List(dir));
  std::string prefix(dir);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::vector<AfcFileInfo> out;
  for (const std::string& name : names) {
    auto m = afc::matchPattern(pattern, name);
    if (!m || !*m) continue;
    auto info = Stat(prefix + name);
    if (!info) continue;
    info->Name = name;
    out.push_back(std::move(*info));
  }
  return out;
}

Status AfcClient::TreeView(std::string_view path, std::string_view prefix, bool last, std::FILE* out) {
  AfcFileInfo info = TRY(Stat(path));
  std::string head = std::string(prefix) + (last ? "`--" : "|--");
  std::string name = hostBase(path);
  if (!info.IsDir()) {
    std::fprintf(out, "%s %s\n", head.c_str(), name.c_str());
    return ok();
  }
  std::fprintf(out, "%s %s/\n", head.c_str(), name.c_str());
  auto names = TRY(List(path));
  std::string childPrefix = std::string(prefix) + (last ? "    " : "|   ");
  for (size_t i = 0; i < names.size(); i++)
    TRY(TreeView(afc::joinPath(path, names[i]), childPrefix, i + 1 == names.size(), out));
  return ok();
}

}  // namespace tovrax
