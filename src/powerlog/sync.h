// Pulling a device's power logs into its archive folder: the crash-report area is cleared of old
// copies, the mover is triggered, the fresh files are listed, one or more files per day are pulled,
// decompressed, checked and renamed into place, and the folder is cleaned, pruned and re-indexed.
// One run per device at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "device/manager.h"
#include "services/afc.h"

namespace tovrax::powerlog {

// What the sync reaches outside this module; tests put a fake device, file service and mover in.
struct SyncDeps {
  std::function<Result<DeviceHandle>(const Context&)> currentDevice;
  // The file service of the device's crash-report area.
  std::function<Result<std::unique_ptr<AfcClient>>(const Context&, const DeviceHandle&)> openCrashReports;
  std::function<Status(const Context&, const DeviceHandle&)> triggerMove;
  std::function<void(Duration)> sleep;
  // The wait for the mover to fill the area.
  Duration moverWait = std::chrono::seconds(5);
  uint64_t maxPulledBytes = 0;        // 0: kMaxPulledBytes
  uint64_t maxDecompressedBytes = 0;  // 0: kMaxDecompressedBytes
};
SyncDeps& syncDeps();
void resetSyncDeps();

// A device file name that is a power log: day key, and the time text of a timed name.
struct DevicePowerLogName {
  std::string dayKey;
  std::string timeText;
  bool timed = false;
};
std::optional<DevicePowerLogName> parseDevicePowerLogName(std::string_view baseName);

struct DevicePowerLogDay {
  std::vector<std::string> untimedPaths;
  std::string bestTimedPath;
  std::string bestTimeText;
};
std::map<std::string, DevicePowerLogDay> groupDevicePowerLogs(const std::vector<std::string>& paths);

// The entries below dir (recursively) whose last element matches the glob; links to absolute
// paths and ".synced" entries are skipped, a missing or denied folder is empty.
Result<std::vector<std::string>> walkDeviceDir(AfcClient& client, const std::string& dir, std::string_view pattern);
Result<std::vector<std::string>> listDevicePowerLogs(const Context& ctx, const DeviceHandle& device,
                                                     std::string_view pattern);
// n listings (at least one), merged, without duplicates, sorted.
Result<std::vector<std::string>> findDevicePowerLogs(const Context& ctx, const DeviceHandle& device,
                                                     std::string_view pattern, int n);

struct PulledFile {
  std::string tempPath;
  std::string finalPath;
};
// Streams one device file into the archive folder (decompressing ".gz"). None: skipped (gone,
// denied, empty, over a size cap or not decompressible), nothing left behind. An error stops the sync.
Result<std::optional<PulledFile>> pullPowerLogFile(AfcClient& client, const std::filesystem::path& dir,
                                                   const std::string& devicePath);
// Renames a pulled file into place under the archive lock; on failure the temporary file is removed.
Status installPulledFile(const std::string& tempPath, const std::string& finalPath);
// gzip to a file (0644); a bad stream, or output past maxBytes, is an error and leaves no destination.
Status gunzipFile(const std::string& source, const std::string& destination, uint64_t maxBytes);

// One run without the flight (the device's UDID as the selected device had it).
app::ResultEnvelope syncPowerLogs(const std::string& udid);
// The run with the user-app cache reset and the check that the archive holds a valid file.
app::ResultEnvelope syncAndCheckPowerLogs(const std::string& udid);

// One run per device: a caller of the same kind that arrives during a run waits and gets its
// envelope; a caller of the other kind waits for it to end and then runs its own.
enum class FlightKind { sync, merge };
app::ResultEnvelope runPowerLogFlight(const std::string& udid, FlightKind kind,
                                      const std::function<app::ResultEnvelope()>& body);
// Callers waiting on the device's running flight (tests).
int powerLogFlightWaiters(const std::string& udid);

}  // namespace tovrax::powerlog
