#include "powerlog/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "powerlog/archive.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/user_apps.h"
#include "services/crash_mover.h"
#include "workbench/file_area.h"
#include "workbench/registry.h"

namespace tovrax::powerlog {

namespace fs = std::filesystem;
using app::ResultEnvelope;

namespace {

SyncDeps defaultSyncDeps() {
  SyncDeps d;
  d.currentDevice = [](const Context& ctx) { return workbench::currentDevice(ctx); };
  d.openCrashReports = [](const Context& ctx, const DeviceHandle& h) { return workbench::openAfcForDevice(ctx, h); };
  d.triggerMove = [](const Context& ctx, const DeviceHandle& h) { return triggerCrashReportMove(ctx, h); };
  d.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  return d;
}

uint64_t pulledCap() { return syncDeps().maxPulledBytes ? syncDeps().maxPulledBytes : kMaxPulledBytes; }
uint64_t decompressedCap() {
  return syncDeps().maxDecompressedBytes ? syncDeps().maxDecompressedBytes : kMaxDecompressedBytes;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string baseName(std::string_view devicePath) {
  size_t slash = devicePath.find_last_of('/');
  return std::string(slash == std::string_view::npos ? devicePath : devicePath.substr(slash + 1));
}

// A status the walk and the pull treat as "not there": gone, denied, or the stream ended.
bool isMissing(const Error& e) {
  return isAfcCode(e, afc::kStatusObjectNotFound) || isAfcCode(e, afc::kStatusPermDenied) || isEndOfStreamError(e);
}

ResultEnvelope failWith(const Error& e) { return app::TranslateError(e); }

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

SyncDeps& syncDeps() {
  static SyncDeps deps = defaultSyncDeps();
  return deps;
}

void resetSyncDeps() { syncDeps() = defaultSyncDeps(); }

// ---- device names ----

std::optional<DevicePowerLogName> parseDevicePowerLogName(std::string_view name) {
  if (endsWith(name, kGzipSuffix)) name.remove_suffix(kGzipSuffix.size());
  if (!endsWith(name, kExtension)) return std::nullopt;
  name.remove_suffix(kExtension.size());
  auto parts = splitName(name, kNameSeparator);
  if (parts.size() < 3 || parts[0] != kNamePrefix) return std::nullopt;
  if (!isPowerLogDatePart(parts[1])) return std::nullopt;
  DevicePowerLogName out;
  out.dayKey = parts[1];
  if (parts.size() >= 4 && isPowerLogTimePart(parts[2])) {
    out.timed = true;
    out.timeText = parts[2];
  }
  return out;
}

std::map<std::string, DevicePowerLogDay> groupDevicePowerLogs(const std::vector<std::string>& paths) {
  std::map<std::string, DevicePowerLogDay> days;
  for (const auto& p : paths) {
    auto n = parseDevicePowerLogName(baseName(p));
    if (!n) continue;
    auto& day = days[n->dayKey];
    if (!n->timed) {
      day.untimedPaths.push_back(p);
    } else if (n->timeText > day.bestTimeText) {
      day.bestTimedPath = p;
      day.bestTimeText = n->timeText;
    }
  }
  return days;
}

// ---- listing the crash-report area ----

Result<std::vector<std::string>> walkDeviceDir(AfcClient& client, const std::string& dir, std::string_view pattern) {
  auto names = client.List(dir);
  if (!names) {
    if (isMissing(names.error())) return std::vector<std::string>{};
    return fail(std::move(names).error());
  }
  std::vector<std::string> out;
  for (const auto& name : *names) {
    std::string p = afc::cleanPath(afc::joinPath(dir, name));
    auto info = client.Stat(p);
    if (!info) {
      if (isMissing(info.error())) {
        log::warn("power-log listing skips an entry", {{"file", p}, {"error", info.error()}});
        continue;
      }
      return fail(std::move(info).error());
    }
    if (workbench::afcIsDirectoryOrLink(*info)) {
      log::warn("power-log listing skips a synced copy or outside link", {{"file", p}, {"target", info->LinkTarget}});
      continue;
    }
    if (info->IsDir()) {
      auto sub = TRY(walkDeviceDir(client, p, pattern));
      out.insert(out.end(), sub.begin(), sub.end());
      continue;
    }
    auto matched = afc::matchPattern(pattern, baseName(p));
    if (matched && *matched) out.push_back(p);
  }
  return out;
}

Result<std::vector<std::string>> listDevicePowerLogs(const Context& ctx, const DeviceHandle& device,
                                                     std::string_view pattern) {
  auto client = TRY(syncDeps().openCrashReports(ctx, device));
  auto found = walkDeviceDir(*client, ".", pattern);
  (void)client->Close();
  return found;
}

Result<std::vector<std::string>> findDevicePowerLogs(const Context& ctx, const DeviceHandle& device,
                                                     std::string_view pattern, int n) {
  std::set<std::string> all;
  for (int i = 0; i < std::max(n, 1); ++i) {
    auto found = TRY(listDevicePowerLogs(ctx, device, pattern));
    all.insert(found.begin(), found.end());
  }
  return std::vector<std::string>(all.begin(), all.end());
}

// ---- pulling ----

Status gunzipFile(const std::string& source, const std::string& destination, uint64_t maxBytes) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysError("open " + source, errno));
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(sysError("create " + destination, e));
  }
  (void)::fchmod(out, 0644);  // the umask does not widen it, but an existing file may have other bits
  z_stream zs{};
  // 16 + window bits: gzip framing only, so a file that is not gzip is refused, not copied.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    ::close(in);
    ::close(out);
    removeQuietly(destination);
    return fail("gunzip: cannot start the decoder");
  }
  std::vector<unsigned char> ibuf(64 * 1024), obuf(256 * 1024);
  uint64_t total = 0;
  Status result = ok();
  bool ended = false, sawInput = false;
  while (result) {
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(sysError("read " + source, errno));
      break;
    }
    if (n == 0) break;
    sawInput = true;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0 && result) {
      if (ended) {
        // Another gzip member follows.
        inflateReset(&zs);
        ended = false;
      }
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        result = fail(std::string("gunzip ") + source + ": " + (zs.msg ? zs.msg : "invalid data"));
        break;
      }
      size_t produced = obuf.size() - zs.avail_out;
      total += produced;
      if (total > maxBytes) {
        result = fail(Error("gunzip " + source + ": more than " + std::to_string(maxBytes) + " bytes", errFileTooLarge));
        break;
      }
      for (size_t off = 0; off < produced && result;) {
        ssize_t w = ::write(out, obuf.data() + off, produced - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          result = fail(sysError("write " + destination, errno));
          break;
        }
        off += static_cast<size_t>(w);
      }
      if (rc == Z_STREAM_END) ended = true;
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
  if (result && (!sawInput || !ended)) result = fail("gunzip " + source + ": unexpected end of data");
  inflateEnd(&zs);
  ::close(in);
  if (::close(out) != 0 && result) result = fail(sysError("close " + destination, errno));
  if (!result) removeQuietly(destination);
  return result;
}

Result<std::optional<PulledFile>> pullPowerLogFile(AfcClient& client, const fs::path& dir, const std::string& devicePath) {
  std::string base = baseName(devicePath);
  // Device names are joined like any outside path: they stay inside the archive folder.
  auto tempPath = containedPath(dir, base + std::string(kPartSuffix));
  if (!tempPath) {
    log::warn("power log with an unusable name skipped", {{"file", devicePath}, {"error", tempPath.error()}});
    return std::optional<PulledFile>{};
  }
  std::string temp = tempPath->string();
  auto pulled = client.PullSingleFile(devicePath, temp, pulledCap());
  if (!pulled) {
    removeQuietly(temp);
    if (isMissing(pulled.error())) {
      log::warn("power log not readable on the device", {{"file", devicePath}, {"error", pulled.error()}});
      return std::optional<PulledFile>{};
    }
    if (pulled.error().is(errFileTooLarge)) {
      log::warn("power log too large, skipped", {{"file", devicePath}, {"error", pulled.error()}, {"limit", pulledCap()}});
      return std::optional<PulledFile>{};
    }
    log::error("power log not pulled", {{"file", devicePath}, {"error", pulled.error()}});
    return fail(wrap("pull " + devicePath, std::move(pulled).error()));
  }
  std::error_code ec;
  if (fs::file_size(temp, ec) == 0 && !ec) {
    log::warn("empty power log skipped", {{"file", devicePath}});
    removeQuietly(temp);
    return std::optional<PulledFile>{};
  }
  if (endsWith(devicePath, kGzipSuffix)) {
    std::string finalName = base.substr(0, base.size() - kGzipSuffix.size());
    auto finalPath = TRY(containedPath(dir, finalName));
    std::string temp2 = finalPath.string() + std::string(kPartSuffix);
    auto st = gunzipFile(temp, temp2, decompressedCap());
    removeQuietly(temp);
    if (!st) {
      log::warn("power log not decompressed", {{"file", devicePath}, {"error", st.error()}});
      removeQuietly(temp2);
      return std::optional<PulledFile>{};
    }
    return std::optional<PulledFile>{PulledFile{temp2, finalPath.string()}};
  }
  auto finalPath = TRY(containedPath(dir, base));
  return std::optional<PulledFile>{PulledFile{temp, finalPath.string()}};
}

Status installPulledFile(const std::string& tempPath, const std::string& finalPath) {
  std::unique_lock lock(powerLogArchiveLock());
  if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    Error e = sysError("rename " + tempPath, errno);
    removeQuietly(tempPath);
    log::error("power log not moved into place", {{"file", finalPath}, {"error", e}});
    return fail(e);
  }
  return ok();
}

// ---- the sync ----

namespace {

// Pulls, checks and installs one file; true when it is in place.
Result<bool> pullCheckInstall(AfcClient& client, const fs::path& dir, const std::string& day, const std::string& path) {
  auto pulled = TRY(pullPowerLogFile(client, dir, path));
  if (!pulled) return false;
  if (!validatePowerLogFile(pulled->tempPath)) {
    log::info("pulled power log is no readable database", {{"date", day}, {"file", baseName(path)}});
    removeQuietly(pulled->tempPath);
    return false;
  }
  return static_cast<bool>(installPulledFile(pulled->tempPath, pulled->finalPath));
}

}  // namespace

ResultEnvelope syncPowerLogs(const std::string& udid) {
  auto& deps = syncDeps();
  auto dirResult = archiveDirFor(udid);
  if (!dirResult) {
    log::error("power-log archive folder refused", {{"error", dirResult.error()}});
    return failWith(dirResult.error());
  }
  fs::path dir = *dirResult;
  (void)ensureDir(dir, 0755);
  removePowerLogTempFiles(dir);

  Context ctx;
  auto device = deps.currentDevice(ctx);
  if (!device) {
    log::error("power-log sync: no device", {{"error", device.error()}});
    return failWith(device.error());
  }
  if (device->UDID != udid) {
    log::error("power-log sync: the selected device changed", {{"udid", udid}});
    return failWith(Error(std::string(kDeviceChangedId)));
  }
  const std::string& conn = device->Properties.ConnectionType;
  if (!conn.empty() && conn != "USB") return failWith(Error(std::string(kUsbRequiredId)));

  // Old copies in the crash-report area, so the mover's fresh ones are the only ones left.
  auto old = findDevicePowerLogs(ctx, *device, kDevicePattern, kOldCopyListings);
  if (!old) {
    log::error("power-log sync: listing old copies failed", {{"error", old.error()}});
    return failWith(old.error());
  }
  auto oldGz = findDevicePowerLogs(ctx, *device, kDeviceGzipPattern, kOldCopyListings);
  if (!oldGz) {
    log::error("power-log sync: listing old copies failed", {{"error", oldGz.error()}});
    return failWith(oldGz.error());
  }
  old->insert(old->end(), oldGz->begin(), oldGz->end());
  {
    auto client = deps.openCrashReports(ctx, *device);
    if (!client) {
      log::error("power-log sync: crash-report area not opened", {{"error", client.error()}});
      return failWith(client.error());
    }
    for (const auto& p : *old) {
      // Only power logs: the area also holds the user's other diagnostics.
      if (!parseDevicePowerLogName(baseName(p))) continue;
      auto r = (*client)->afcRoundTrip(afc::kOpRemovePath, asBytes(p), {});
      if (!r) {
        if (isAfcCode(r.error(), afc::kStatusObjectNotFound) || isAfcCode(r.error(), afc::kStatusPermDenied))
          log::warn("old power-log copy gone or not removable", {{"file", p}, {"error", r.error()}});
        else
          log::warn("old power-log copy not removed", {{"file", p}, {"error", r.error()}});
      }
    }
    (void)(*client)->Close();
  }

  if (auto st = deps.triggerMove(ctx, *device); !st) {
    log::error("power-log sync: crash-report mover failed", {{"error", st.error()}});
    return failWith(st.error());
  }
  deps.sleep(deps.moverWait);

  // The area fills over a moment: two listings to settle it, the third is used.
  std::vector<std::string> paths;
  for (int round = 0; round < 3; ++round) {
    auto plsql = listDevicePowerLogs(ctx, *device, kDevicePattern);
    auto gz = plsql ? listDevicePowerLogs(ctx, *device, kDeviceGzipPattern) : plsql;
    if (round < 2) {
      log::info("power-log listing round", {{"round", round + 1}});
      continue;
    }
    if (!plsql || !gz) {
      Error e = plsql ? gz.error() : plsql.error();
      log::error("power-log sync: listing failed", {{"error", e}});
      return failWith(e);
    }
    paths = std::move(*plsql);
    paths.insert(paths.end(), gz->begin(), gz->end());
  }
  auto days = groupDevicePowerLogs(paths);

  (void)ensureDir(dir, 0755);
  auto client = deps.openCrashReports(ctx, *device);
  if (!client) {
    log::error("power-log sync: crash-report area not opened", {{"error", client.error()}});
    return failWith(client.error());
  }
  struct Closer {
    AfcClient* c;
    ~Closer() { (void)c->Close(); }
  } closer{client->get()};

  for (auto& [day, files] : days) {
    bool installed = false;
    for (const auto& p : files.untimedPaths) {
      auto r = pullCheckInstall(**client, dir, day, p);
      if (!r) return failWith(r.error());
      installed = installed || *r;
    }
    if (!installed && !files.bestTimedPath.empty()) {
      auto r = pullCheckInstall(**client, dir, day, files.bestTimedPath);
      if (!r) return failWith(r.error());
    }
  }

  {
    std::unique_lock lock(powerLogArchiveLock());
    removeInvalidPowerLogFiles(dir);
    if (auto st = prunePowerLogFiles(dir); !st) log::warn("power-log pruning failed", {{"error", st.error()}});
    rebuildPowerLogIndex(dir);
  }
  return app::success();
}

ResultEnvelope syncAndCheckPowerLogs(const std::string& udid) {
  resetUserAppCache();
  auto env = syncPowerLogs(udid);
  if (env.status != 0) return env;
  auto dir = archiveDirFor(udid);
  if (!dir) return failWith(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (it->is_directory(ec) || !hasPowerLogExtension(name)) continue;
      if (validatePowerLogFile(it->path().string())) return app::success();
    }
  }
  return failWith(Error(std::string(kNoDataId)));
}

// ---- flights ----

namespace {

struct Flight {
  FlightKind kind;
  std::promise<ResultEnvelope> promise;
  std::shared_future<ResultEnvelope> done;
  int waiters = 0;
};

std::mutex& flightsMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<Flight>>& flights() {
  static std::map<std::string, std::shared_ptr<Flight>> m;
  return m;
}

}  // namespace

int powerLogFlightWaiters(const std::string& udid) {
  std::lock_guard l(flightsMu());
  auto it = flights().find(udid);
  return it == flights().end() ? 0 : it->second->waiters;
}

ResultEnvelope runPowerLogFlight(const std::string& udid, FlightKind kind,
                                 const std::function<ResultEnvelope()>& body) {
  while (true) {
    std::unique_lock l(flightsMu());
    if (auto it = flights().find(udid); it != flights().end()) {
      auto running = it->second;
      running->waiters++;
      l.unlock();
      ResultEnvelope env = running->done.get();
      if (running->kind == kind) return env;
      continue;  // the other kind ran: now run this one
    }
    auto flight = std::make_shared<Flight>();
    flight->kind = kind;
    flight->done = flight->promise.get_future().share();
    flights()[udid] = flight;
    l.unlock();

    ResultEnvelope env = app::TranslateError(Error(std::string(kFlightUnfinishedId)));
    struct Finish {
      const std::string& udid;
      std::shared_ptr<Flight> flight;
      ResultEnvelope& env;
      ~Finish() {
        {
          std::lock_guard g(flightsMu());
          flights().erase(udid);
        }
        flight->promise.set_value(env);
      }
    } finish{udid, flight, env};
    env = body();
    return env;
  }
}

}  // namespace tovrax::powerlog
