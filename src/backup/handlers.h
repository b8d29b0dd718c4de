// The host-side file requests of the device's backup service: each works inside the connection's
// local folder and answers with one status response; file contents travel as frames between the
// request and the response.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plist/value.h"

namespace tovrax::backup {

class DeviceLinkConn;
using Message = std::vector<plist::ValuePtr>;

Status handleCreateDirectory(DeviceLinkConn& c, const Message& m);
Status handleUploadFiles(DeviceLinkConn& c, const Message& m);
Status handleGetFreeDiskSpace(DeviceLinkConn& c, const Message& m);
Status handleMoveItems(DeviceLinkConn& c, const Message& m);
Status handleRemoveItems(DeviceLinkConn& c, const Message& m);
Status handleDownloadFiles(DeviceLinkConn& c, const Message& m);
Status handleContentsOfDirectory(DeviceLinkConn& c, const Message& m);
Status handleCopyItem(DeviceLinkConn& c, const Message& m);
Status handleUnsupportedRequest(DeviceLinkConn& c, const Message& m);

// Whether a filtered upload takes the file (an empty filter takes every file).
bool uploadFilterAllows(const std::vector<std::string>& filter, std::string_view deviceName,
                        std::string_view hostName);
// Free bytes for unprivileged users on the volume holding path.
Result<uint64_t> freeDiskBytes(const std::filesystem::path& path);
// Copies a file or a tree; targets are replaced, never written through.
Status copyTree(const std::filesystem::path& source, const std::filesystem::path& target);

// Longest name a peer may announce in a transfer frame.
inline constexpr size_t kMaxFrameName = 4096;
// Free space reported when the volume cannot be asked.
inline constexpr uint64_t kFallbackFreeBytes = 1073741824;

}  // namespace tovrax::backup
