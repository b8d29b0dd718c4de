// Tree operations of the file-service client: walk, pull, push, detailed listing and tree view.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "base/spawn.h"
#include "services/afc.h"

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

// Read requests in flight while copying from the device, and write requests while copying to it.
constexpr size_t kPipelineDepth = 8;

// Enough read requests to reach the end of a file of this size (its data and the empty answer
// after it), at most the pipeline's depth; a size we do not know gets the full depth.
size_t readWindow(int64_t size) {
  if (size < 0) return kPipelineDepth;
  uint64_t needed = uint64_t(size) / afc::kChunkSize + 2;
  return needed < kPipelineDepth ? size_t(needed) : kPipelineDepth;
}

// Files at least this large are written to disk on a worker while the next pieces arrive.
constexpr int64_t kOverlapThreshold = 1 << 20;

// Hands filled buffers to a worker that writes them in order, so the disk write of one piece
// overlaps the device read of the next. The first write failure is kept and reported by put()
// and finish(); pieces after it are dropped.
class OverlappedWriter {
 public:
  explicit OverlappedWriter(std::function<Status(ByteView)> write) : write_(std::move(write)) {
    for (auto& b : spare_) b.resize(afc::kChunkSize);
    worker_ = spawnJoinable("afc pull writer", [this] { run(); });
  }
  ~OverlappedWriter() { (void)finish(); }

  // Queues buf's first n bytes and gives buf back as an empty buffer (waiting while all are queued).
  Status put(std::vector<uint8_t>& buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return freeCount_ > 0 || !result_; });
    if (!result_) return result_;
    std::vector<uint8_t> empty = std::move(spare_[--freeCount_]);
    queue_.push_back({std::move(buf), n});
    buf = std::move(empty);
    cv_.notify_all();
    return ok();
  }

  Status finish() {
    {
      std::lock_guard lock(mu_);
      if (done_) return result_;
      done_ = true;
      cv_.notify_all();
    }
    worker_.join();
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  static constexpr size_t kSlots = 4;
  struct Piece {
    std::vector<uint8_t> buf;
    size_t n;
  };

  void run() {
    for (;;) {
      Piece p;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      Status w = result_ ? write_(ByteView(p.buf.data(), p.n)) : ok();
      std::lock_guard lock(mu_);
      if (!w && result_) result_ = w;
      spare_[freeCount_++] = std::move(p.buf);
      cv_.notify_all();
    }
  }

  std::function<Status(ByteView)> write_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  std::array<std::vector<uint8_t>, kSlots> spare_;
  size_t freeCount_ = kSlots;
  bool done_ = false;
  Status result_ = ok();
  Worker worker_;
};

bool isAbsoluteTarget(const AfcFileInfo& info) { return !info.LinkTarget.empty() && info.LinkTarget[0] == '/'; }

// What a pull reads for an entry: a relative link through its target beside it (an empty target
// naming the folder), an absolute one through the link itself.
std::string pullSource(const std::string& devicePath, const AfcFileInfo& info) {
  if (info.IsLink() && !isAbsoluteTarget(info)) return afc::joinPath(afc::dirPath(devicePath), info.LinkTarget);
  return devicePath;
}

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

Status AfcClient::copyOpenedFile(AfcFile f, int64_t size, const std::string& devicePath, const std::string& localPath,
                                 uint64_t maxBytes) {
  // Written under a temporary name and renamed at the end, so a failed copy never leaves a cut
  // file, nor destroys an earlier one, at the local path.
  auto out = AtomicFile::create(localPath, 0644, AtomicFile::Sync::RenameOnly);
  if (!out) {
    (void)f.Close();
    return fail(std::move(out).error());
  }
  // The size the device states may be wrong (or the file may grow): the cap counts what arrives.
  uint64_t copiedBytes = 0;
  auto write = [&](ByteView b) -> Status {
    copiedBytes += b.size();
    if (maxBytes > 0 && copiedBytes > maxBytes)
      return fail(Error("afc: pull " + devicePath + ": more than " + std::to_string(maxBytes) + " bytes",
                        errFileTooLarge));
    return out->write(b);
  };
  Status copied = ok();
  if (size >= kOverlapThreshold) {
    OverlappedWriter writer(write);
    copied = readPipelined(f.handle(), readWindow(size),
                           [&](std::vector<uint8_t>& buf, size_t n) { return writer.put(buf, n); });
    Status written = writer.finish();
    if (copied) copied = written;
  } else {
    copied = readPipelined(f.handle(), readWindow(size),
                           [&](std::vector<uint8_t>& buf, size_t n) { return write(ByteView(buf.data(), n)); });
  }
  if (!copied) {
    (void)f.Close();
    return copied;
  }
  Status committed = out->commit();
  // The device file was only read; its close failure changes nothing that was copied.
  (void)f.Close();
  return committed;
}

Status AfcClient::pullFileTo(const std::string& devicePath, const AfcFileInfo& info, const std::string& localPath,
                             uint64_t maxBytes) {
  if (maxBytes > 0 && info.Size > 0 && !info.IsLink() && static_cast<uint64_t>(info.Size) > maxBytes)
    return fail(Error("afc: pull " + devicePath + ": " + std::to_string(info.Size) + " bytes", errFileTooLarge));
  AfcFile f = TRY(Open(pullSource(devicePath, info), afc::kModeReadOnly));
  return copyOpenedFile(f, info.IsLink() ? -1 : info.Size, devicePath, localPath, maxBytes);
}

Status AfcClient::PullSingleFile(std::string_view devicePath, const std::string& localPath, uint64_t maxBytes) {
  AfcFileInfo info = TRY(Stat(devicePath));
  return pullFileTo(std::string(devicePath), info, localPath, maxBytes);
}

Status AfcClient::Pull(std::string_view devicePathView, const std::string& localPath) {
  std::string devicePath(devicePathView);
  AfcFileInfo info = TRY(Stat(devicePath));
  if (info.IsLink()) {
    // The entry the user picked is a link (a folder alias such as /Photos -> DCIM): a relative
    // target inside the area is pulled as what it is, a folder included.
    if (isAbsoluteTarget(info)) {
      // Its target is outside what the area lets us see: only a file opens through the link.
      auto f = Open(devicePath, afc::kModeReadOnly);
      if (!f)
        return fail(wrap("afc: pull " + devicePath + ": the link to " + info.LinkTarget +
                             " leads outside the file area and cannot be pulled",
                         std::move(f).error()));
      if (auto r = ensureDir(hostDir(localPath), 0755); !r) {
        (void)f->Close();
        return r;
      }
      return copyOpenedFile(*f, -1, devicePath, localPath);
    }
    std::string target = pullSource(devicePath, info);
    if (auto t = Stat(target); t && t->IsDir()) return pullEntry(target, *t, localPath, "");
  }
  return pullEntry(devicePath, info, localPath, "");
}

Status AfcClient::pullEntry(const std::string& devicePath, const AfcFileInfo& info, const std::string& localRoot,
                            const std::string& rel) {
  // Every path below the root is built from device-supplied names and must stay under the root.
  std::string local = localRoot;
  if (!rel.empty()) local = TRY(containedPath(localRoot, rel)).string();
  if (info.IsDir()) {
    TRY(ensureDir(local, 0755));
    auto names = TRY(List(devicePath));
    for (const std::string& name : names) {
      if (!afc::isSafeEntryName(name))
        return fail("afc: refusing device entry name \"" + name + "\" in " + devicePath);
      std::string child = afc::joinPath(devicePath, name);
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      AfcFileInfo childInfo = TRY(Stat(child));
      if (childInfo.IsLink()) {
        TRY(pullLinkInside(child, childInfo, localRoot, childRel));
        continue;
      }
      TRY(pullEntry(child, childInfo, localRoot, childRel));
    }
    return ok();
  }
  TRY(ensureDir(hostDir(local), 0755));
  return pullFileTo(devicePath, info, local);
}

Status AfcClient::pullLinkInside(const std::string& devicePath, const AfcFileInfo& info, const std::string& localRoot,
                                 const std::string& rel) {
  // A link inside a pulled folder is copied only as the file it names: following it into a
  // folder could loop (a link to a parent) or copy far more than was picked.
  auto skip = [&](std::string_view why, const std::optional<Error>& err = std::nullopt) {
    if (err)
      log::warn("afc pull skips link", {{"path", devicePath}, {"target", info.LinkTarget}, {"reason", why}, {"error", *err}});
    else
      log::warn("afc pull skips link", {{"path", devicePath}, {"target", info.LinkTarget}, {"reason", why}});
    return ok();
  };
  std::string source = pullSource(devicePath, info);
  int64_t size = -1;
  if (!isAbsoluteTarget(info)) {
    auto target = Stat(source);
    if (!target) return skip("target cannot be examined", target.error());
    if (target->IsDir()) return skip("link to a folder");
    if (!target->IsLink()) size = target->Size;
  }
  auto f = Open(source, afc::kModeReadOnly);
  if (!f) return skip("target cannot be opened", f.error());
  auto local = containedPath(localRoot, rel);
  if (!local) {
    (void)f->Close();
    return fail(std::move(local).error());
  }
  return copyOpenedFile(*f, size, devicePath, local->string());
}

Status AfcClient::Push(const std::string& localPath, std::string_view devicePath) {
  struct stat st;
  if (::stat(localPath.c_str(), &st) != 0)
    return fail(wrap("afc: push: examine local path", sysError("stat", localPath, errno)));
  // A FIFO, socket or device (such as /dev/zero) would block or stream without end: only files
  // and folders are sent, and this is settled before anything is read.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
    return fail("afc: push: " + localPath + " is neither a regular file nor a folder");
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
  // Opened without blocking and checked on the descriptor: the path may have been swapped for a
  // FIFO since it was examined, and opening a FIFO for reading would wait for a writer.
  FdCloser in(::open(localPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return fail(sysError("open", localPath, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(sysError("stat", localPath, errno));
  if (!S_ISREG(st.st_mode)) return fail("afc: push: " + localPath + " is not a regular file");
  AfcFile f = TRY(Open(dest, afc::kModeWriteTruncate));
  Status copied = writePipelined(f.handle(), kPipelineDepth, [&](std::span<uint8_t> b) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(in.get(), b.data(), b.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return fail(sysError("read", localPath, errno));
    }
  });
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
