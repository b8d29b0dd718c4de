// The self-updater: download of the update package with retries, its SHA-256 checked while it
// streams, unpacking into a staging folder next to the bundle, the swap by renames with a
// backup, the relaunch, and the removal of the leftovers at the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "app/envelope.h"
#include "app/remote_state.h"
#include "base/clock.h"
#include "base/error.h"

namespace tovrax::app {

inline constexpr std::string_view kUpdateProgressEvent = "updateProgress";
inline constexpr std::string_view kDefaultPackageName = "update.zip";
inline constexpr std::string_view kDownloadFolderPattern = "tovrax-update-XXXXXX";
inline constexpr std::string_view kStagingPrefix = ".tovrax-update-staging-";
inline constexpr std::string_view kBackupSuffix = ".tovrax-previous";
// Put into the staging folder and the backup: only folders holding it are ours to delete.
inline constexpr std::string_view kOwnerMarkerName = ".tovrax-update-owned";
inline constexpr std::string_view kProbePattern = ".tovrax-write-probe-XXXXXX";
inline constexpr std::string_view kClientIdHeader = "X-Tovrax-Client";
// A failure text holding this is not retried: another attempt cannot help.
inline constexpr std::string_view kNoRetryMarker = "(not retried)";
inline constexpr int64_t kMaxPackageBytes = int64_t(2) << 30;
inline constexpr int64_t kMaxUnpackedBytes = int64_t(8) << 30;
inline constexpr std::chrono::seconds kDownloadLimit{600};
inline constexpr std::chrono::seconds kSlowAttempt{15};

// Message ids the failures carry so that the translator shows the right message.
inline constexpr std::string_view kUpdateAlreadyRunning = "update_already_running";
inline constexpr std::string_view kUpdateUnavailable = "update_unavailable";
inline constexpr std::string_view kUpdateUnsupportedHere = "update_unsupported_here";
inline constexpr std::string_view kUpdateNotNewer = "update_not_newer";
inline constexpr std::string_view kUpdateDownloadFailed = "update_download_failed";
inline constexpr std::string_view kUpdateChecksumMismatch = "update_checksum_mismatch";
inline constexpr std::string_view kUpdateApplyFailed = "update_apply_failed";

// The package address (trimmed) and the expected digest (trimmed, lower-case).
std::pair<std::string, std::string> updatePackageOf(const RemoteConfig& cfg);

// The package file name from the address: the last path element without its query; the default
// name when that is empty, "." or "/".
std::string packageFileName(std::string_view url);

// The bundle that holds an executable ".../X.app/Contents/MacOS/exe", or an error.
Result<std::string> bundleOfExecutable(const std::string& executable);
// The bundle of the running executable.
Result<std::string> appBundlePath();
bool probeWritable(const std::string& folder);
std::string findAppBundle(const std::string& folder);
// Unpacks a ZIP archive into `dest`; refuses entries that would land outside it.
Status unpackZip(const std::string& archive, const std::string& dest, int64_t maxBytes = kMaxUnpackedBytes);
Status relaunchSelf(const std::string& bundle);

// Removes the backup and the staging folders next to the bundle that this updater marked.
bool removeUpdateLeftovers(const std::string& bundle);

struct UpdaterDeps {
  std::function<UpdateInfoResult()> updateInfo;
  std::function<void(std::string_view phase, int percent)> emit;
  Clock* clock = nullptr;  // the system clock when null
  std::function<Result<std::string>()> bundlePath;  // appBundlePath when null
  std::string tempRoot;  // the system temporary folder when empty
  std::string caFile;    // extra trusted authorities (tests)
  // The address every package must start with; empty: the configured service's own host
  // (servicePackagePrefix), and no update at all while no service is configured.
  std::string requiredPrefix;
  int64_t maxPackageBytes = kMaxPackageBytes;
  std::chrono::milliseconds downloadLimit = kDownloadLimit;
  std::function<Status(const std::string& bundle)> relaunch;  // relaunchSelf when null
  // The start-up clean-up's removal (removeUpdateLeftovers when null).
  std::function<bool(const std::string& bundle)> removeLeftovers;
  // Started after a successful installation (waits, reports the run, quits).
  std::function<void()> afterInstall;
};

class Updater {
 public:
  explicit Updater(UpdaterDeps deps);

  ResultEnvelope StartUpdate();
  bool canSelfUpdate(const RemoteConfig& cfg);
  bool checkBundleWritable();

  Result<std::string> downloadUpdate(const std::string& url, const std::string& digest);
  Status installUpdate(const std::string& packageFile);
  Status replaceBundle(const std::string& packageFile, const std::string& bundle,
                       const std::function<Status(const std::string&)>& relaunch);
  // Up to five tries, 2 s apart, until nothing is left.
  void delayedUpdateCleanup();
  bool cleanupUpdateLeftovers();
  void emitProgress(std::string_view phase, int percent);

 private:
  std::string packagePrefix() const;

  UpdaterDeps d_;
  std::atomic<int> running_{0};
};

// The process's updater (window events, the shell's quit).
Updater& processUpdater();
void setUpdaterQuit(std::function<void()> quit);

}  // namespace tovrax::app
