// The folders under the data directory chosen in the settings. They only name paths: apart from
// defaultDataDir nothing here creates anything.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "base/error.h"

namespace tovrax::app {

inline constexpr std::string_view kTempFolderName = "temp";
inline constexpr std::string_view kBackupFolderName = "backup";
inline constexpr std::string_view kScreenshotFolderName = "screenshots";
inline constexpr std::string_view kDeveloperImageFolderName = "dev";
inline constexpr std::string_view kReportFolderName = "reports";
inline constexpr std::string_view kPowerLogFolderName = "powerlog";

// `~/tovrax`, created (0700) when missing.
Result<std::string> defaultDataDir();

// The data directory as the settings hold it now (read at every call).
std::string dataDir(const SettingsStore& store = settings());

std::string tempDataDir(const SettingsStore& store = settings());
// The temporary data folder for what must never land in whatever folder the program was started
// from (private copies of backup databases, decrypted manifests): tempDataDir when the data
// directory is absolute, else the "temp" folder of the default data directory (`~/tovrax`, the
// folder the settings page offers when none is set). Fails when no absolute folder can be named.
// Creates nothing.
Result<std::string> absoluteTempDataDir(const SettingsStore& store = settings());
// The backup-path setting when it is absolute; else data directory + "backup".
std::string backupRootDir(const SettingsStore& store = settings());
std::string screenshotRootDir(const SettingsStore& store = settings());
// The screenshot root + the device name; refuses "", ".", ".." and names with "/", "\" or ":".
Result<std::string> screenshotDirForDevice(std::string_view deviceName, const SettingsStore& store = settings());
std::string developerImageDir(const SettingsStore& store = settings());
std::string reportDataDir(const SettingsStore& store = settings());
std::string powerLogDataDir(const SettingsStore& store = settings());

// The device registry, which sits above the shell, tells us the selected device's UDID.
using SelectedDeviceUdidFn = std::function<std::optional<std::string>()>;
void setSelectedDeviceProvider(SelectedDeviceUdidFn fn);
// The screenshot folder of the selected device; an error when none is selected.
Result<std::string> currentDeviceScreenshotDir(const SettingsStore& store = settings());

}  // namespace tovrax::app
