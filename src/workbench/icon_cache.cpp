/*
 * Finds app icons by trying sources in turn: this device's index on disk, the device itself, an
 * outdated copy, other devices' icons, the App Store cache, and last a background store lookup
 * that reports by event. Icon files are named by their content, so devices share them; a JSON
 * index per device maps lower-cased app ids to a file and the version it was stored for. A
 * background refresh compares those versions with the installed apps and fetches what differs.
 * Where locks nest, the order is fetch, index, version; taking them the other way round could
 * deadlock.
 */
#include "workbench/icon_cache.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "app/datadirs.h"
#include "app/entry.h"
#include "app/paths.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "services/springboard.h"
#include "workbench/appstore.h"
#include "workbench/registry.h"

namespace tovrax::workbench {

namespace fs = std::filesystem;

namespace {

// 8 MiB, the cap both for reading an index file and for serving an icon.
constexpr size_t kMaxIconBytes = 8u << 20;

// Version lock: version signatures, placeholders, refreshes in flight.
std::mutex gVersionMu;
// Device, then lower-cased bundle id, to a signature such as "1.2/34". Kept in memory only, so it
// is empty after a start until rememberAppVersions fills it.
std::map<std::string, std::map<std::string, std::string>> gVersions;
// The picture each device gives for an app it has no icon for, by device.
std::map<std::string, Bytes> gPlaceholders;
std::map<std::string, bool> gInFlight;

// Index lock: the loaded indexes, their root, the all-loaded flag, index files and icon writes.
std::mutex gIndexMu;
// `any` tells "nothing loaded yet" from "loaded while the root was empty". The root is kept so
// that a changed data folder is noticed and the old indexes are dropped.
struct Indexes {
  bool any = false;
  std::string root;
  bool allLoaded = false;
  std::map<std::string, std::map<std::string, IconIndexEntry>> byDevice;
} gIndexes;

// One conversation with a home-screen service at a time in the whole process.
std::mutex gFetchMu;

// The cache's background work (refreshes, App Store lookups) runs on detached workers that use the
// state above and the device registry. At exit they are told to stop and waited for, so that none
// is still running when that state is destroyed.
class IconWorkers {
 public:
  // Cancelled at exit: device calls of the workers end early.
  const Context& stopping() const { return stop_; }

  // Nothing new starts once the process is ending.
  void start(std::string name, std::function<void()> task) {
    {
      // The stop test and the count share one lock. Since drain cancels first and then takes this
      // lock, a starting worker has either been counted by the time drain looks, or it sees the
      // stop and does not start. Counting inside the new thread instead would let drain see zero
      // too early.
      std::lock_guard lock(mu_);
      if (stop_.done()) return;
      ++running_;
    }
    app::goSafe(std::move(name), [this, task = std::move(task)] {
      // Counts the worker out in a destructor, so that a task that leaves by an exception is
      // counted out as well once the stack unwinds.
      struct Done {
        IconWorkers* w;
        ~Done() {
          std::lock_guard lock(w->mu_);
          if (--w->running_ == 0) w->idle_.notify_all();
        }
      } done{this};
      task();
    });
  }

  // Stops the workers and waits until none runs, or the limit has passed (a worker inside a call
  // that ignores cancellation, such as a slow web lookup).
  void drain(std::chrono::milliseconds limit) {
    stop_.cancel();
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

 private:
  Context stop_ = Context::background().withCancel();
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

IconWorkers& iconWorkers() {
  // Never destroyed, so that a worker that outlasts the wait at exit can still count itself out.
  static IconWorkers* workers = new IconWorkers;
  // Made at the first start, after this file's state and the registry: destroyed before them.
  static struct DrainAtExit {
    ~DrainAtExit() { workers->drain(std::chrono::seconds(5)); }
  } drainAtExit;
  return *workers;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An empty result means the version is not known, which the disk lookup does not take as a sign of
// a changed app.
std::string appVersionFor(const std::string& udid, const std::string& key) {
  std::lock_guard lock(gVersionMu);
  auto d = gVersions.find(udid);
  if (d == gVersions.end()) return "";
  auto v = d->second.find(key);
  return v == d->second.end() ? "" : v->second;
}

bool isNonEmptyFile(const std::string& path) {
  std::error_code ec;
  // file_size returns the largest possible value on an error, which would pass the size test; the
  // check of ec behind it catches that.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

std::string devicesDir() { return joinPath(gIndexes.root, "devices"); }

// Index lock held.
std::map<std::string, IconIndexEntry>& loadDeviceIconIndex(const std::string& udid) {
  std::string root = iconCacheDir();
  // A new root makes each loaded index wrong, since the file names in them belong to the old
  // folder. The flag goes too, so the other devices are read again.
  if (!gIndexes.any || gIndexes.root != root) {
    gIndexes.any = true;
    gIndexes.root = root;
    gIndexes.byDevice.clear();
    gIndexes.allLoaded = false;
  }
  auto it = gIndexes.byDevice.find(udid);
  if (it != gIndexes.byDevice.end()) return it->second;
  std::map<std::string, IconIndexEntry> index;
  // A file that is absent, too large or not decodable gives an empty index. That result is kept
  // like any other, so the file is not read again under the same root.
  if (auto text = root.empty() ? Result<std::string>(fail("no cache folder"))
                                : readTextFile(joinPath(devicesDir(), udid + ".json"), kMaxIconBytes)) {
    if (auto j = json::parse(*text))
      if (auto m = json::decode<std::map<std::string, IconIndexEntry>>(*j)) index = std::move(*m);
  }
  // The reference stays valid while other devices are added, because map nodes do not move; it
  // ends when the root changes. Callers therefore use it only while they hold the lock.
  return gIndexes.byDevice[udid] = std::move(index);
}

// Index lock held.
void saveDeviceIconIndex(const std::string& udid) {
  // Without a cache folder the index lives in memory only.
  if (gIndexes.root.empty()) return;
  auto it = gIndexes.byDevice.find(udid);
  if (it == gIndexes.byDevice.end()) return;
  std::string text = json::encode(it->second).dump();
  if (!ensureDir(devicesDir(), 0755)) return;
  (void)writeFileAtomic(joinPath(devicesDir(), udid + ".json"), std::string_view(text), 0644);
}

// An outdated icon is in both stale and missing: the device is asked again, and the old picture is
// at hand if it does not answer.
struct DiskLookup {
  std::map<std::string, std::string> fresh, stale;
  std::vector<std::string> missing;
};

DiskLookup lookupDiskIcons(const std::string& udid, const std::vector<std::string>& ids, bool force) {
  DiskLookup out;
  // The device id becomes a file name, so it must be one plain component. With no device selected
  // it is empty and also ends here, with all ids missing.
  if (!isValidCacheName(udid)) {
    out.missing = ids;
    return out;
  }
  std::lock_guard lock(gIndexMu);
  auto& index = loadDeviceIconIndex(udid);
  bool save = false;
  for (const auto& id : ids) {
    std::string key = lower(id);
    auto e = index.find(key);
    // An entry with an empty file name marks an app without an icon. It counts as missing here so
    // that other sources are tried, while fetchDeviceIcons spares the device the question.
    if (e == index.end() || e->second.file.empty()) {
      out.missing.push_back(id);
      continue;
    }
    if (!isNonEmptyFile(iconFilePath(e->second.file))) {
      // Erased rather than emptied: an empty file name would read as "has no icon" and keep the
      // device from being asked.
      index.erase(e);
      out.missing.push_back(id);
      save = true;
      continue;
    }
    std::string url = iconUrl(e->second.file);
    std::string current = appVersionFor(udid, key);
    // With "1.2/34" in the index, a current "1.3/35" makes the icon stale, while an unknown
    // version leaves it fresh.
    if (force || (!current.empty() && current != e->second.version)) {
      out.stale[id] = url;
      out.missing.push_back(id);
    } else {
      out.fresh[id] = url;
    }
  }
  if (save) saveDeviceIconIndex(udid);
  return out;
}

void recordIconlessApps(const std::string& udid, const std::vector<std::string>& ids) {
  if (ids.empty() || !isValidCacheName(udid)) return;
  std::lock_guard lock(gIndexMu);
  auto& index = loadDeviceIconIndex(udid);
  int64_t now = nowSeconds();
  for (const auto& id : ids) {
    std::string key = lower(id);
    auto e = index.find(key);
    // An earlier icon is worth more than the mark, so it is not overwritten.
    if (e != index.end() && !e->second.file.empty()) continue;
    // The version is stored with the mark so that an updated app is asked about again.
    index[key] = IconIndexEntry{"", appVersionFor(udid, key), now};
  }
  saveDeviceIconIndex(udid);
}

std::map<std::string, Bytes> fetchDeviceIcons(const std::string& udid, const std::vector<std::string>& ids, bool force) {
  std::map<std::string, Bytes> result;
  if (udid.empty() || ids.empty()) return result;
  std::vector<std::string> ask;
  {
    std::lock_guard lock(gIndexMu);
    auto& index = loadDeviceIconIndex(udid);
    for (const auto& id : ids) {
      std::string key = lower(id);
      auto e = index.find(key);
      // What is left out, unless forced, is an app already marked as iconless at its present
      // version. An entry that has a file is asked for, because the caller passes it when the icon
      // needs renewing.
      if (force || e == index.end() || !e->second.file.empty() || e->second.version != appVersionFor(udid, key))
        ask.push_back(id);
    }
  }
  if (ask.empty()) return result;
  // Taken after the index lock is released, so that lookups on disk go on during a slow device
  // call.
  std::lock_guard fetchLock(gFetchMu);
  // Compared after the wait for the lock, since the user may have picked another device meanwhile;
  // its icons must not be filed under this id.
  auto sel = selectedDevice();
  if (!sel || sel->UDID != udid) return result;
  Context ctx = iconWorkers().stopping().withTimeout(std::chrono::seconds(60));
  auto handle = currentDevice(ctx);
  if (!handle) {
    log::error("app icons: cannot open the device", {{"error", handle.error()}});
    ctx.cancel();
    return result;
  }
  auto sb = newSpringboardClient(ctx, *handle);
  // The limit of 60 seconds covers opening the service; the icon calls below take no context.
  ctx.cancel();
  if (!sb) {
    log::error("app icons: cannot open the icon service", {{"error", sb.error()}});
    return result;
  }
  Bytes placeholder;
  {
    std::lock_guard lock(gVersionMu);
    placeholder = gPlaceholders[udid];
  }
  // The answer to the probe id serves as the device's placeholder picture and is remembered after
  // the first success. If the probe fails, the comparison below is skipped and the next fetch
  // tries again.
  if (placeholder.empty()) {
    if (auto p = (*sb)->GetIconPNGData(kPlaceholderProbeId); p && !p->empty()) {
      placeholder = *p;
      std::lock_guard lock(gVersionMu);
      gPlaceholders[udid] = placeholder;
    }
  }
  std::vector<std::string> iconless;
  for (const auto& id : ask) {
    auto png = (*sb)->GetIconPNGData(id);
    if (!png || png->empty() || (!placeholder.empty() && *png == placeholder))
      iconless.push_back(id);
    else
      result[id] = std::move(*png);
  }
  (void)(*sb)->Close();
  recordIconlessApps(udid, iconless);
  return result;
}

// `urls` has each icon that was stored, `changed` just those whose picture or file was not there
// before.
struct Stored {
  std::map<std::string, std::string> urls, changed;
};

Stored storeDeviceIcons(const std::string& udid, const std::map<std::string, Bytes>& images) {
  Stored out;
  if (images.empty() || !isValidCacheName(udid)) return out;
  std::lock_guard lock(gIndexMu);
  auto& index = loadDeviceIconIndex(udid);
  int64_t now = nowSeconds();
  for (const auto& [id, png] : images) {
    std::string key = lower(id);
    std::string wantName = iconFileName(png);
    auto e = index.find(key);
    // Worked out before storeIconPng runs, because afterwards the file exists in either case and a
    // restored icon would not be reported as changed.
    bool same = e != index.end() && e->second.file == wantName && isNonEmptyFile(iconFilePath(wantName));
    std::string name = storeIconPng(png);
    // A failed write leaves the index entry as it was.
    if (name.empty()) continue;
    index[key] = IconIndexEntry{name, appVersionFor(udid, key), now};
    out.urls[id] = iconUrl(name);
    if (!same) out.changed[id] = iconUrl(name);
  }
  saveDeviceIconIndex(udid);
  return out;
}

std::map<std::string, std::string> lookupOtherDeviceIcons(const std::string& udid, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  std::lock_guard lock(gIndexMu);
  (void)loadDeviceIconIndex(udid);
  // Depends on the load above, which sets the root and clears the flag when the folder changed.
  // The folder is then scanned once per root.
  if (!gIndexes.allLoaded && !gIndexes.root.empty()) {
    gIndexes.allLoaded = true;
    std::error_code ec;
    for (fs::directory_iterator it(devicesDir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      std::string name = it->path().filename().string();
      // The name needs at least one character before the ending, so a bare ".json" is passed over.
      if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
      std::string other = name.substr(0, name.size() - 5);
      if (isValidCacheName(other)) (void)loadDeviceIconIndex(other);
    }
  }
  for (const auto& id : ids) {
    std::string key = lower(id);
    // Devices are tried in the order of their ids, and the first whose icon file still exists
    // wins.
    for (const auto& [other, index] : gIndexes.byDevice) {
      if (other == udid) continue;
      auto e = index.find(key);
      if (e != index.end() && !e->second.file.empty() && isNonEmptyFile(iconFilePath(e->second.file))) {
        out[id] = iconUrl(e->second.file);
        break;
      }
    }
  }
  return out;
}

void emitIconUpdate(const IconUpdateEvent& payload) {
  if (auto* ctx = app::appContext()) ctx->emit(kIconUpdateEvent, json::encode(payload));
}

void iconsFromAppStoreCache(const std::vector<std::string>& ids, std::map<std::string, std::string>& urls,
                            std::vector<std::string>& missing) {
  // Collected first and decoded later, so that the icon files are written outside the store
  // cache's callback.
  std::vector<std::pair<std::string, std::string>> kept;
  int64_t now = nowSeconds();
  withAppStoreCache([&](auto& entries, bool&) {
    for (const auto& id : ids) {
      auto it = entries.find(lower(id));
      if (it == entries.end()) {
        missing.push_back(id);
      } else if (!it->second.icon.empty()) {
        kept.emplace_back(id, it->second.icon);
      } else if (it->second.notFound && now - it->second.ts <= kNotFoundTtlSeconds) {
        // known to be absent from the store
      } else {
        missing.push_back(id);
      }
    }
  });
  for (const auto& [id, data] : kept)
    if (std::string url = dataUrlToIconUrl(data); !url.empty()) urls[id] = url;
}

void startAppStoreIconFetch(const std::vector<std::string>& ids) {
  // One worker waits and a second one does the lookup, because the lookup may outlast the 20
  // seconds the first is willing to wait.
  iconWorkers().start("appIconStoreWait", [ids] {
    // Shared by both workers, so a lookup that ends late still has a place to put its result.
    struct Box {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<std::map<std::string, AppStoreMeta>> result;
    };
    auto box = std::make_shared<Box>();
    IconUpdateEvent payload;
    // Names each id asked for, found or not, and goes out after a timeout too. These are the ids
    // getAppIcons returned as pending.
    payload.done = ids;
    iconWorkers().start("appIconStoreLookup", [box, ids] {
      auto r = lookupAppStoreMeta(ids, true, "");
      std::lock_guard lock(box->mu);
      box->result = std::move(r);
      box->cv.notify_all();
    });
    const Context& stop = iconWorkers().stopping();
    // Ends the wait early at exit. The hook locks the same mutex, so the wake cannot fall between
    // the waiter's test and its sleep; it is therefore registered before that mutex is taken
    // below.
    CancelHook wake = stop.onCancel([box] {
      std::lock_guard lock(box->mu);
      box->cv.notify_all();
    });
    std::unique_lock lock(box->mu);
    bool answered = box->cv.wait_for(lock, std::chrono::seconds(20), [&] { return box->result.has_value() || stop.done(); });
    if (stop.done()) return;
    if (answered) {
      // Copied under the lock, then released, since decoding and writing the icons takes a while.
      auto result = *box->result;
      lock.unlock();
      for (const auto& id : ids) {
        auto it = result.find(id);
        if (it == result.end() || it->second.Icon.empty()) continue;
        if (std::string url = dataUrlToIconUrl(it->second.Icon); !url.empty()) payload.icons[id] = url;
      }
    } else {
      lock.unlock();
      log::warn("app icons: the App Store lookup is slow", {{"count", ids.size()}});
    }
    emitIconUpdate(payload);
  });
}

}  // namespace

// A slash is not among the accepted characters, so a valid name is a single path component; "."
// and ".." would pass the character test and are refused by name.
bool isValidCacheName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

// Empty while no data directory is set: nothing is cached then (a relative folder would land in
// whatever the working directory is).
std::string iconCacheDir() {
  if (app::dataDir().empty()) return "";
  return joinPath(app::tempDataDir(), "appicon");
}

// The first 8 bytes of the SHA-1 as 16 hex digits plus ".png", 20 characters in all. Equal
// pictures get the same name and so share one file, and a changed picture gets a new URL.
std::string iconFileName(ByteView png) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(png.data(), png.size(), digest);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 16) + ".png";
}

std::string iconFilePath(const std::string& name) {
  std::string root = iconCacheDir();
  if (root.empty()) return "";
  return joinPath(joinPath(root, "files"), name);
}

std::string iconUrl(const std::string& name) { return std::string(kIconUrlPrefix) + name; }

std::string storeIconPng(ByteView png) {
  std::string name = iconFileName(png);
  std::string path = iconFilePath(name);
  if (path.empty()) return "";
  // The name stands for the content, so an existing file needs no second write.
  if (isNonEmptyFile(path)) return name;
  std::string dir = fs::path(path).parent_path().string();
  if (auto st = ensureDir(dir, 0755); !st) {
    log::error("app icons: cannot create the cache folder", {{"error", st.error()}});
    return "";
  }
  // A temporary name in the same folder, then a rename: readers never see half an icon.
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkstemp replaces the X's in place and needs a writable text with a closing zero.
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  // Another writer may have stored the same icon meanwhile, which is as good as success.
  if (fd < 0) return isNonEmptyFile(path) ? name : "";
  std::string tmp(buf.data());
  bool okay = true;
  size_t off = 0;
  while (okay && off < png.size()) {
    ssize_t n = ::write(fd, png.data() + off, png.size() - off);
    // A short write goes on from the new offset; zero or an error gives up.
    if (n <= 0) okay = false;
    else off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this must come before the rename.
  if (::close(fd) != 0) okay = false;
  if (okay && ::rename(tmp.c_str(), path.c_str()) != 0) okay = false;
  if (!okay) {
    ::unlink(tmp.c_str());
    return isNonEmptyFile(path) ? name : "";
  }
  return name;
}

std::string versionSignature(const AppRecord& app) { return app.shortVersion + "/" + app.bundleVersion; }

void rememberAppVersions(const std::string& udid, const std::vector<AppRecord>& apps) {
  if (udid.empty() || apps.empty()) return;
  std::lock_guard lock(gVersionMu);
  // Versions are merged into what is known, so a partial app list does not forget the others.
  auto& m = gVersions[udid];
  for (const auto& a : apps)
    if (!a.bundleIdentifier.empty()) m[lower(a.bundleIdentifier)] = versionSignature(a);
}

std::string dataUrlToIconUrl(std::string_view dataUrl) {
  constexpr std::string_view marker = ";base64,";
  // What stands before the marker, such as "data:image/png", is not looked at.
  auto pos = dataUrl.find(marker);
  if (pos == std::string_view::npos) return "";
  auto bytes = base64Decode(dataUrl.substr(pos + marker.size()));
  if (!bytes || bytes->empty()) return "";
  std::string name = storeIconPng(*bytes);
  return name.empty() ? "" : iconUrl(name);
}

AppIconsResult getAppIcons(const std::vector<std::string>& rawIds, bool force) {
  AppIconsResult out;
  std::vector<std::string> ids;
  // Drops empty and repeated ids and keeps the first occurrence's place. The comparison is by
  // exact spelling, and answers are keyed by the spelling the caller used.
  std::set<std::string> seen;
  for (const auto& id : rawIds)
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  if (ids.empty()) return out;
  auto sel = selectedDevice();
  // With no device selected the id is empty: the device is not asked, but the other sources still
  // answer.
  std::string udid = sel ? sel->UDID : "";
  DiskLookup disk = lookupDiskIcons(udid, ids, force);
  size_t missingAtFirst = disk.missing.size();
  if (!disk.missing.empty() && !udid.empty()) {
    auto images = fetchDeviceIcons(udid, disk.missing, force);
    for (auto& [id, url] : storeDeviceIcons(udid, images).urls) disk.fresh[id] = url;
  }
  log::info("app icons: answered",
            {{"count", ids.size()}, {"cached", ids.size() - missingAtFirst}, {"force", force}});
  std::vector<std::string> rest;
  for (const auto& id : disk.missing) {
    // Fresh pictures from the device come before the outdated copy, and an id settled here does
    // not reach the slower sources.
    if (disk.fresh.count(id)) continue;
    if (auto s = disk.stale.find(id); s != disk.stale.end()) {
      disk.fresh[id] = s->second;
      continue;
    }
    rest.push_back(id);
  }
  for (auto& [id, url] : lookupOtherDeviceIcons(udid, rest)) disk.fresh[id] = url;
  std::vector<std::string> still;
  for (const auto& id : rest)
    if (!disk.fresh.count(id)) still.push_back(id);
  std::vector<std::string> storeMissing;
  std::map<std::string, std::string> storeUrls;
  if (!still.empty()) iconsFromAppStoreCache(still, storeUrls, storeMissing);
  for (auto& [id, url] : storeUrls) disk.fresh[id] = url;
  if (!storeMissing.empty()) {
    startAppStoreIconFetch(storeMissing);
    // The caller gets the icons known now; these ids follow in an update event.
    out.pending = storeMissing;
  }
  out.icons = std::move(disk.fresh);
  return out;
}

void refreshAppIcons(const std::string& udid) {
  if (!isValidCacheName(udid) || iconCacheDir().empty()) return;
  {
    std::lock_guard lock(gVersionMu);
    // Tested and set under one lock, so two calls cannot both start a refresh for the same device.
    if (gInFlight[udid]) return;
    gInFlight[udid] = true;
  }
  iconWorkers().start("appIconRefresh", [udid] {
    // Lowers the flag on each way out of the task, otherwise one failed refresh would block later
    // ones.
    struct Clear {
      std::string udid;
      ~Clear() {
        std::lock_guard lock(gVersionMu);
        gInFlight[udid] = false;
      }
    } clear{udid};
    auto started = std::chrono::steady_clock::now();
    Context ctx = iconWorkers().stopping().withTimeout(std::chrono::seconds(60));
    std::vector<AppRecord> apps;
    {
      auto handle = currentDevice(ctx);
      if (!handle) {
        log::warn("app icons: refresh cannot open the device", {{"error", handle.error()}});
        ctx.cancel();
        return;
      }
      auto ip = newInstallProxyClient(ctx, *handle);
      if (!ip) {
        log::warn("app icons: refresh cannot list the apps", {{"error", ip.error()}});
        ctx.cancel();
        return;
      }
      auto listed = (*ip)->Browse(ctx, "", false);
      (void)(*ip)->Close();
      ctx.cancel();
      if (!listed) {
        log::warn("app icons: refresh cannot list the apps", {{"error", listed.error()}});
        return;
      }
      apps = std::move(*listed);
    }
    // Must come before any icon is stored, because index entries take their version from this map.
    // With an old version in them, the next refresh would fetch the same icons again.
    rememberAppVersions(udid, apps);
    std::vector<std::string> need;
    {
      std::lock_guard lock(gIndexMu);
      auto& index = loadDeviceIconIndex(udid);
      for (const auto& a : apps) {
        if (a.bundleIdentifier.empty()) continue;
        auto e = index.find(lower(a.bundleIdentifier));
        // Needed are apps that are not in the index, have another version, or lost their file. An
        // app marked as iconless at the same version is left alone.
        if (e == index.end() || e->second.version != versionSignature(a) ||
            (!e->second.file.empty() && !isNonEmptyFile(iconFilePath(e->second.file))))
          need.push_back(a.bundleIdentifier);
      }
    }
    size_t fetched = 0, changed = 0;
    // Batches of 30, so 65 apps go as 30, 30 and 5. Between batches the fetch lock is free for a
    // waiting page request, a stop or a change of device is noticed, and changed icons are
    // announced without waiting for the rest.
    for (size_t i = 0; i < need.size(); i += 30) {
      if (iconWorkers().stopping().done()) break;
      auto sel = selectedDevice();
      if (!sel || sel->UDID != udid) {
        log::info("app icons: refresh stopped, another device is selected", {{"udid", udid}});
        break;
      }
      std::vector<std::string> batch(need.begin() + i, need.begin() + std::min(need.size(), i + 30));
      auto images = fetchDeviceIcons(udid, batch, false);
      fetched += images.size();
      auto stored = storeDeviceIcons(udid, images);
      if (!stored.changed.empty()) {
        IconUpdateEvent ev;
        ev.icons = stored.changed;
        ev.hot = true;
        emitIconUpdate(ev);
        changed += stored.changed.size();
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    char cost[32];
    // 950 gives "950ms", 1500 gives "1.5s".
    if (ms < 1000) std::snprintf(cost, sizeof cost, "%lldms", static_cast<long long>(ms));
    else std::snprintf(cost, sizeof cost, "%.1fs", ms / 1000.0);
    log::info("app icons: refresh done", {{"udid", udid},
                                          {"apps", apps.size()},
                                          {"need", need.size()},
                                          {"fetched", fetched},
                                          {"changed", changed},
                                          {"cost", cost}});
  });
}

std::optional<IconResponse> iconFileResponse(const std::string& path) {
  // No value means the path is not an icon address at all, while a bad or unknown icon name gives
  // a 404.
  if (path.rfind(kIconUrlPrefix, 0) != 0) return std::nullopt;
  std::string name = path.substr(kIconUrlPrefix.size());
  IconResponse notFound{404, "text/plain; charset=utf-8", "", "404 page not found"};
  // More than four characters are required, so ".png" alone is refused.
  if (!isValidCacheName(name) || name.size() <= 4 || name.substr(name.size() - 4) != ".png") return notFound;
  // Only files of the icon cache: the name is one plain component, joined through the containment
  // check so that a link cannot lead elsewhere either.
  if (iconCacheDir().empty()) return notFound;
  std::string files = joinPath(iconCacheDir(), "files");
  auto contained = containedPath(files, name);
  if (!contained) return notFound;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is refused even if it points to a regular
  // file.
  if (!fs::is_regular_file(fs::symlink_status(*contained, ec))) return notFound;
  auto bytes = readFile(*contained, kMaxIconBytes);
  if (!bytes) return notFound;
  // Browsers may keep the icon for a day; a changed picture has another name, so they do not show
  // an old one for it.
  return IconResponse{200, "image/png", "max-age=86400", std::string(bytes->begin(), bytes->end())};
}

void resetIconCacheForTest() {
  {
    // The locks are taken one after the other, not nested, which keeps to the lock order.
    std::lock_guard lock(gIndexMu);
    gIndexes = Indexes{};
  }
  std::lock_guard lock(gVersionMu);
  gVersions.clear();
  gPlaceholders.clear();
  gInFlight.clear();
}

}  // namespace tovrax::workbench
