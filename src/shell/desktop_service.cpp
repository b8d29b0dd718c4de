/*
 * Answers the page's desktop requests by calling the functions held in d_ and turning each outcome
 * into an envelope: success with or without a value, or a translated error. Folders that the page
 * wants stored pass isUsersFolder before a setting is written, and the backup folder is also
 * created first. Failures of dialogs, writes and the clipboard go through failLogged, so the log
 * keeps the error itself while the page gets its translation. A cancelled dialog counts as success
 * with an empty or absent value. The service holds no state besides d_, so settings are read
 * afresh on each call.
 */
#include "shell/desktop_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/bytes.h"
#include "base/files.h"
#include "base/log.h"
#include "device/usbmux.h"
#include "platform/reveal.h"
#include "platform/socket_probe.h"

namespace tovrax::shell {

namespace {

// Makes each missing folder of the path from the top down, as mkdir creates one level only. For
// "/a/b" the prefixes are "" (skipped), "/a" and "/a/b". Folders that already exist keep their
// mode.
Status ensureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir: empty path");
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return fail(wrap("mkdir " + path, sysError("mkdir", errno)));
    i = next + 1;
  }
  // EEXIST is also what mkdir reports for a plain file, so only this check proves that the path
  // ends in a folder.
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return fail(wrap("mkdir " + path, sysError("stat", errno)));
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + path + ": not a directory");
  return ok();
}

}  // namespace

bool isUsersFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // Resolves "." and ".." in the text first, so that "/home/.." is seen as the root and refused.
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p == p.root_path()) return false;
  // The nearest part that exists, as it resolves.
  while (p != p.root_path()) {
    struct stat st{};
    // lstat stops at a link even when its target is gone; realpath then fails on it and the path
    // is refused, where stat would have walked on to the parent.
    if (lstat(p.c_str(), &st) == 0) break;
    // Only a missing part lets the walk go up. Another error, such as no permission to look,
    // refuses the path because nothing can be said about it.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    p = p.parent_path();
  }
  char buf[PATH_MAX];
  // With "/home/u/new/sub" and only "/home/u" existing, "/home/u" is resolved and judged here. A
  // link that leads to the root is caught by this comparison.
  if (!realpath(p.c_str(), buf) || std::string_view(buf) == "/") return false;
  struct stat st{};
  if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == geteuid();
}

bool isDaemonMissingError(const Error* err) {
  if (!err) return false;
  // The multiplexer client lists every daemon address it tried; any one of them missing counts.
  if (const UsbmuxError* mux = err->as<UsbmuxError>()) {
    for (const auto& attempt : mux->attempts)
      if (isDaemonMissingError(&attempt.error)) return true;
    // When no attempt shows a missing daemon, the answer is final: the combined error's own code
    // and text are not consulted.
    return false;
  }
  // An errno carried by the error decides alone; the text is searched only when there is none.
  if (int code = errnoOf(*err)) return platform::isDaemonMissingErrno(code);
  const std::string& t = err->text();
  return t.find(kDaemonSocketMissingText) != std::string::npos || t.find(kDaemonRefusedText) != std::string::npos;
}

Result<std::string> decodeBase64(std::string_view text) {
  Bytes b = TRY(base64Decode(text));
  return std::string(b.begin(), b.end());
}

ResultEnvelope DesktopService::failLogged(const char* what, const Error& err) {
  log::error(what, {{"error", err}});
  return app::TranslateError(err);
}

// Reports the first problem only: an empty setting comes before an unsuitable data folder.
ResultEnvelope DesktopService::CheckConfig() {
  for (const std::string& key : {d_.dataDirKey, std::string("version")})
    if (d_.setting(key).empty()) return app::TranslateError(Error(kSettingsIncompleteText));
  // A data folder stored before it was checked (or written into the file by hand) is no fine one.
  if (!isUsersFolder(d_.setting(d_.dataDirKey))) return app::TranslateError(Error(kDataFolderInvalidText));
  return app::success();
}

// The default is only offered, not stored, so CheckConfig still reports the setting as empty until
// SetConfig has saved a folder.
ResultEnvelope DesktopService::GetConfigDataPath() {
  std::string dir = d_.setting(d_.dataDirKey);
  if (!dir.empty()) return app::success(dir);
  auto def = d_.defaultDataDir();
  if (!def) return app::TranslateError(def.error());
  return app::success(*def);
}

ResultEnvelope DesktopService::SetConfig(std::string path) {
  // The empty text clears the setting (the page then asks again); anything else must be a folder
  // of the user's, or one call would make the whole disk servable to the page.
  if (!path.empty() && !isUsersFolder(path)) {
    log::warn("data folder refused", {{"path", path}});
    return app::TranslateError(Error(kDataFolderInvalidText));
  }
  if (auto r = d_.setSetting(d_.dataDirKey, path); !r) return app::TranslateError(r.error());
  return app::success();
}

ResultEnvelope DesktopService::SettingBackupPath(std::string path) {
  if (path.empty()) return app::TranslateError(Error(kEmptyBackupPathText));
  if (path[0] != '/') return app::TranslateError(Error(kRelativeBackupPathText));
  if (!isUsersFolder(path)) {
    log::warn("backup folder refused", {{"path", path}});
    return app::TranslateError(Error(kBackupFolderInvalidText));
  }
  // Comes after the ownership check, so a refused path creates nothing, and before the setting is
  // written, so a folder that could not be made is never stored.
  if (auto r = ensureDir(path, 0755); !r) return failLogged("create backup folder failed", r.error());
  if (auto r = d_.setSetting(d_.backupPathKey, path); !r) return failLogged("save backup path failed", r.error());
  return app::success(path);
}

// Only asks for a path and writes nothing; a cancelled dialog yields "".
ResultEnvelope DesktopService::SaveFile(std::string defaultName) {
  platform::DialogOptions o{d_.localize("dialog_save_file"), defaultName, true, {}};
  auto r = d_.saveDialog(o);
  if (!r) return failLogged("save dialog failed", r.error());
  return app::success(r->value_or(""));
}

ResultEnvelope DesktopService::ExportFile(std::string data, bool raw, std::string defaultName) {
  // At 1700000000 seconds the suggested name is "tovrax-1700000000".
  if (defaultName.empty()) defaultName = "tovrax-" + std::to_string(d_.unixSeconds());
  platform::DialogOptions o{d_.localize("dialog_save_file"), defaultName, true, {}};
  auto chosen = d_.saveDialog(o);
  if (!chosen) return failLogged("export dialog failed", chosen.error());
  // The outer value is the dialog's result and the inner one the choice; no choice or an empty one
  // ends the export without a file or an error.
  if (!*chosen || (*chosen)->empty()) return app::success();
  std::string content;
  if (raw) {
    content = std::move(data);
  } else {
    // Decoding is finished before the file is touched, so bad Base64 leaves an existing file at
    // the chosen path as it was.
    auto decoded = decodeBase64(data);
    if (!decoded) return failLogged("decode export data failed", decoded.error());
    content = std::move(*decoded);
  }
  if (auto w = writeFileAtomic(**chosen, std::string_view(content), 0644); !w) return failLogged("write export file failed", w.error());
  return app::success(**chosen);
}

ResultEnvelope DesktopService::OpenFileDialog(std::string pattern) {
  platform::DialogOptions o{d_.localize("dialog_open_file"), "", false, {}};
  if (!pattern.empty()) o.filters.push_back({"", pattern});
  auto r = d_.openDialog(o);
  if (!r) return failLogged("open file dialog failed", r.error());
  if (!*r || (*r)->empty()) return app::success();
  return app::success(**r);
}

ResultEnvelope DesktopService::OpenMultipleFilesDialog(std::vector<std::string>) {
  platform::DialogOptions o{d_.localize("dialog_open_file"), "", false, {}};
  auto r = d_.multipleDialog(o);
  if (!r) return failLogged("open files dialog failed", r.error());
  if (r->empty()) return app::success();
  return app::success(*r);
}

ResultEnvelope DesktopService::OpenDirectoryDialog() {
  platform::DialogOptions o{d_.localize("dialog_select_dir"), "", true, {}};
  auto r = d_.directoryDialog(o);
  if (!r) {
    // A cancel can arrive as an error with this text or as an absent value; both reach the page as
    // success with "".
    if (r.error().text().find(kDialogCancelledText) != std::string::npos) return app::success("");
    return failLogged("folder dialog failed", r.error());
  }
  return app::success(r->value_or(""));
}

ResultEnvelope DesktopService::WriteClipboard(std::string text) {
  if (auto r = d_.writeClipboard(text); !r) return failLogged("write clipboard failed", r.error());
  return app::success();
}

void DesktopService::showInFinder(const std::string& path) {
  auto r = d_.reveal(path);
  if (r) return;
  log::error("show in file manager failed", {{"error", r.error()}});
  // The event is optional: with no emit function set, the failure is only logged. If no reveal
  // target can be worked out, the path itself is sent.
  if (d_.emit) d_.emit(platform::kRevealFailedEvent, {{"path", platform::revealTarget(path).value_or(path)}});
}

void DesktopService::OpenFileExplorer(std::string path) {
  // Must precede the absolute-path check, which would refuse the token since it does not begin
  // with "/".
  if (path == kScreenshotFolderToken) {
    auto dir = d_.currentDeviceScreenshotDir();
    if (!dir) return;
    if (auto r = ensureDir(*dir, 0755); !r) {
      log::error("create screenshot folder failed", {{"error", r.error()}});
      return;
    }
    char buf[PATH_MAX];
    if (!realpath(dir->c_str(), buf)) return;
    showInFinder(buf);
    return;
  }
  // Paths from the page must name an existing file or folder by its absolute path.
  if (path.empty() || path[0] != '/') {
    log::error("show in file manager failed", {{"error", std::string(kNotAbsolutePathText) + ": " + path}});
    return;
  }
  showInFinder(path);
}

ResultEnvelope DesktopService::GetDropFile(std::string path, std::vector<int64_t> pids) {
  // This dependency may be left unset, and calling an empty std::function would throw.
  if (!d_.openDroppedRecording) return app::TranslateError(Error("GetDropFile is not available in this build"));
  auto view = d_.openDroppedRecording(path, pids);
  if (!view) {
    log::error("open dropped file " + path + " fail", {{"error", view.error()}});
    return app::TranslateError(view.error());
  }
  return app::success(std::move(*view));
}

ResultEnvelope DesktopService::CheckDirve() {
  auto listed = d_.listDevices();
  // Only an unreachable daemon is an error here; a listing that failed for another reason still
  // counts as success, as in checkDeviceDaemon.
  if (!listed && isDaemonMissingError(&listed.error())) return app::TranslateError(listed.error());
  return app::success();
}

bool DesktopService::checkDeviceDaemon() {
  auto listed = d_.listDevices();
  return listed || !isDaemonMissingError(&listed.error());
}

}  // namespace tovrax::shell
