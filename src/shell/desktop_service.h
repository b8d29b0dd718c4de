// DesktopService, the first bound service: what only the desktop side can do for the page
// (settings checks, file and folder dialogs, saving page data to a file, showing a folder in the
// file manager, the clipboard, the backup folder, opening a dropped monitor recording) and the
// check whether the USB multiplexer daemon answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "platform/dialogs.h"

namespace tovrax::shell {

using app::ResultEnvelope;

// Fixed texts of this service's own failures.
inline constexpr const char* kSettingsIncompleteText = "config_incomplete";
inline constexpr const char* kEmptyBackupPathText = "backup path is empty";
inline constexpr const char* kRelativeBackupPathText = "backup path must be an absolute path";
inline constexpr const char* kNotAbsolutePathText = "path is not absolute";
// Catalogue ids of a data or backup folder that is no folder of the user's ("/", relative, a file,
// a folder of another user's): the local-file handler serves what lies below these folders.
inline constexpr const char* kDataFolderInvalidText = "data_dir_invalid";
inline constexpr const char* kBackupFolderInvalidText = "backup_dir_invalid";
// The page's token for "the selected device's screenshot folder".
inline constexpr const char* kScreenshotFolderToken = "screenshot";
// The shell's report of a cancelled folder dialog.
inline constexpr const char* kDialogCancelledText = "dialog cancelled";
// The two texts by which the device layer reports a missing daemon socket.
inline constexpr const char* kDaemonSocketMissingText = "connect: no such file or directory";
inline constexpr const char* kDaemonRefusedText = "connect: connection refused";

// Everything the service needs from the rest of the program, so that it can be tested alone.
struct DesktopDeps {
  // Settings: a key's text ("" when unset), and writing a key (the store saves the file).
  std::function<std::string(const std::string& key)> setting;
  std::function<Status(const std::string& key, const std::string& value)> setSetting;
  std::string dataDirKey;
  std::string backupPathKey;
  std::function<Result<std::string>()> defaultDataDir;
  std::function<Result<std::string>()> currentDeviceScreenshotDir;
  std::function<std::string(const std::string& id)> localize;

  // The desktop.
  std::function<Result<std::optional<std::string>>(const platform::DialogOptions&)> saveDialog;
  std::function<Result<std::optional<std::string>>(const platform::DialogOptions&)> openDialog;
  std::function<Result<std::optional<std::string>>(const platform::DialogOptions&)> directoryDialog;
  std::function<Result<std::vector<std::string>>(const platform::DialogOptions&)> multipleDialog;
  std::function<Status(const std::string&)> writeClipboard;
  std::function<Status(const std::string&)> reveal;  // show a folder in the file manager
  // Sends an event to the page (the reveal failure; OpenFileExplorer itself answers nothing).
  std::function<void(std::string_view event, const nlohmann::ordered_json& value)> emit;

  // The error of listing the attached devices (none when the daemon answered).
  std::function<Status()> listDevices;
  // Opens a dropped monitor recording: (path, pids to keep) -> the page's view of it.
  std::function<Result<nlohmann::ordered_json>(const std::string&, const std::vector<int64_t>&)> openDroppedRecording;

  std::function<int64_t()> unixSeconds;
};

// Whether the absolute path names a folder of the user's, existing or to be made: not the root
// (however written, or reached through a link), not a file, and, where it exists (else the nearest
// folder above it that does), owned by the user.
bool isUsersFolder(const std::string& path);

// True when the error means the USB multiplexer daemon cannot be reached.
bool isDaemonMissingError(const Error* err);

class DesktopService {
 public:
  explicit DesktopService(DesktopDeps deps) : d_(std::move(deps)) {}

  ResultEnvelope CheckConfig();
  ResultEnvelope CheckDirve();
  ResultEnvelope ExportFile(std::string data, bool raw, std::string defaultName);
  ResultEnvelope GetConfigDataPath();
  ResultEnvelope GetDropFile(std::string path, std::vector<int64_t> pids);
  ResultEnvelope OpenDirectoryDialog();
  ResultEnvelope OpenFileDialog(std::string pattern);
  void OpenFileExplorer(std::string path);
  ResultEnvelope OpenMultipleFilesDialog(std::vector<std::string> unused);
  ResultEnvelope SaveFile(std::string defaultName);
  ResultEnvelope SetConfig(std::string path);
  ResultEnvelope SettingBackupPath(std::string path);
  ResultEnvelope WriteClipboard(std::string text);

  // True when the daemon answers (the page-ready check).
  bool checkDeviceDaemon();
  // Starts the file manager on the folder of an absolute, existing path; a failure is logged and
  // told to the page with the folder's path, so that the user can open it another way.
  void showInFinder(const std::string& path);

 private:
  ResultEnvelope failLogged(const char* what, const Error& err);
  DesktopDeps d_;
};

// Decodes standard Base64 (RFC 4648 alphabet, with padding).
Result<std::string> decodeBase64(std::string_view text);

}  // namespace tovrax::shell
