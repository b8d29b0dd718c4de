/*
 * Keeps monitor samples as JSON lines, one file per kind, and later copies them in chunks into a
 * single JSON object. Append opens a part on first use and tracks how many of its bytes form whole
 * lines. WriteFile reads the parts back through descriptors of its own and leaves them in place,
 * so it has to run before Close, which forgets the parts and deletes the folder. One mutex guards
 * the parts, the byte total and the closed flag. Free functions beside the class make a spool,
 * turn NaN into null and filter a screenshot list.
 */
#include "monitor/record_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>

#include "base/files.h"
#include "base/log.h"
#include "workspace/session.h"

namespace tovrax::monitor {

namespace fs = std::filesystem;

namespace {

// Both the read size and the flush threshold of a merge, so memory there follows this constant and
// the longest line, not the size of a part.
constexpr size_t kMergeBuffer = 1 << 20;

// Shared by the whole process. The pre-increment in newSessionSpool hands out 1 first and gives
// concurrent callers different numbers for their folder names.
std::atomic<uint64_t> spoolSequence{0};

// Infinite numbers cannot be written as JSON; such a sample fails its append.
bool hasInfinite(const Json& v) {
  // NaN is not infinite and passes this test; sanitizeRecordValue is what turns it into null.
  if (v.is_number_float()) return std::isinf(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (hasInfinite(e)) return true;
  return false;
}

// Writes all of `data` or fails; `accepted` grows by what the file took.
Status writeAll(int fd, std::string_view data, int64_t& accepted) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", errno));
    }
    // Counted on each pass, so when a later write fails Append still learns that part of the line
    // reached the file.
    accepted += n;
    data.remove_prefix(size_t(n));
  }
  return ok();
}

// Appends one kind's array to `out`, flushing to the file as it grows. Only whole lines count: a
// last line without its line feed is a write cut short and is left out.
Status copyPartAsArray(AtomicFile& file, std::string& out, const fs::path& part) {
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + part.string(), errno));
  out += '[';
  bool first = true;
  std::string pending;  // a line not yet ended by its line feed
  std::string buf(kMergeBuffer, '\0');
  Status result = ok();
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(sysError("read " + part.string(), errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), size_t(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      // A line can span two reads: {"a" at the end of one chunk and :1} at the start of the next
      // are joined in pending before anything is copied.
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      while (!pending.empty() && (pending.back() == '\r' || pending.back() == '\n')) pending.pop_back();
      // Blank lines are skipped, since an empty element would give [1,,2], which is not JSON.
      if (!pending.empty()) {
        if (!first) out += ',';
        out += pending;
        first = false;
      }
      pending.clear();
      // What is left below the threshold stays in out, is continued by the next kind and goes to
      // the file in WriteFile's last write.
      if (out.size() >= kMergeBuffer) {
        if (auto st = file.write(out); !st) {
          ::close(fd);
          return st;
        }
        out.clear();
      }
    }
  }
  ::close(fd);
  // After a read error out holds an array that was never closed, so the caller has to give up the
  // whole file, as WriteFile does through TRY.
  if (!result) return result;
  out += ']';
  return ok();
}

void appendMemberName(std::string& out, bool& first, std::string_view name) {
  if (!first) out += ',';
  first = false;
  out += json::dumps(Json(std::string(name)));
  out += ':';
}

}  // namespace

// Closes the descriptors but leaves the folder on disk; only Close deletes it. After Close the map
// is empty, so no descriptor is closed twice.
MonitorRecordSpool::~MonitorRecordSpool() {
  std::lock_guard lock(mu_);
  for (auto& [_, p] : parts_)
    if (p.fd >= 0) ::close(p.fd);
  parts_.clear();
}

Status MonitorRecordSpool::Append(std::string_view kind, const Json& value) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("record spool is closed");
  auto it = parts_.find(kind);
  if (it == parts_.end()) {
    TRY(ensureDir(dir_, 0755));
    fs::path path = dir_ / (std::string(kind) + std::string(kPartSuffix));
    // Truncating makes a leftover file of the same name start empty, which matches the zero size
    // and count the new Part begins with.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(sysError("open " + path.string(), errno));
    it = parts_.emplace(std::string(kind), Part{fd, 0, 0}).first;
  }
  if (hasInfinite(value)) return fail("json: unsupported value: infinite number");
  // Text that is not UTF-8 is written with the replacement character, never refused.
  std::string line = json::dumps(value);
  line += '\n';
  Part& p = it->second;
  int64_t accepted = 0;
  Status st = writeAll(p.fd, line, accepted);
  bytes_ += accepted;
  // With good at 200 and 30 bytes of a 50-byte line accepted, the file is cut back to 200. The
  // seek is needed too: without it the next write would start at 230 and leave a gap of zero
  // bytes.
  if (!st) {
    // Cut a torn line back off, so the next record starts on a line of its own.
    if (accepted > 0) {
      (void)::ftruncate(p.fd, p.good);
      (void)::lseek(p.fd, p.good, SEEK_SET);
    }
    return st;
  }
  p.good += int64_t(line.size());
  ++p.count;
  return ok();
}

int64_t MonitorRecordSpool::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::map<std::string, int> MonitorRecordSpool::Counts() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [k, p] : parts_) out[k] = p.count;
  return out;
}

// The lock is held for the whole merge, so Append waits and no part grows while it is being read.
Status MonitorRecordSpool::WriteFile(const fs::path& path, const Json& header) {
  std::lock_guard lock(mu_);
  auto file = AtomicFile::create(path, 0644);
  if (!file) return fail(file.error());
  std::string out;
  out.reserve(kMergeBuffer + 4096);
  out += '{';
  // One flag spans the header members and the kinds, so the commas come out right when either
  // group is empty.
  bool first = true;
  if (header.is_object())
    for (auto it = header.begin(); it != header.end(); ++it) {
      appendMemberName(out, first, it.key());
      out += json::dumps(it.value());
      out += '\n';
    }
  // Append takes any kind, but only those listed in kRecordKinds reach the record file; a new kind
  // needs an entry there.
  for (std::string_view kind : kRecordKinds) {
    if (!parts_.contains(kind)) continue;
    appendMemberName(out, first, kind);
    TRY(copyPartAsArray(*file, out, dir_ / (std::string(kind) + std::string(kPartSuffix))));
  }
  out += '}';
  TRY(file->write(out));
  // A record file is never written over another one: that one may be a saved recording.
  return file->commit(AtomicFile::Existing::Keep);
}

void MonitorRecordSpool::Close() {
  std::lock_guard lock(mu_);
  for (auto& [_, p] : parts_)
    if (p.fd >= 0) ::close(p.fd);
  parts_.clear();
  // Stops a late Append from creating the folder again after it is removed below.
  closed_ = true;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  workspace::removeDirIfEmpty(dir_.parent_path());
}

SpoolPtr newSessionSpool(const std::string& sessionDir) {
  uint64_t seq = ++spoolSequence;
  fs::path dir = workspace::spoolFolder() / workspace::spoolDirName(workspace::currentPid(), seq);
  auto spool = std::make_shared<MonitorRecordSpool>(dir);
  if (auto st = workspace::writeSessionOwnerAt(dir, sessionDir); !st)
    log::warn("write spool owner file failed", {{"dir", dir.string()}, {"error", st.error()}});
  return spool;
}

void sanitizeRecordValue(Json& v) {
  if (v.is_number_float()) {
    if (std::isnan(v.get<double>())) v = nullptr;
  } else if (v.is_structured()) {
    for (auto& e : v) sanitizeRecordValue(e);
  }
}

// Keeps the order of the entries. Those that are not objects, or whose ImagePath is missing, empty
// or not a string, are dropped without an error.
std::vector<Json> keepExistingScreenshots(const fs::path& folder, const std::vector<Json>& entries) {
  std::vector<Json> kept;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto it = e.find("ImagePath");
    if (it == e.end() || !it->is_string()) continue;
    std::string path = it->get<std::string>();
    if (path.empty()) continue;
    fs::path full = path[0] == '/' ? fs::path(path) : folder / path;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0) kept.push_back(e);
  }
  return kept;
}

}  // namespace tovrax::monitor
