#include "services/streaming_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "device/framing.h"
#include "device/manager.h"
#include "services/reply_text.h"

namespace tovrax {

namespace sz = streamzip;
using plist::ValuePtr;

namespace {

// Decoded once at start-up; a broken constant stops the program there rather than at an install.
Bytes initZipExtraField() {
  Bytes out;
  int hi = -1;
  for (char c : sz::kExtraFieldHex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) {
      std::fprintf(stderr, "streaming installer: bad extra field text\n");
      std::abort();
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0 || out.size() != sz::kExtraFieldSize) {
    std::fprintf(stderr, "streaming installer: bad extra field text\n");
    std::abort();
  }
  return out;
}

const Bytes kExtraField = initZipExtraField();

std::string durationText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Bytes localHeader(std::string_view name, uint32_t crc, uint32_t size) {
  ByteWriter w(sz::kLocalHeaderSize + name.size() + sz::kExtraFieldSize);
  w.le32(sz::kLocalHeaderSignature)
      .le16(sz::kVersionNeeded)
      .le16(0)
      .le16(sz::kMethodStored)
      .le16(sz::kDosTime)
      .le16(sz::kDosDate)
      .le32(crc)
      .le32(size)
      .le32(size)
      .le16(static_cast<uint16_t>(name.size()))
      .le16(static_cast<uint16_t>(sz::kExtraFieldSize));
  w.str(name);
  w.bytes(kExtraField);
  return w.take();
}

// A stream write that failed (as opposed to a failed read of the source).
struct WriteFailure {};

Error writeError(Error e) {
  e.attach(WriteFailure{});
  return e;
}

bool isWriteFailure(const Error& e) { return e.as<WriteFailure>() != nullptr; }

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

const Bytes& zipExtraField() { return kExtraField; }

Status checkZipEntryLimits(std::string_view name, uint64_t size) {
  if (name.size() > sz::kMaxNameLength)
    return fail("app install: entry name of " + std::to_string(name.size()) +
                " bytes is longer than the 65535 a zip header can hold: " + std::string(name.substr(0, 80)) + "...");
  if (size > sz::kMaxEntrySize)
    return fail("app install: " + std::string(name) + " is " + std::to_string(size) +
                " bytes; entries of 4 GiB or more cannot be streamed");
  return ok();
}

StreamInstallRequest buildStreamInstallRequest(std::string_view packageFileName) {
  StreamInstallRequest r;
  r.MediaSubdir = std::string(sz::kMediaSubdirPrefix) + std::string(packageFileName);
  return r;
}

Result<Bytes> marshalZipMetadata(int64_t recordCount, uint64_t totalBytes) {
  ZipMetadata m;
  m.RecordCount = recordCount;
  m.TotalUncompressedBytes = totalBytes;
  return marshalPlist(m, PlistBodyXML);
}

Status writeZipLocalHeader(Stream& w, std::string_view name) {
  TRY(checkZipEntryLimits(name, 0));
  if (auto st = w.write(localHeader(name, 0, 0)); !st) return fail(writeError(std::move(st).error()));
  return ok();
}

Status writeZipEntryData(Stream& w, std::string_view name, uint32_t crc, uint64_t size,
                         const std::function<Result<size_t>(std::span<uint8_t>)>& src, std::span<uint8_t> buf) {
  TRY(checkZipEntryLimits(name, size));
  Bytes fallback;
  if (buf.empty()) {
    fallback.resize(sz::kCopyBufferSize);
    buf = fallback;
  }
  if (auto st = w.write(localHeader(name, crc, static_cast<uint32_t>(size))); !st)
    return fail(writeError(std::move(st).error()));
  uint64_t sent = 0;
  for (;;) {
    size_t n = TRY(src(buf));
    if (n == 0) break;
    // The header announced `size`: a source that grew would corrupt the stream.
    if (sent + n > size) return fail("app install: " + std::string(name) + " grew while it was sent");
    if (auto st = w.write(ByteView(buf.data(), n)); !st) return fail(writeError(std::move(st).error()));
    sent += n;
  }
  if (sent != size) return fail("app install: " + std::string(name) + " shrank while it was sent");
  return ok();
}

StreamingZipInstaller::StreamingZipInstaller(const Context& ctx, StreamPtr stream, StreamingInstallerOptions opts)
    : ctx_(ctx.withCancel()), stream_(std::move(stream)), opts_(opts) {
  if (!opts_.clock) opts_.clock = &systemClock();
  closer_ = closeOnCancel(ctx_, *stream_);
}

StreamingZipInstaller::~StreamingZipInstaller() {
  (void)Close();
  closer_.reset();
}

Status StreamingZipInstaller::Close() {
  ctx_.cancel();
  return stream_->close();
}

Error StreamingZipInstaller::checkInstallCanceled(std::string_view step, Error cause) {
  if (ctx_.done()) {
    if (timedOut_.load())
      return Error("app install: no status from the device for " + durationText(opts_.watchdog), errTimeout);
    return Error(errInstallCanceled);
  }
  return wrap("app install: " + std::string(step), std::move(cause));
}

Status StreamingZipInstaller::Install(const std::string& path, InstallProgressFunc progress) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return streamAppFolder(path, progress);
  return streamIpaArchive(path, progress);
}

namespace {

struct ZipArchive {
  zip_t* z = nullptr;
  ~ZipArchive() {
    if (z) zip_discard(z);
  }
};

struct ZipEntryFile {
  zip_file_t* f = nullptr;
  ~ZipEntryFile() {
    if (f) zip_fclose(f);
  }
};

Error zipError(const std::string& what, zip_error_t* err) {
  return Error(what + ": " + zip_error_strerror(err));
}

bool zipEntryIsDir(zip_t* z, zip_uint64_t i, const char* name) {
  size_t len = std::strlen(name);
  if (len > 0 && name[len - 1] == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) return S_ISDIR(attr >> 16);
  return (attr & 0x10) != 0;  // the DOS directory attribute
}

struct IpaEntry {
  zip_uint64_t index;
  std::string name;
  bool dir;
  uint32_t crc;
  uint64_t size;
};

}  // namespace

Status StreamingZipInstaller::streamIpaArchive(const std::string& path, const InstallProgressFunc& progress) {
  int code = 0;
  ZipArchive za;
  za.z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za.z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e = zipError("open " + path, &err);
    zip_error_fini(&err);
    return fail(e);
  }
  zip_int64_t count = zip_get_num_entries(za.z, 0);
  if (count < 0) return fail("open " + path + ": cannot count its entries");
  std::vector<IpaEntry> entries;
  entries.reserve(static_cast<size_t>(std::min<zip_int64_t>(count, 1 << 20)));
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za.z, i, 0, &zs) != 0) return fail(zipError("read " + path, zip_get_error(za.z)));
    IpaEntry e{i, zs.name ? zs.name : "", false, 0, 0};
    e.dir = zipEntryIsDir(za.z, i, e.name.c_str());
    if (!e.dir) {
      e.crc = (zs.valid & ZIP_STAT_CRC) ? zs.crc : 0;
      e.size = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
    }
    // Refused before anything is sent, so the device never sees a stream it cannot unpack.
    TRY(checkZipEntryLimits(e.name, e.size));
    total += e.size;
    entries.push_back(std::move(e));
  }

  auto req = buildStreamInstallRequest(baseName(path));
  TRY_CTX("app install: send install request", PlistFramer::Encode(*stream_, req));
  TRY(writeZipLocalHeader(*stream_, sz::kMetaInfDir));
  auto meta = TRY(marshalZipMetadata(static_cast<int64_t>(entries.size()) + 2, total));
  size_t metaPos = 0;
  auto metaSrc = [&](std::span<uint8_t> b) -> Result<size_t> {
    size_t n = std::min(b.size(), meta.size() - metaPos);
    std::copy_n(meta.begin() + static_cast<ptrdiff_t>(metaPos), n, b.begin());
    metaPos += n;
    return n;
  };
  Bytes buf(sz::kCopyBufferSize);
  TRY(writeZipEntryData(*stream_, sz::kMetadataEntry, plist::crc32Ieee(meta), meta.size(), metaSrc, buf));

  for (const auto& e : entries) {
    if (e.dir) {
      TRY(writeZipLocalHeader(*stream_, e.name));
      continue;
    }
    ZipEntryFile f;
    f.f = zip_fopen_index(za.z, e.index, 0);
    if (!f.f) return fail(zipError("open " + e.name + " in " + path, zip_get_error(za.z)));
    auto src = [&](std::span<uint8_t> b) -> Result<size_t> {
      zip_int64_t n = zip_fread(f.f, b.data(), b.size());
      if (n < 0) return fail(zipError("read " + e.name + " in " + path, zip_file_get_error(f.f)));
      return static_cast<size_t>(n);
    };
    if (auto st = writeZipEntryData(*stream_, e.name, e.crc, e.size, src, buf); !st) {
      if (isWriteFailure(st.error())) return fail(checkInstallCanceled("send " + e.name, std::move(st).error()));
      return st;
    }
  }
  if (auto st = stream_->write(ByteView(sz::kEndMarker, 4)); !st)
    return fail(checkInstallCanceled("send end of stream", std::move(st).error()));
  return waitInstallStatus(progress);
}

namespace {

struct WalkedPath {
  std::string path;
};

// The folder itself first, then depth-first with each folder's names in byte order; links are
// not followed.
Status walkFolder(const std::string& path, const struct stat& st, std::vector<std::string>& out, uint64_t& total) {
  out.push_back(path);
  total += static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return ok();
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(sysError("open " + path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(sysError("readdir " + path, readErr));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string child = path + "/" + n;
    struct stat cst {};
    if (::lstat(child.c_str(), &cst) != 0) return fail(sysError("lstat " + child, errno));
    TRY(walkFolder(child, cst, out, total));
  }
  return ok();
}

std::string cleanPath(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<size_t> readFd(int fd, std::span<uint8_t> b, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, b.data(), b.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(sysError("read " + path, errno));
  }
}

}  // namespace

Status StreamingZipInstaller::streamAppFolder(const std::string& path, const InstallProgressFunc& progress) {
  std::string root = cleanPath(path);
  std::string base = baseName(root);
  struct stat rst {};
  if (::stat(root.c_str(), &rst) != 0) return fail(sysError("stat " + root, errno));
  std::vector<std::string> walked;
  uint64_t total = 0;
  TRY(walkFolder(root, rst, walked, total));

  // Every entry is checked before anything is sent: names the header can hold, sizes under 4 GiB,
  // and no link that leads out of the folder.
  std::string prefix = std::string(sz::kPayloadPrefix) + base + "/";
  TRY(checkZipEntryLimits(prefix, 0));
  struct Entry {
    std::string path, name;
    bool dir;
    uint64_t size;
  };
  std::vector<Entry> entries;
  entries.reserve(walked.size());
  for (size_t i = 1; i < walked.size(); ++i) {
    const std::string& p = walked[i];
    std::string rel = p.rfind(root + "/", 0) == 0 ? p.substr(root.size() + 1) : p;
    auto inside = containedPath(root, rel);
    if (!inside)
      return fail(wrap("app install: " + rel + " leads out of the app folder", std::move(inside).error()));
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(sysError("stat " + p, errno));
    Entry e{p, prefix + rel, S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size)};
    if (e.dir && e.name.back() != '/') e.name += '/';
    TRY(checkZipEntryLimits(e.name, e.size));
    entries.push_back(std::move(e));
  }

  auto req = buildStreamInstallRequest(base + ".ipa");
  TRY_CTX("app install: send install request", PlistFramer::Encode(*stream_, req));
  TRY(writeZipLocalHeader(*stream_, sz::kMetaInfDir));
  auto meta = TRY(marshalZipMetadata(static_cast<int64_t>(walked.size()) + 3, total));
  size_t metaPos = 0;
  auto metaSrc = [&](std::span<uint8_t> b) -> Result<size_t> {
    size_t n = std::min(b.size(), meta.size() - metaPos);
    std::copy_n(meta.begin() + static_cast<ptrdiff_t>(metaPos), n, b.begin());
    metaPos += n;
    return n;
  };
  Bytes metaBuf(sz::kCopyBufferSize);
  TRY(writeZipEntryData(*stream_, sz::kMetadataEntry, plist::crc32Ieee(meta), meta.size(), metaSrc, metaBuf));
  TRY(writeZipLocalHeader(*stream_, sz::kPayloadDir));
  TRY(writeZipLocalHeader(*stream_, prefix));

  for (const auto& e : entries) {
    if (e.dir) {
      TRY(writeZipLocalHeader(*stream_, e.name));
      continue;
    }
    Fd f;
    f.fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return fail(sysError("open " + e.path, errno));
    Bytes buf(sz::kCopyBufferSize);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (;;) {
      size_t n = TRY(readFd(f.fd, buf, e.path));
      if (n == 0) break;
      crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
    }
    if (::lseek(f.fd, 0, SEEK_SET) != 0) return fail(sysError("seek " + e.path, errno));
    auto src = [&](std::span<uint8_t> b) { return readFd(f.fd, b, e.path); };
    if (auto st = writeZipEntryData(*stream_, e.name, static_cast<uint32_t>(crc), e.size, src, buf); !st) {
      if (isWriteFailure(st.error())) return fail(checkInstallCanceled("send " + e.name, std::move(st).error()));
      return st;
    }
  }
  if (auto st = stream_->write(ByteView(sz::kEndMarker, 4)); !st)
    return fail(checkInstallCanceled("send end of stream", std::move(st).error()));
  return waitInstallStatus(progress);
}

Status StreamingZipInstaller::waitInstallStatus(const InstallProgressFunc& progress) {
  Clock& clock = *opts_.clock;
  auto arm = [&] {
    return clock.at(clock.now() + opts_.watchdog, [this] {
      timedOut_.store(true);
      ctx_.cancel();
    });
  };
  Timer watchdog = arm();
  log::debug("app install: waiting for status");
  for (;;) {
    auto body = PlistFramer::Decode(*stream_);
    if (!body) return fail(checkInstallCanceled("read install status", std::move(body).error()));
    watchdog.cancel();
    if (ctx_.done()) return fail(checkInstallCanceled("read install status", Error(errClosed)));
    watchdog = arm();
    log::debug("app install: status", {{"bytes", std::to_string(body->size())}});
    auto msg = unmarshalPlistMap(*body);
    if (!msg) return fail(wrap("app install: decode status", std::move(msg).error()));
    std::string status = (*msg)->getString(sz::kKeyStatus);
    if (status == sz::kStatusComplete) {
      if (progress) progress(100, status);
      return ok();
    }
    auto dict = (*msg)->get(sz::kKeyProgressDict);
    if (!dict || !dict->isDict()) return fail("app install: unexpected status message " + replyText(*msg));
    auto err = dict->get(sz::kKeyError);
    if (err && err->isString()) {
      std::string desc = dict->getString(sz::kKeyErrorDescription);
      if (err->str() == sz::kErrorOsVersionTooLow)
        return fail("app install: the app needs a newer system version than the device has (" + err->str() +
                    ": " + desc + ")");
      return fail("app install failed: " + err->str() + ": " + desc);
    }
    auto pct = dict->get(sz::kKeyPercentComplete);
    uint64_t percent = pct && pct->asUint() ? *pct->asUint() : 0;
    if (progress) progress(percent, dict->getString(sz::kKeyStatus));
  }
}

Result<std::unique_ptr<StreamingZipInstaller>> newStreamingZipInstaller(const Context& ctx,
                                                                        const DeviceHandle* device,
                                                                        StreamingInstallerOptions opts) {
  if (!device) return fail("app install: no device given");
  auto conn = device->Dial(ctx, sz::kServiceName);
  if (!conn) return fail(wrap("app install: start service", std::move(conn).error()));
  return std::make_unique<StreamingZipInstaller>(ctx, std::move(*conn), opts);
}

Result<std::unique_ptr<StreamingZipInstaller>> newStreamingZipInstaller(const Context& ctx,
                                                                        const DeviceHandle& device,
                                                                        StreamingInstallerOptions opts) {
  return newStreamingZipInstaller(ctx, &device, opts);
}

}  // namespace tovrax
