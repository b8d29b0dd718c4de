// Installs an app through the device's streaming-zip install service: one framed request, then a
// ZIP stream of local headers and stored data (an app package re-streamed entry by entry, or an app
// folder walked as if packed), then framed status messages until the device is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/stream.h"
#include "services/streaming_installer_protocol.h"

namespace tovrax {

struct DeviceHandle;

struct StreamInstallOptions {
  int64_t DisableDeltaTransfer = 1;
  std::string InstallDeltaTypeKey = std::string(streamzip::kDeltaTypeSparseIpaFiles);
  int64_t IsUserInitiated = 1;
  std::string PackageType = std::string(streamzip::kPackageTypeCustomer);
  int64_t PreferWifi = 1;
  static constexpr auto fields() {
    return std::tuple{rec::field("DisableDeltaTransfer", &StreamInstallOptions::DisableDeltaTransfer),
                      rec::field("InstallDeltaTypeKey", &StreamInstallOptions::InstallDeltaTypeKey),
                      rec::field("IsUserInitiated", &StreamInstallOptions::IsUserInitiated),
                      rec::field("PackageType", &StreamInstallOptions::PackageType),
                      rec::field("PreferWifi", &StreamInstallOptions::PreferWifi)};
  }
};

struct StreamInstallRequest {
  StreamInstallOptions InstallOptionsDictionary;
  int64_t InstallTransferredDirectory = 1;
  std::string MediaSubdir;
  int64_t UserInitiatedTransfer = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("InstallOptionsDictionary", &StreamInstallRequest::InstallOptionsDictionary),
                      rec::field("InstallTransferredDirectory", &StreamInstallRequest::InstallTransferredDirectory),
                      rec::field("MediaSubdir", &StreamInstallRequest::MediaSubdir),
                      rec::field("UserInitiatedTransfer", &StreamInstallRequest::UserInitiatedTransfer)};
  }
};

struct ZipMetadata {
  int64_t StandardDirectoryPerms = streamzip::kStandardDirectoryPerms;
  int64_t StandardFilePerms = streamzip::kStandardFilePerms;
  int64_t RecordCount = 0;
  uint64_t TotalUncompressedBytes = 0;
  int64_t Version = streamzip::kMetadataVersion;
  static constexpr auto fields() {
    return std::tuple{rec::field("StandardDirectoryPerms", &ZipMetadata::StandardDirectoryPerms),
                      rec::field("StandardFilePerms", &ZipMetadata::StandardFilePerms),
                      rec::field("RecordCount", &ZipMetadata::RecordCount),
                      rec::field("TotalUncompressedBytes", &ZipMetadata::TotalUncompressedBytes),
                      rec::field("Version", &ZipMetadata::Version)};
  }
};

// Percentage and status word of a status message.
using InstallProgressFunc = std::function<void(uint64_t percent, const std::string& status)>;

struct StreamingInstallerOptions {
  // Silence allowed in the status phase, measured on `clock`.
  Duration watchdog = streamzip::kStatusWatchdog;
  Clock* clock = nullptr;  // null: the system clock
};

inline const Sentinel errInstallCanceled{"app install canceled"};

class StreamingZipInstaller {
 public:
  // The installer context is derived from ctx; its end closes the stream.
  StreamingZipInstaller(const Context& ctx, StreamPtr stream, StreamingInstallerOptions opts = {});
  ~StreamingZipInstaller();
  StreamingZipInstaller(const StreamingZipInstaller&) = delete;
  StreamingZipInstaller& operator=(const StreamingZipInstaller&) = delete;

  // An app package file (.ipa) or an app folder (.app). Success when the device reports completion.
  Status Install(const std::string& path, InstallProgressFunc progress = nullptr);
  // Cancels the installer context and closes the stream; aborts a running Install from another task.
  Status Close();

  Status streamIpaArchive(const std::string& path, const InstallProgressFunc& progress);
  Status streamAppFolder(const std::string& path, const InstallProgressFunc& progress);
  Status waitInstallStatus(const InstallProgressFunc& progress);
  Error checkInstallCanceled(std::string_view step, Error cause);

 private:
  Context ctx_;
  StreamPtr stream_;
  StreamingInstallerOptions opts_;
  std::atomic<bool> timedOut_{false};
  CancelHook closer_;
};

StreamInstallRequest buildStreamInstallRequest(std::string_view packageFileName);
Result<Bytes> marshalZipMetadata(int64_t recordCount, uint64_t totalBytes);
// The 32 bytes of every entry's extra field.
const Bytes& zipExtraField();
// Header, name and extra field of an entry without data (a directory, or the leading entry).
Status writeZipLocalHeader(Stream& w, std::string_view name);
// The same with CRC-32 and size, then exactly `size` bytes copied from `src` through `buf`.
// Refuses sizes and names the header cannot hold before writing anything.
Status writeZipEntryData(Stream& w, std::string_view name, uint32_t crc, uint64_t size,
                         const std::function<Result<size_t>(std::span<uint8_t>)>& src, std::span<uint8_t> buf);
// Refuses an entry the stream's headers cannot describe.
Status checkZipEntryLimits(std::string_view name, uint64_t size);

Result<std::unique_ptr<StreamingZipInstaller>> newStreamingZipInstaller(const Context& ctx,
                                                                        const DeviceHandle* device,
                                                                        StreamingInstallerOptions opts = {});
Result<std::unique_ptr<StreamingZipInstaller>> newStreamingZipInstaller(const Context& ctx,
                                                                        const DeviceHandle& device,
                                                                        StreamingInstallerOptions opts = {});

}  // namespace tovrax
