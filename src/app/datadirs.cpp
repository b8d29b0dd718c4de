/*
 * Builds folder paths by joining fixed names to the data directory, which is read from the
 * settings at each call, so a changed setting shows in the next path. The selected device's
 * screenshot folder also needs a process-wide callback, installed through
 * setSelectedDeviceProvider; without one the request fails.
 */
#include "app/datadirs.h"

#include <mutex>

#include "app/error_texts.h"
#include "app/paths.h"
#include "base/files.h"

namespace tovrax::app {
namespace {

std::mutex& providerMu() {
  static std::mutex m;
  return m;
}
SelectedDeviceUdidFn& providerSlot() {
  static SelectedDeviceUdidFn fn;
  return fn;
}

}  // namespace

Result<std::string> defaultDataDir() {
  auto dir = TRY(productDir());
  TRY(ensureDir(dir, kPrivateDirMode));
  return dir;
}

std::string dataDir(const SettingsStore& store) { return store.getString(kDataDirKey); }

std::string tempDataDir(const SettingsStore& store) { return joinPath(dataDir(store), kTempFolderName); }

Result<std::string> absoluteTempDataDir(const SettingsStore& store) {
  // An empty or relative setting such as "data" falls through to the product folder, while "/data"
  // is used directly.
  if (std::string dir = dataDir(store); !dir.empty() && dir.front() == '/') return joinPath(dir, kTempFolderName);
  auto product = TRY(productDir());
  if (product.empty() || product.front() != '/')
    return fail("no data folder for temporary files: the home folder \"" + product + "\" is not absolute");
  return joinPath(product, kTempFolderName);
}

std::string backupRootDir(const SettingsStore& store) {
  std::string configured = store.getString(kBackupPathKey);
  // A relative backup path is ignored, not joined to the data directory.
  if (!configured.empty() && configured.front() == '/') return configured;
  return joinPath(dataDir(store), kBackupFolderName);
}

std::string screenshotRootDir(const SettingsStore& store) { return joinPath(dataDir(store), kScreenshotFolderName); }

Result<std::string> screenshotDirForDevice(std::string_view name, const SettingsStore& store) {
  if (name.empty()) return fail(std::string(kEmptyDeviceNameText));
  // The name must stay a single path component, or the result could leave the screenshot root.
  // Dots inside a longer name, as in "a..b", pass.
  if (name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos)
    return fail(std::string(kInvalidDeviceNameText) + " \"" + std::string(name) + "\"");
  return joinPath(screenshotRootDir(store), name);
}

std::string developerImageDir(const SettingsStore& store) {
  return joinPath(dataDir(store), kDeveloperImageFolderName);
}
std::string reportDataDir(const SettingsStore& store) { return joinPath(dataDir(store), kReportFolderName); }
std::string powerLogDataDir(const SettingsStore& store) { return joinPath(dataDir(store), kPowerLogFolderName); }

void setSelectedDeviceProvider(SelectedDeviceUdidFn fn) {
  std::lock_guard lock(providerMu());
  providerSlot() = std::move(fn);
}

Result<std::string> currentDeviceScreenshotDir(const SettingsStore& store) {
  SelectedDeviceUdidFn fn;
  {
    std::lock_guard lock(providerMu());
    // The callback is copied under the lock and called after its release, so it may take locks of
    // its own or replace the provider without deadlock.
    fn = providerSlot();
  }
  std::optional<std::string> udid = fn ? fn() : std::nullopt;
  if (!udid) return fail(std::string(kNoDeviceSelectedText));
  // The UDID serves as the folder name and meets the same checks, so an empty one is refused.
  return screenshotDirForDevice(*udid, store);
}

}  // namespace tovrax::app
