// The crash-report methods of DeviceFileService: collect, list, remove, save and view.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/catalogue.h"
#include "app/datadirs.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "device/usbmux_protocol.h"
#include "services/crash_mover.h"
#include "workbench/crash_format.h"
#include "workbench/device_file_service.h"
#include "workbench/file_area.h"
#include "workbench/file_copy.h"
#include "workbench/registry.h"

namespace tovrax::workbench {

namespace {

// One context with this limit covers the whole of a collect, list, remove or view call, not each
// request in it. Saving does not use it.
constexpr auto kCallTimeout = std::chrono::seconds(60);
// A shorter wait for the mover alone, set on a context derived from the call's own.
constexpr auto kMoverWait = std::chrono::seconds(30);
constexpr std::string_view kLatestMarker = "-latest";
constexpr std::string_view kLogExtension = ".log";
constexpr std::string_view kIpsExtension = ".ips";
// Matched exactly, with the dot and in lower case: "a.IPS" is not viewable.
constexpr std::string_view kViewableExtensions[] = {".ips", ".log", ".txt", ".crash", ".panic", ".plist", ".synced"};

// Shown in place of a report the viewer cannot read (plain texts, in the page's language).
std::string noticeSynced() {
  return app::IsEnglish() ? "This is a copy the device keeps for syncing; it cannot be read here."
                          : "这是设备用于同步的副本，无法在此查看。";
}
std::string noticeRefused() {
  return app::IsEnglish() ? "The device does not allow this report to be read." : "设备不允许读取此崩溃日志。";
}
std::string noticeSkipped() {
  return app::IsEnglish() ? "This report points outside the crash-report area and cannot be read."
                          : "此崩溃日志指向崩溃日志目录以外的位置，无法读取。";
}

// Logs the original error before translating it for the page, so the log keeps the details.
app::ResultEnvelope failed(std::string_view what, const Error& err) {
  log::error(std::string(what), {{"error", err}});
  return app::TranslateError(err);
}

// Looks the device up anew on each call and hands the connection to the caller, who closes it by
// dropping the pointer.
Result<std::unique_ptr<AfcClient>> openCrashReportAfc(const Context& ctx) {
  DeviceHandle handle = TRY(currentDevice(ctx));
  return openAfcForDevice(ctx, handle);
}

// The last element of a slash path and its folder ("." for a path at the root).
std::string lastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "a/b/" gives "b", a name without a slash is returned whole, and "/" gives an empty string.
  size_t slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Takes the last dot and keeps it: "a.ips.synced" gives ".synced", and a name without a dot gives
// "".
std::string extensionOf(std::string_view name) {
  size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

Bytes pathBytes(std::string_view path) { return Bytes(path.begin(), path.end()); }

}  // namespace

// Looks at the last path element only, so a dot in a folder name does not count.
bool isViewableReport(std::string_view path) {
  std::string ext = extensionOf(lastElement(path));
  return std::find(std::begin(kViewableExtensions), std::end(kViewableExtensions), ext) != std::end(kViewableExtensions);
}

// Finds a readable file to stand in for a report that could not be pulled directly: first the
// target of a link, then the newest log beside a "-latest" name. An ordinary file matching neither
// case ends in errCrashReportNotFound.
Result<std::string> resolveCrashReportPath(AfcClient& client, std::string_view path) {
  std::string p = normalizeDevicePath(path);
  if (isSyncedReportName(p)) return fail(errCrashReportSkipped);
  std::string dir = afc::dirPath(p);
  if (dir == "/") dir = ".";
  std::string base = lastElement(p);
  // A failed Stat is held back rather than returned, since the "-latest" search can still succeed
  // without it.
  auto st = client.Stat(p);
  if (st && st->IsLink() && !st->LinkTarget.empty()) {
    // An absolute target is refused as skipped; a relative one is resolved against the link's own
    // folder.
    if (st->LinkTarget.starts_with('/')) return fail(errCrashReportSkipped);
    std::string q = afc::joinPath(dir, st->LinkTarget);
    // A link whose target does not answer falls through to the "-latest" search.
    if (client.Stat(q)) return q;
  }
  if (size_t i = base.find(kLatestMarker); i != std::string::npos) {
    auto entries = TRY(client.ListFilesDetail(dir, "*"));
    // "App-latest.log" gives the prefix "App", so "App-1.log" and "App-2.log" both qualify and the
    // later modification time wins. The name itself is excluded, and on equal times the first one
    // listed stays.
    std::string prefix = base.substr(0, i);
    const AfcFileInfo* best = nullptr;
    for (const AfcFileInfo& e : entries) {
      if (e.IsDir() || e.Name == base || !e.Name.starts_with(prefix) || extensionOf(e.Name) != kLogExtension) continue;
      if (!best || e.MTimeNs > best->MTimeNs) best = &e;
    }
    if (best) return afc::joinPath(dir, best->Name);
  }
  if (!st) return fail(st.error());
  return fail(Error("crash report " + p + " has nothing to read in its place", errCrashReportNotFound));
}

// Tries the path as given, then once more with what resolveCrashReportPath finds. Files that
// cannot be had by design come back as errCrashReportSkipped, which callers handle apart from real
// failures.
Status pullDeviceFile(const Context& ctx, std::string_view devicePath, const std::string& localPath) {
  std::string p = normalizeDevicePath(devicePath);
  if (isSyncedReportName(p)) return fail(errCrashReportSkipped);
  auto c1 = TRY(openCrashReportAfc(ctx));
  Status e1 = c1->PullSingleFile(p, localPath);
  if (e1) return ok();
  if (isAfcCode(e1.error(), afc::kStatusPermDenied)) return fail(errCrashReportSkipped);
  auto resolved = resolveCrashReportPath(*c1, p);
  // The first connection is closed before the second is opened, so the retry does not depend on
  // one that has just failed a pull.
  c1.reset();
  if (!resolved && resolved.error().is(errCrashReportSkipped)) return fail(errCrashReportSkipped);
  auto c2 = openCrashReportAfc(ctx);
  // When the retry cannot even start, the first pull's error is returned, as it tells more about
  // the file.
  if (!c2) return e1;
  if (!resolved) {
    // The first lookup may have failed because of its connection, so it is repeated on the new
    // one.
    resolved = resolveCrashReportPath(**c2, p);
    if (!resolved) return resolved.error().is(errCrashReportSkipped) ? fail(errCrashReportSkipped) : e1;
  }
  return (*c2)->PullSingleFile(*resolved, localPath);
}

app::ResultEnvelope DeviceFileService::CrashReportCollect() {
  log::info("crash reports: collect");
  Context ctx = Context::background().withTimeout(kCallTimeout);
  CancelOnExit cancel{ctx};
  auto handle = currentDevice(ctx);
  if (!handle) return failed("crash reports: device", handle.error());
  const std::string& type = handle->Properties.ConnectionType;
  // An unknown (empty) connection type is let through; only a known type other than USB is turned
  // down.
  if (!type.empty() && type != usbmux::kConnectionUSB) {
    log::warn("crash reports: collecting needs a cable connection", {{"connectionType", type}});
    return app::TranslateError(Error(std::string(kCrashReportUsbRequiredId)));
  }
  Context moverCtx = ctx.withTimeout(kMoverWait);
  CancelOnExit cancelMover{moverCtx};
  if (auto r = triggerCrashReportMove(moverCtx, *handle); !r) return failed("crash reports: collect", r.error());
  return app::success();
}

app::ResultEnvelope DeviceFileService::CrashReportList(std::string folder, std::string pattern) {
  if (auto r = requireSelectedDevice(); !r) return app::TranslateError(r.error());
  std::string p = normalizeDevicePath(folder);
  Context ctx = Context::background().withTimeout(kCallTimeout);
  CancelOnExit cancel{ctx};
  log::info("crash reports: list", {{"path", p}});
  auto client = openCrashReportAfc(ctx);
  if (!client) return failed("crash reports: open area", client.error());
  if (pattern.empty()) pattern = "*";
  auto entries = (*client)->ListFilesDetail(p, pattern);
  if (!entries) return failed("crash reports: list", entries.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const AfcFileInfo& e : *entries) {
    // Folders and links are left out of the page's list but logged with their targets.
    if (afcIsDirectoryOrLink(e)) {
      log::warn("crash reports: left out", {{"file", e.Name}, {"target", e.LinkTarget}});
      continue;
    }
    out.push_back(json::encode(e));
  }
  // An empty result is a success without a value, not an empty list.
  if (out.empty()) return app::success();
  return app::success(std::move(out));
}

// Returns how many paths were removed. With three paths, one of them denied, the answer is 2.
app::ResultEnvelope DeviceFileService::CrashReportRemove(std::vector<std::string> paths) {
  if (auto r = requireSelectedDevice(); !r) return app::TranslateError(r.error());
  if (paths.empty()) return app::TranslateError();
  Context ctx = Context::background().withTimeout(kCallTimeout);
  CancelOnExit cancel{ctx};
  auto client = openCrashReportAfc(ctx);
  if (!client) return failed("crash reports: open area", client.error());
  int64_t removed = 0;
  for (const std::string& path : paths) {
    std::string p = normalizeDevicePath(path);
    log::info("crash reports: remove", {{"file", p}});
    auto r = (*client)->afcRoundTrip(afc::kOpRemovePathAndContents, pathBytes(p), {});
    if (r) {
      removed++;
      continue;
    }
    // Denied, already gone and synced files are passed over so that the rest still get removed.
    // Another error stops the loop, and what was removed before it stays removed.
    if (isAfcCode(r.error(), afc::kStatusPermDenied) || isAfcCode(r.error(), afc::kStatusObjectNotFound) ||
        isSyncedReportName(p)) {
      log::warn("crash reports: not removed", {{"file", p}, {"error", r.error()}});
      continue;
    }
    return failed("crash reports: remove", r.error());
  }
  // The list was not empty, so zero means that every path was passed over; this is reported as a
  // failure.
  if (removed == 0) return app::TranslateError(Error(std::string(kCrashReportRemoveAllSkippedId)));
  return app::success(removed);
}

app::ResultEnvelope DeviceFileService::CrashReportSave(std::vector<std::string> paths, std::string localFolder) {
  if (auto r = requireSelectedDevice(); !r) return app::TranslateError(r.error());
  if (paths.empty()) return app::TranslateError();
  log::info("crash reports: save", {{"count", int64_t(paths.size())}, {"folder", localFolder}});
  if (localFolder.empty()) return failed("crash reports: save", Error("no local folder chosen"));
  int saved = 0;
  for (const std::string& path : paths) {
    auto base = deviceBaseName(path);
    if (!base) return failed("crash reports: save", base.error());
    // The file name comes from the device, so the destination is built through containedPath, and
    // a refusal ends the save.
    auto local = containedPath(localFolder, *base);
    if (!local) return failed("crash reports: save", local.error());
    // Each pull gets a background context without the 60-second limit, and opens its own
    // connection.
    Status r = pullDeviceFile(Context::background(), path, local->string());
    if (r) {
      saved++;
      continue;
    }
    if (r.error().is(errCrashReportSkipped)) {
      log::warn("crash reports: not saved", {{"file", path}, {"error", r.error()}});
      continue;
    }
    return failed("crash reports: save", r.error());
  }
  // One saved file is enough for success; the skipped ones appear in the log alone.
  if (saved == 0) return app::TranslateError(Error(std::string(kCrashReportSaveAllSkippedId)));
  return app::success();
}

// Reads the report straight into memory, and falls back to pulling a local copy when that fails
// for a reason other than permission.
app::ResultEnvelope DeviceFileService::ReportFileView(std::string path) {
  std::string p = normalizeDevicePath(path);
  if (!isViewableReport(p)) return app::TranslateError(Error(std::string(kFileTypeErrorId)));
  // The notices are returned as successes, so the page receives them in place of the report's
  // text. This one needs no device.
  if (isSyncedReportName(p)) return app::success(noticeSynced());
  Context ctx = Context::background().withTimeout(kCallTimeout);
  CancelOnExit cancel{ctx};
  auto handle = currentDevice(ctx);
  if (!handle) return failed("crash reports: device", handle.error());
  auto client = openAfcForDevice(ctx, *handle);
  if (!client) return failed("crash reports: open area", client.error());
  bool ips = extensionOf(lastElement(p)) == kIpsExtension;
  auto bytes = (*client)->ReadAll(p);
  // The bytes are already held locally, so the connection is closed before pullDeviceFile opens
  // its own.
  client->reset();
  if (bytes) {
    std::string text = toString(*bytes);
    // A report in the device's JSON form is shown as the classic crash log, however it was read.
    return app::success(ips ? formatCrashReportText(text, p) : text);
  }
  if (isAfcCode(bytes.error(), afc::kStatusPermDenied)) return app::success(noticeRefused());
  log::warn("crash reports: read through a local copy", {{"path", p}, {"error", bytes.error()}});

  // The local copy's name is cleaned before the pull, so the file pulled is the file formatted.
  auto base = deviceBaseName(p);
  if (!base) return failed("crash reports: view", base.error());
  std::string folder = app::reportDataDir();
  (void)ensureDir(folder, 0755);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  // If the absolute path cannot be worked out, the folder is used as it was given.
  if (!ec) folder = absolute.string();
  std::string local = sanitizeExportName((std::filesystem::path(folder) / *base).string());
  // Runs on the same context as the direct read, so both attempts share one time limit.
  if (auto r = pullDeviceFile(ctx, p, local); !r) {
    if (r.error().is(errCrashReportSkipped)) return app::success(noticeSkipped());
    log::error("crash reports: view", {{"path", p}, {"error", r.error()}});
    return app::TranslateError(r.error());
  }
  // No extension check is needed: text that is not a JSON report comes back unchanged.
  auto text = formatCrashReport(local);
  if (!text) {
    log::error("crash reports: format", {{"path", local}, {"error", text.error()}});
    return app::TranslateError(text.error());
  }
  return app::success(std::move(*text));
}

}  // namespace tovrax::workbench
