#include "app/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "app/paths.h"
#include "base/files.h"

namespace tovrax::app {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kLogExt = ".log";
constexpr std::string_view kGzExt = ".gz";

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
// "tovrax.log" -> ("tovrax", ".log")
std::pair<std::string, std::string> splitExt(const std::string& name) {
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::tm toTm(Clock::time_point t, bool local) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  if (local)
    localtime_r(&secs, &tm);
  else
    gmtime_r(&secs, &tm);
  return tm;
}

int millisOf(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return static_cast<int>(ms < 0 ? ms + 1000 : ms);
}

std::string jsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool validJsonNumber(const std::string& s) {
  if (s.empty()) return false;
  auto j = nlohmann::json::parse(s, nullptr, false);
  return !j.is_discarded() && j.is_number();
}

class DiscardSink : public log::Sink {
 public:
  void write(const log::Record& r) override { (void)r; }
};

std::mutex& loggerMu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<log::Sink>& loggerSlot() {
  static std::shared_ptr<log::Sink> s = defaultTextLogger();
  return s;
}

}  // namespace

// ---- gzip ----

Status gzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysError("compress: open " + src, errno));
  std::string tmp = dst + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(sysError("compress: open " + tmp, e));
  }
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return fail("compress " + src + ": cannot start zlib");
  }
  auto cleanup = [&](Error e) {
    deflateEnd(&zs);
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  unsigned char ibuf[64 * 1024], obuf[64 * 1024];
  int flush = Z_NO_FLUSH;
  do {
    ssize_t n = ::read(in, ibuf, sizeof ibuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(sysError("compress: read " + src, errno));
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ibuf;
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = obuf;
      zs.avail_out = sizeof obuf;
      if (deflate(&zs, flush) == Z_STREAM_ERROR) return cleanup(Error("compress " + src + ": zlib stream error"));
      size_t have = sizeof obuf - zs.avail_out;
      size_t off = 0;
      while (off < have) {
        ssize_t w = ::write(out, obuf + off, have - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return cleanup(sysError("compress: write " + tmp, errno));
        }
        off += static_cast<size_t>(w);
      }
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  ::close(in);
  if (::fsync(out) != 0 || ::close(out) != 0) {
    ::unlink(tmp.c_str());
    return fail(sysError("compress: write " + tmp, errno));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("compress: rename " + tmp, e));
  }
  ::unlink(src.c_str());
  return ok();
}

// ---- rotating writer ----

RotatingWriter::RotatingWriter(RotationOptions opts) : opts_(std::move(opts)) {}
RotatingWriter::~RotatingWriter() { close(); }

Clock::time_point RotatingWriter::now() const { return opts_.now ? opts_.now() : Clock::now(); }

std::string RotatingWriter::backupName(Clock::time_point t) const {
  auto [stem, ext] = splitExt(baseOf(opts_.filename));
  std::tm tm = toTm(t, opts_.localTime);
  char ts[64];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millisOf(t));
  return stem + "-" + ts + ext;
}

Status RotatingWriter::openNew() {
  (void)ensureDir(dirOf(opts_.filename), kPrivateDirMode);
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fail(sysError("open log file " + opts_.filename, errno));
  fd_ = fd;
  size_ = 0;
  return ok();
}

Status RotatingWriter::openExistingOrNew(size_t incoming) {
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) != 0) return openNew();
  if (static_cast<uint64_t>(st.st_size) + incoming > opts_.maxBytes && st.st_size > 0) return rotateLocked();
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return ok();
}

Status RotatingWriter::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) == 0) {
    // Two rotations in one millisecond must not overwrite each other.
    std::string dir = dirOf(opts_.filename);
    Clock::time_point t = now();
    std::string target;
    for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
      target = joinPath(dir, backupName(t));
      struct stat bs {};
      if (::stat(target.c_str(), &bs) != 0 && ::stat((target + std::string(kGzExt)).c_str(), &bs) != 0) break;
    }
    if (::rename(opts_.filename.c_str(), target.c_str()) != 0)
      return fail(sysError("rotate log file " + opts_.filename, errno));
  }
  TRY(openNew());
  millLocked();
  return ok();
}

std::vector<std::string> RotatingWriter::backups() const {
  std::string dir = dirOf(opts_.filename);
  auto [stem, ext] = splitExt(baseOf(opts_.filename));
  std::string prefix = stem + "-";
  struct Entry {
    std::string name;
    std::string stamp;
  };
  std::vector<Entry> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!startsWith(name, prefix)) continue;
      std::string rest = name.substr(prefix.size());
      if (endsWith(rest, ext + std::string(kGzExt)))
        rest.resize(rest.size() - ext.size() - kGzExt.size());
      else if (endsWith(rest, ext))
        rest.resize(rest.size() - ext.size());
      else
        continue;
      // The stamp's fixed layout sorts in time order as text.
      if (rest.size() != 23 || rest[10] != 'T') continue;
      found.push_back({name, rest});
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.stamp > b.stamp; });
  std::vector<std::string> out;
  for (auto& e : found) out.push_back(std::move(e.name));
  return out;
}

void RotatingWriter::millLocked() {
  std::string dir = dirOf(opts_.filename);
  auto [stem, ext] = splitExt(baseOf(opts_.filename));
  std::tm cutoff = toTm(now() - opts_.maxAge, opts_.localTime);
  char cut[64];
  std::snprintf(cut, sizeof cut, "%04d-%02d-%02dT%02d-%02d-%02d", cutoff.tm_year + 1900, cutoff.tm_mon + 1,
                cutoff.tm_mday, cutoff.tm_hour, cutoff.tm_min, cutoff.tm_sec);
  std::vector<std::string> names = backups();
  int kept = 0;
  for (const std::string& name : names) {
    std::string stamp = name.substr(stem.size() + 1, 23);
    std::string path = joinPath(dir, name);
    bool tooMany = opts_.maxBackups > 0 && kept >= opts_.maxBackups;
    bool tooOld = opts_.maxAge.count() > 0 && stamp.substr(0, 19) < cut;
    if (tooMany || tooOld) {
      ::unlink(path.c_str());
      continue;
    }
    ++kept;
    if (opts_.compress && !endsWith(name, kGzExt)) {
      if (auto st = gzipFile(path, path + std::string(kGzExt)); !st)
        std::fprintf(stderr, "tovrax: %s\n", st.error().what());
    }
  }
}

Status RotatingWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) TRY(openExistingOrNew(data.size()));
  if (size_ > 0 && size_ + data.size() > opts_.maxBytes) TRY(rotateLocked());
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write log file " + opts_.filename, errno));
    }
    off += static_cast<size_t>(n);
  }
  size_ += data.size();
  return ok();
}

Status RotatingWriter::rotate() {
  std::lock_guard lock(mu_);
  return rotateLocked();
}

void RotatingWriter::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- JSON lines ----

JsonLineSink::JsonLineSink(std::shared_ptr<RotatingWriter> writer, log::Level threshold)
    : writer_(std::move(writer)), threshold_(threshold) {}

std::string JsonLineSink::formatLine(const log::Record& r) {
  std::tm tm = toTm(r.time, true);
  char head[96];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millisOf(r.time));
  std::string time = head;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    time += 'Z';
  } else {
    char z[48];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    time += z;
  }
  std::string line = "{\"time\":" + jsonString(time) + ",\"level\":" + jsonString(log::levelName(r.level)) +
                     ",\"msg\":" + jsonString(r.message);
  for (const log::Attr& a : r.attrs) {
    line += ',';
    line += jsonString(a.key);
    line += ':';
    if (a.kind == log::Attr::Kind::boolean && (a.value == "true" || a.value == "false"))
      line += a.value;
    else if (a.kind == log::Attr::Kind::number && validJsonNumber(a.value))
      line += a.value;
    else
      line += jsonString(a.value);
  }
  line += "}\n";
  return line;
}

void JsonLineSink::write(const log::Record& r) {
  if (static_cast<int>(r.level) < static_cast<int>(threshold_)) return;
  if (auto st = writer_->write(formatLine(r)); !st) {
    // The log cannot report its own failure; say it once where someone may see it.
    std::call_once(reported_, [&] { std::fprintf(stderr, "tovrax: log file: %s\n", st.error().what()); });
  }
}

std::shared_ptr<log::Sink> defaultTextLogger() {
  static std::shared_ptr<log::Sink> s = std::make_shared<DiscardSink>();
  return s;
}

std::shared_ptr<log::Sink> processLogger() {
  std::lock_guard lock(loggerMu());
  return loggerSlot();
}

void setProcessLogger(std::shared_ptr<log::Sink> sink) {
  if (!sink) sink = defaultTextLogger();
  std::lock_guard lock(loggerMu());
  loggerSlot() = std::move(sink);
}

void logProcess(log::Level level, std::string_view msg, std::vector<log::Attr> attrs) {
  processLogger()->write(log::Record{level, Clock::now(), std::string(msg), std::move(attrs)});
}

// ---- set-up ----

void migrateOldLogs(const std::string& productDir, const std::string& logDir) {
  DIR* d = ::opendir(productDir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    if (!startsWith(name, "tovrax") || !(endsWith(name, ".log") || endsWith(name, ".log.gz"))) continue;
    std::string from = joinPath(productDir, name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string to = joinPath(logDir, name);
    if (::lstat(to.c_str(), &st) == 0) continue;  // never overwrite a newer log of that name
    (void)::rename(from.c_str(), to.c_str());
  }
}

Status setupLoggingIn(const std::string& productDir, const std::function<void(RotationOptions&)>& tune) {
  std::string logDir = joinPath(productDir, kLogFolderName);
  (void)ensureDir(productDir, kPrivateDirMode);
  (void)ensureDir(logDir, kPrivateDirMode);  // a failure shows when the writer writes
  migrateOldLogs(productDir, logDir);
  RotationOptions opts;
  opts.filename = joinPath(logDir, kLogFileName);
  if (tune) tune(opts);
  auto sink = std::make_shared<JsonLineSink>(std::make_shared<RotatingWriter>(std::move(opts)), log::Level::info);
  setProcessLogger(sink);
  log::setSink(sink);
  return ok();
}

Status setupLogging(const std::function<void(RotationOptions&)>& tune) {
  auto dir = TRY(productDir());
  return setupLoggingIn(dir, tune);
}

}  // namespace tovrax::app
