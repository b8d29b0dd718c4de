#include "backup/handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backup/backup_protocol.h"
#include "backup/device_link.h"
#include "base/bytes.h"
#include "base/files.h"
#include "base/log.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
namespace {

using plist::Value;
using plist::ValuePtr;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A request path inside the local folder; ".." is resolved as long as it stays inside.
Result<fs::path> localPath(const DeviceLinkConn& c, std::string_view rel) {
  return containedPath(c.localDir(), rel, DotDot::resolveInside);
}

std::string textOf(const ValuePtr& v) { return v && v->isString() ? v->str() : ""; }

bool existsNoFollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates a fresh file at path. An existing file there may be a hard link into a backup record
// (staging copies share inodes with the record), so it is removed first and never written through.
Result<int> createReplacing(const fs::path& path, mode_t mode) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return fail(sysError("remove " + path.string(), errno));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("create " + path.string(), errno));
  return fd;
}

Status statusOk(DeviceLinkConn& c) { return c.sendStatusResponse(0, "", nullptr); }

// Reads and drops n bytes of the stream.
Status skipBytes(Stream& r, uint64_t n) {
  uint8_t buf[16384];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    TRY(readFull(r, std::span<uint8_t>(buf, want)));
    n -= want;
  }
  return ok();
}

}  // namespace

bool uploadFilterAllows(const std::vector<std::string>& filter, std::string_view deviceName,
                        std::string_view hostName) {
  if (filter.empty()) return true;
  size_t slash = hostName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? hostName : hostName.substr(slash + 1);
  for (auto n : proto::kAlwaysUploadedNames)
    if (base == n) return true;
  for (const auto& f : filter)
    if (!f.empty() && deviceName.find(f) != std::string_view::npos) return true;
  return false;
}

Result<uint64_t> freeDiskBytes(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) < 0) return fail(sysError("statfs " + path.string(), errno));
  return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}

Status copyTree(const fs::path& source, const fs::path& target) {
  struct stat st;
  if (::stat(source.c_str(), &st) < 0) return fail(sysError("stat " + source.string(), errno));
  if (S_ISDIR(st.st_mode)) {
    TRY(ensureDir(target, st.st_mode & 07777));
    DIR* d = ::opendir(source.c_str());
    if (!d) return fail(sysError("open " + source.string(), errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) TRY(copyTree(source / n, target / n));
    return ok();
  }
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return fail(sysError("open " + source.string(), errno));
  Fd out;
  out.fd = TRY(createReplacing(target, 0666));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + source.string(), errno));
    }
    if (n == 0) break;
    TRY(writeAllFd(out.fd, ByteView(buf, static_cast<size_t>(n)), target));
  }
  if (::fchmod(out.fd, st.st_mode & 07777) < 0) return fail(sysError("chmod " + target.string(), errno));
  return ok();
}

Status handleCreateDirectory(DeviceLinkConn& c, const Message& m) {
  if (m.size() < 2) return statusOk(c);
  fs::path p = TRY_CTX("create directory", localPath(c, textOf(m[1])));
  TRY_CTX("create directory", ensureDir(p, 0755));
  return statusOk(c);
}

Status handleGetFreeDiskSpace(DeviceLinkConn& c, const Message&) {
  auto n = freeDiskBytes(c.localDir());
  uint64_t count = kFallbackFreeBytes;
  if (n) {
    count = *n;
  } else {
    log::warn("free space unknown, reporting 1 GiB to the device", {{"error", n.error().text()}});
  }
  return c.sendStatusResponse(0, "", Value::unsignedInteger(count));
}

Status handleMoveItems(DeviceLinkConn& c, const Message& m) {
  if (m.size() < 2 || !m[1]->isDict()) return statusOk(c);
  const ValuePtr& pairs = m[1];
  fs::path root = c.localDir();
  for (size_t i = 0; i < pairs->keys().size(); ++i) {
    const ValuePtr& to = pairs->values()[i];
    if (!to || !to->isString()) continue;
    fs::path src = TRY_CTX("move items", localPath(c, pairs->keys()[i]));
    fs::path dst = TRY_CTX("move items", localPath(c, to->str()));
    if (src == root || dst == root) continue;
    if (!c.uploadFilter.empty() && !existsNoFollow(src)) continue;
    TRY_CTX("move items", ensureDir(dst.parent_path(), 0755));
    if (::rename(src.c_str(), dst.c_str()) < 0)
      return fail(wrap("move items", sysError("rename " + src.string() + " " + dst.string(), errno)));
  }
  return statusOk(c);
}

Status handleRemoveItems(DeviceLinkConn& c, const Message& m) {
  if (m.size() < 2) return statusOk(c);
  if (m[1]->isArray()) {
    fs::path root = c.localDir();
    for (const auto& item : m[1]->items()) {
      std::string rel = textOf(item);
      if (rel.empty()) continue;
      auto p = localPath(c, rel);
      if (!p || *p == root) continue;
      std::error_code ec;
      fs::remove_all(*p, ec);
    }
  }
  return statusOk(c);
}

Status handleCopyItem(DeviceLinkConn& c, const Message& m) {
  if (m.size() < 3) return statusOk(c);
  fs::path src = TRY_CTX("copy item", localPath(c, textOf(m[1])));
  fs::path dst = TRY_CTX("copy item", localPath(c, textOf(m[2])));
  if (!c.uploadFilter.empty() && !existsNoFollow(src)) return statusOk(c);
  TRY_CTX("copy item", ensureDir(dst.parent_path(), 0755));
  TRY_CTX("copy item", copyTree(src, dst));
  return statusOk(c);
}

Status handleUnsupportedRequest(DeviceLinkConn& c, const Message&) {
  return c.sendStatusResponse(static_cast<uint64_t>(proto::kStatusUnsupported), proto::kUnsupportedText, nullptr);
}

Status handleContentsOfDirectory(DeviceLinkConn& c, const Message& m) {
  ValuePtr empty = Value::emptyDict();
  if (m.size() < 2) return c.sendStatusResponse(0, "", empty);
  auto dir = localPath(c, textOf(m[1]));
  if (!dir) return c.sendStatusResponse(0, "", empty);
  DIR* d = ::opendir(dir->c_str());
  if (!d) return c.sendStatusResponse(0, "", empty);
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Not following links, so a link shows as a link with its own size.
    if (::lstat((*dir / n).c_str(), &st) < 0) continue;
    std::string_view type = S_ISDIR(st.st_mode)   ? proto::kFileTypeDirectory
                            : S_ISLNK(st.st_mode) ? proto::kFileTypeSymlink
                                                  : proto::kFileTypeRegular;
    keys.push_back(n);
    values.push_back(Value::dict({{proto::kKeyFileType, type},
                                  {proto::kKeyFileSize, static_cast<uint64_t>(st.st_size)},
                                  {proto::kKeyFileModificationDate,
                                   plist::Date::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec))}}));
  }
  ::closedir(d);
  return c.sendStatusResponse(0, "", Value::dict(std::move(keys), std::move(values)));
}

Status handleDownloadFiles(DeviceLinkConn& c, const Message& m) {
  Stream& w = c.writer();
  auto frameHeader = [](uint32_t len, uint8_t* out) {
    out[0] = static_cast<uint8_t>(len >> 24);
    out[1] = static_cast<uint8_t>(len >> 16);
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
  };
  std::vector<std::string> errKeys;
  std::vector<ValuePtr> errValues;
  if (m.size() >= 2 && m[1]->isArray()) {
    Bytes buf(5 + proto::kMaxDownloadChunk);
    buf[4] = proto::kCodeFileData;
    for (const auto& item : m[1]->items()) {
      std::string name = textOf(item);
      Bytes nameFrame(4 + name.size());
      frameHeader(static_cast<uint32_t>(name.size()), nameFrame.data());
      std::memcpy(nameFrame.data() + 4, name.data(), name.size());
      TRY_CTX("download files", w.write(nameFrame));

      Fd in;
      Error openErr("");
      auto p = localPath(c, name);
      if (!p) {
        openErr = p.error();
      } else {
        in.fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
        if (in.fd >= 0) {
          struct stat st;
          if (::fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            in.reset();
            errno = EISDIR;
          }
        }
        if (in.fd < 0) openErr = sysError("open " + p->string(), errno);
      }
      if (in.fd < 0) {
        backupDebugf("download %s: %s", name.c_str(), openErr.what());
        const std::string& text = openErr.text();
        errKeys.push_back(name);
        errValues.push_back(Value::dict({{proto::kKeyFileErrorString, text},
                                         {proto::kKeyFileErrorCode, Value::integer(proto::kStatusFileError)}}));
        Bytes frame(5 + text.size());
        frameHeader(static_cast<uint32_t>(text.size() + 1), frame.data());
        frame[4] = proto::kCodeLocalError;
        std::memcpy(frame.data() + 5, text.data(), text.size());
        TRY_CTX("download files", w.write(frame));
        continue;
      }
      uint64_t sent = 0;
      for (;;) {
        ssize_t n = ::read(in.fd, buf.data() + 5, proto::kMaxDownloadChunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(wrap("download files", sysError("read " + p->string(), errno)));
        }
        if (n == 0) break;
        frameHeader(static_cast<uint32_t>(n + 1), buf.data());
        TRY_CTX("download files", w.write(ByteView(buf.data(), static_cast<size_t>(n) + 5)));
        sent += static_cast<uint64_t>(n);
      }
      in.reset();
      static constexpr uint8_t kEnd[5] = {0, 0, 0, 1, proto::kCodeSuccess};
      TRY_CTX("download files", w.write(ByteView(kEnd, 5)));
      backupDebugf("download %s: %llu bytes", name.c_str(), static_cast<unsigned long long>(sent));
    }
  }
  static constexpr uint8_t kTerminator[4] = {0, 0, 0, 0};
  TRY_CTX("download files", w.write(ByteView(kTerminator, 4)));
  if (errKeys.empty()) return statusOk(c);
  return c.sendStatusResponse(static_cast<uint64_t>(proto::kStatusMultiStatus), proto::kMultiStatusText,
                              Value::array({Value::dict(std::move(errKeys), std::move(errValues))}));
}

Status handleUploadFiles(DeviceLinkConn& c, const Message&) {
  BufferedStream& r = c.reader();
  // Larger than the read buffer, so file data goes from the socket to the file in one copy; what
  // the buffer already holds is written from there.
  Bytes data(1 << 20);
  for (;;) {
    auto deviceName = c.readFrameString(kMaxFrameName);
    if (!deviceName) {
      backupDebugf("upload: reading the device name failed: %s", deviceName.error().what());
      return fail(wrap("upload files", std::move(deviceName).error()));
    }
    if (deviceName->empty()) return statusOk(c);
    Bytes hostName = TRY_CTX("upload files", c.readFrameString(kMaxFrameName));
    std::string dname = toString(*deviceName), hname = toString(hostName);
    backupDebugf("upload %s -> %s", dname.c_str(), hname.c_str());

    bool accepted = uploadFilterAllows(c.uploadFilter, dname, hname);
    fs::path path;
    Fd out;
    if (accepted) {
      path = TRY_CTX("upload files", localPath(c, hname));
      TRY_CTX("upload files", ensureDir(path.parent_path(), 0755));
      out.fd = TRY_CTX("upload files", createReplacing(path, 0666));
    }
    uint64_t written = 0;
    for (;;) {
      uint8_t hdr[5];
      TRY_CTX("upload files", readFull(r, hdr));
      uint32_t n = Cursor(ByteView(hdr, 4)).be32();
      uint8_t code = hdr[4];
      uint64_t payload = n > 0 ? n - 1 : 0;
      if (code == proto::kCodeSuccess) break;
      if (code == proto::kCodeLocalError || code == proto::kCodeRemoteError) {
        (void)skipBytes(r, payload);
        break;
      }
      if (code != proto::kCodeFileData)
        return fail("upload files: unknown block code " + std::to_string(code) + " for " + hname);
      while (payload > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(payload, data.size()));
        ByteView ahead = r.buffered();
        const uint8_t* from = ahead.data();
        size_t got = std::min(ahead.size(), want);
        if (got > 0) {
          r.consume(got);
        } else {
          got = TRY_CTX("upload files", r.read(std::span<uint8_t>(data.data(), want)));
          if (got == 0) return fail(Error("upload files: " + hname + ": unexpected EOF", errUnexpectedEOF));
          from = data.data();
        }
        if (accepted) TRY_CTX("upload files", writeAllFd(out.fd, ByteView(from, got), path));
        payload -= got;
        written += got;
      }
    }
    out.reset();
    backupDebugf("upload %s: accepted %d, %llu bytes, %s", hname.c_str(), accepted ? 1 : 0,
                 static_cast<unsigned long long>(written), path.c_str());
  }
}

}  // namespace tovrax::backup
