#include "app/updater.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/entry.h"
#include "app/logging.h"
#include "app/paths.h"
#include "app/remote_client.h"
#include "app/usage.h"
#include "base/context.h"
#include "base/files.h"
#include "net/http.h"

extern char** environ;

namespace tovrax::app {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error kindError(std::string_view id, std::string_view detail) {
  return Error(std::string(id) + (detail.empty() ? "" : ": " + std::string(detail)));
}

void removeAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Status writeMarker(const std::string& folder) {
  return writeFileAtomic(fs::path(folder) / kOwnerMarkerName, std::string_view("tovrax updater\n"), 0600);
}

bool hasMarker(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(folder / kOwnerMarkerName, ec));
}

// A symbolic link inside the archive may only point to a place inside the staging folder.
bool linkStaysInside(const fs::path& linkRelative, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  fs::path joined = (linkRelative.parent_path() / target).lexically_normal();
  auto first = joined.begin();
  return first == joined.end() || (*first != ".." && !joined.is_absolute());
}

}  // namespace

std::pair<std::string, std::string> updatePackageOf(const RemoteConfig& cfg) {
  return {trimBlanks(cfg.macUrl), lower(trimBlanks(cfg.macSha256))};
}

std::string packageFileName(std::string_view url) {
  std::string_view u = url.substr(0, url.find('?'));
  size_t scheme = u.find("://");
  std::string_view path = scheme == std::string_view::npos ? u : u.substr(scheme + 3);
  size_t slash = path.find('/');
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "/" || name == "..") return std::string(kDefaultPackageName);
  return std::string(name);
}

Result<std::string> bundleOfExecutable(const std::string& executable) {
  fs::path exe(executable);
  fs::path macos = exe.parent_path();
  fs::path bundle = macos.parent_path().parent_path();
  std::string name = bundle.filename().string();
  if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents" || name.size() <= 4 ||
      name.substr(name.size() - 4) != ".app")
    return fail(kindError(kUpdateUnsupportedHere, "the application is not running from a bundle"));
  return bundle.string();
}

Result<std::string> appBundlePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail(sysError("readlink /proc/self/exe", errno));
  buf[n] = '\0';
  std::error_code ec;
  fs::path real = fs::canonical(buf, ec);
  if (ec) return fail("resolve " + std::string(buf) + ": " + ec.message());
  return bundleOfExecutable(real.string());
}

bool probeWritable(const std::string& folder) {
  std::string tmpl = (fs::path(folder) / kProbePattern).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(tmpl.c_str());
  return true;
}

std::string findAppBundle(const std::string& folder) {
  auto isApp = [](const fs::path& p) {
    std::string n = p.filename().string();
    return n.size() >= 4 && n.substr(n.size() - 4) == ".app";
  };
  std::function<std::string(const fs::path&)> walk = [&](const fs::path& dir) -> std::string {
    if (isApp(dir)) return dir.string();
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && !it->is_symlink(e2)) children.push_back(it->path());
    }
    std::sort(children.begin(), children.end());
    for (const auto& c : children)
      if (auto found = walk(c); !found.empty()) return found;
    return "";
  };
  return walk(folder);
}

Status unpackZip(const std::string& archive, const std::string& dest, int64_t maxBytes) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail("open archive " + archive + ": " + msg);
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(z, zip_discard);
  zip_int64_t count = zip_get_num_entries(z, 0);
  int64_t unpacked = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return fail("archive entry unreadable");
    std::string name = st.name;
    bool isDir = !name.empty() && name.back() == '/';
    auto target = containedPath(dest, name);
    if (!target) return fail(wrap("archive entry " + name, target.error()));
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(z, zip_uint64_t(i), 0, &opsys, &attr);
    mode_t mode = opsys == ZIP_OPSYS_UNIX ? mode_t(attr >> 16) : 0;
    if (isDir || S_ISDIR(mode)) {
      TRY(ensureDir(*target, 0755));
      continue;
    }
    TRY(ensureDir(target->parent_path(), 0755));
    unpacked += int64_t(st.size);
    if (unpacked > maxBytes) return fail("archive unpacks to more than " + std::to_string(maxBytes) + " bytes");
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
    if (!f) return fail("archive entry " + name + ": " + zip_strerror(z));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> fguard(f, zip_fclose);
    std::string data;
    if (S_ISLNK(mode)) {
      if (st.size > 4096) return fail("archive entry " + name + ": link target too long");
      data.resize(size_t(st.size));
      if (zip_fread(f, data.data(), st.size) != zip_int64_t(st.size)) return fail("archive entry " + name + ": short read");
      if (!linkStaysInside(fs::path(name), data)) return fail(wrap("archive link " + name, Error(errUnsafePath)));
      std::error_code ec;
      fs::create_symlink(data, *target, ec);
      if (ec) return fail("symlink " + target->string() + ": " + ec.message());
      continue;
    }
    int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    (mode & 0111) ? 0755 : 0644);
    if (fd < 0) return fail(sysError("open " + target->string(), errno));
    char buf[64 * 1024];
    zip_int64_t n = 0;
    int64_t total = 0;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
      total += n;
      if (total > int64_t(st.size)) break;
      for (zip_int64_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf + off, size_t(n - off));
        if (w < 0) {
          int e = errno;
          ::close(fd);
          return fail(sysError("write " + target->string(), e));
        }
        off += w;
      }
    }
    ::close(fd);
    if (n < 0 || total != int64_t(st.size)) return fail("archive entry " + name + ": damaged");
  }
  return ok();
}

Status relaunchSelf(const std::string& bundle) {
  std::vector<std::string> args = {"open", "-n", bundle};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "open", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(sysError("exec: \"open\"", rc));
  // Reaped in the background so it does not linger as a zombie; not waited for here.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return ok();
}

bool removeUpdateLeftovers(const std::string& bundle) {
  bool okAll = true;
  fs::path backup = bundle + std::string(kBackupSuffix);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(backup, ec)) && hasMarker(backup)) {
    fs::remove_all(backup, ec);
    okAll = !ec;
  }
  fs::path parent = fs::path(bundle).parent_path();
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    std::string name = it->path().filename().string();
    if (name.rfind(kStagingPrefix, 0) == 0 && it->is_directory(e2) && !it->is_symlink(e2)) dirs.push_back(it->path());
  }
  if (ec) return okAll;
  for (const auto& d : dirs) {
    if (!hasMarker(d)) continue;  // not made by this updater: never ours to delete
    std::error_code e3;
    fs::remove_all(d, e3);
    if (e3) okAll = false;
  }
  return okAll;
}

Updater::Updater(UpdaterDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = &systemClock();
  if (!d_.bundlePath) d_.bundlePath = appBundlePath;
  if (!d_.relaunch) d_.relaunch = relaunchSelf;
  if (!d_.removeLeftovers) d_.removeLeftovers = removeUpdateLeftovers;
  if (d_.tempRoot.empty()) d_.tempRoot = fs::temp_directory_path().string();
}

void Updater::emitProgress(std::string_view phase, int percent) {
  if (d_.emit) d_.emit(phase, percent);
}

bool Updater::checkBundleWritable() {
  auto b = d_.bundlePath();
  if (!b) return false;
  return probeWritable(fs::path(*b).parent_path().string());
}

std::string Updater::packagePrefix() const {
  return d_.requiredPrefix.empty() ? servicePackagePrefix(defaultBackendClient().baseURL()) : d_.requiredPrefix;
}

bool Updater::canSelfUpdate(const RemoteConfig& cfg) {
  auto [url, digest] = updatePackageOf(cfg);
  if (url.empty() || digest.empty()) return false;
  std::string prefix = packagePrefix();
  if (prefix.empty() || url.rfind(prefix, 0) != 0) return false;
  return checkBundleWritable();
}

ResultEnvelope Updater::StartUpdate() {
  int idle = 0;
  if (!running_.compare_exchange_strong(idle, 1)) return TranslateError(kindError(kUpdateAlreadyRunning, ""));
  struct Reset {
    std::atomic<int>& f;
    ~Reset() { f.store(0); }
  } reset{running_};

  std::string prefix = packagePrefix();
  if (prefix.empty()) {
    logNoServiceOnce("update");
    return TranslateError(kindError(kUpdateUnavailable, "no remote service configured"));
  }
  auto info = d_.updateInfo ? d_.updateInfo() : UpdateInfoResult{};
  if (!info.loaded) return TranslateError(kindError(kUpdateUnavailable, "no remote configuration"));
  auto [url, digest] = updatePackageOf(info.config);
  if (url.empty() || digest.empty()) return TranslateError(kindError(kUpdateUnavailable, "no package offered"));
  if (url.rfind(prefix, 0) != 0) {
    logProcess(log::Level::error, "update package address refused", {{"url", redactUrl(url)}});
    return TranslateError(kindError(kUpdateUnavailable, "package address not accepted"));
  }
  if (!checkBundleWritable())
    return TranslateError(kindError(kUpdateUnsupportedHere, "the install location cannot be updated"));
  const std::string& latest = info.config.latest;
  if (latest.empty() || compareVersions(latest, kAppBuildNumberText) <= 0) {
    logProcess(log::Level::error, "offered version is not newer", {{"latest", latest}, {"current", kAppBuildNumber}});
    return TranslateError(kindError(kUpdateNotNewer, latest));
  }

  Result<std::string> pkg = fail("no attempt");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    TimePoint began = d_.clock->now();
    pkg = downloadUpdate(url, digest);
    if (pkg) break;
    logProcess(log::Level::error, "update download failed", {{"url", redactUrl(url)}, {"attempt", attempt}, {"error", pkg.error()}});
    bool slow = d_.clock->now() - began >= kSlowAttempt;
    if (attempt == 3 || slow || pkg.error().text().find(kNoRetryMarker) != std::string::npos) break;
    (void)d_.clock->sleep(Context::background(), std::chrono::seconds(2 * attempt));
  }
  if (!pkg) return TranslateError(pkg.error());

  emitProgress("installing", 100);
  if (auto st = installUpdate(*pkg); !st) {
    logProcess(log::Level::error, "update installation failed", {{"pkg", *pkg}, {"error", st.error()}});
    removeAll(fs::path(*pkg).parent_path().string());
    return TranslateError(st.error());
  }
  emitProgress("restarting", 100);
  logProcess(log::Level::info, "update installed", {{"pkg", *pkg}});
  if (d_.afterInstall) d_.afterInstall();
  return success();
}

Result<std::string> Updater::downloadUpdate(const std::string& url, const std::string& digest) {
  auto failed = [](std::string_view detail) { return fail(kindError(kUpdateDownloadFailed, detail)); };
  std::string tmpl = (fs::path(d_.tempRoot) / kDownloadFolderPattern).string();
  if (!::mkdtemp(tmpl.data())) return failed(sysError("create download folder", errno).text());
  std::string folder = tmpl;
  std::string file = (fs::path(folder) / packageFileName(url)).string();
  // The package must come over https, the first address and every redirect alike.
  if (lower(url.substr(0, 8)) != "https://") {
    removeAll(folder);
    return failed("package address must use https " + std::string(kNoRetryMarker));
  }

  std::string tooLarge = "package is larger than " + std::to_string(d_.maxPackageBytes) + " bytes " +
                         std::string(kNoRetryMarker);
  net::Options o;
  o.timeout = d_.downloadLimit;
  o.maxBody = uint64_t(d_.maxPackageBytes);
  o.caFile = d_.caFile;
  net::Request req;
  req.url = url;
  req.headers = {{std::string(kClientIdHeader), "tovrax/" + std::string(kAppBuildNumberText)}};
  net::Download to;
  to.path = file;
  to.accept = [&](const net::Head& head) -> Status {
    if (head.status != 200) return fail("bad status: " + std::to_string(head.status));
    if (head.contentLength > d_.maxPackageBytes) return fail(tooLarge);
    emitProgress("downloading", 0);
    return ok();
  };
  int lastPercent = 0;
  to.progress = [&](uint64_t written, int64_t total) {
    if (total <= 0) return;
    int percent = int(std::min<int64_t>(100, int64_t(written) * 100 / total));
    if (percent != lastPercent) {
      lastPercent = percent;
      emitProgress("downloading", percent);
    }
  };
  auto got = net::download(Context::background(), o, req, to);
  if (!got) {
    std::string text = got.error().text();
    if (const net::NetError* ne = net::netError(got.error())) {
      text = "Get \"" + redactUrl(url) + "\": " + ne->summary;
      if (ne->kind == net::Failure::tooLarge) text = tooLarge;
      if (ne->kind == net::Failure::refused) text += " " + std::string(kNoRetryMarker);
    }
    removeAll(folder);
    return failed(text);
  }
  emitProgress("verifying", 100);
  if (got->sha256 != digest) {
    removeAll(folder);
    logProcess(log::Level::error, "update package digest mismatch", {{"want", digest}, {"got", got->sha256}});
    return fail(kindError(kUpdateChecksumMismatch, "the package digest does not match"));
  }
  return file;
}

Status Updater::installUpdate(const std::string& packageFile) {
  auto bundle = d_.bundlePath();
  if (!bundle) return fail(wrap(kUpdateApplyFailed, bundle.error()));
  return replaceBundle(packageFile, *bundle, d_.relaunch);
}

Status Updater::replaceBundle(const std::string& packageFile, const std::string& bundle,
                              const std::function<Status(const std::string&)>& relaunch) {
  auto applyFailed = [](std::string_view detail) { return fail(kindError(kUpdateApplyFailed, detail)); };
  std::string name = fs::path(packageFile).filename().string();
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  if (lower(ext) != ".zip") return applyFailed("unsupported package type \"" + ext + "\"");

  fs::path parent = fs::path(bundle).parent_path();
  std::string staging = (parent / (std::string(kStagingPrefix) + std::to_string(std::time(nullptr)))).string();
  if (auto st = ensureDir(staging, 0755); !st) return applyFailed(st.error().text());
  if (auto st = writeMarker(staging); !st) {
    removeAll(staging);
    return applyFailed(st.error().text());
  }
  fs::path unpackRoot = fs::path(staging) / "content";
  if (auto st = ensureDir(unpackRoot, 0755); !st) {
    removeAll(staging);
    return applyFailed(st.error().text());
  }
  if (auto st = unpackZip(packageFile, unpackRoot.string()); !st) {
    removeAll(staging);
    return applyFailed("unpack: " + st.error().text());
  }
  std::string found = findAppBundle(unpackRoot.string());
  if (found.empty() || found == unpackRoot.string()) {
    removeAll(staging);
    return applyFailed("no application bundle in the package");
  }
  std::string backup = bundle + std::string(kBackupSuffix);
  removeAll(backup);
  std::error_code ec;
  fs::rename(bundle, backup, ec);
  if (ec) {
    removeAll(staging);
    return applyFailed("rename " + bundle + ": " + ec.message());
  }
  (void)writeMarker(backup);
  fs::rename(found, bundle, ec);
  if (ec) {
    std::error_code back;
    fs::rename(backup, bundle, back);
    fs::remove(fs::path(bundle) / kOwnerMarkerName, back);
    removeAll(staging);
    return applyFailed("rename " + found + ": " + ec.message());
  }
  removeAll(staging);
  removeAll(fs::path(packageFile).parent_path().string());
  // The download-quarantine attribute that would be cleared here exists only on macOS.
  if (relaunch) {
    if (auto st = relaunch(bundle); !st)
      logProcess(log::Level::warn, "cannot start the new version", {{"error", st.error()}});
  }
  return ok();
}

bool Updater::cleanupUpdateLeftovers() {
  auto b = d_.bundlePath();
  if (!b) return true;
  return d_.removeLeftovers(*b);
}

void Updater::delayedUpdateCleanup() {
  for (int i = 0; i < 5; ++i) {
    if (cleanupUpdateLeftovers()) return;
    if (i < 4) (void)d_.clock->sleep(Context::background(), std::chrono::seconds(2));
  }
}

namespace {
std::mutex g_quitMu;
std::function<void()> g_quit;
}  // namespace

void setUpdaterQuit(std::function<void()> quit) {
  std::lock_guard lk(g_quitMu);
  g_quit = std::move(quit);
}

Updater& processUpdater() {
  static Updater updater([] {
    UpdaterDeps d;
    d.updateInfo = [] { return remoteState().UpdateInfo(); };
    d.emit = [](std::string_view phase, int percent) {
      if (WindowContext* ctx = appContext())
        ctx->emit(kUpdateProgressEvent, nlohmann::ordered_json{{"phase", phase}, {"percent", percent}});
    };
    d.afterInstall = [] {
      goSafe("quitAfterUpdate", [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ReportRun(kUpdateExitReason);
        std::function<void()> quit;
        {
          std::lock_guard lk(g_quitMu);
          quit = g_quit;
        }
        if (quit) quit();
      });
    };
    return d;
  }());
  return updater;
}

}  // namespace tovrax::app
