// What the file and crash-report services share with other features (the power-log archive): the
// device's crash-report file area, the two device-path normalisers and the tests on listed entries.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "device/manager.h"
#include "services/afc.h"

namespace tovrax::workbench {

// Opens the crash-report file area through the handle's dial function. A handle without one gives
// errNoServiceDialer; a dial failure comes back as it is. The caller closes the client.
Result<std::unique_ptr<AfcClient>> openAfcForDevice(const Context& ctx, const DeviceHandle& handle);

// File-service paths, rooted at "./": trimmed; "", ".", "/" and "./" give "."; "/x" gives "./x";
// "./x" stays; "x" gives "./x".
std::string normalizeDevicePath(std::string_view path);
// Developer-tools paths, absolute: trimmed; "", ".", "/" and "./" give "/"; "./x" gives "/x"; "/x"
// stays; "x" gives "/x".
std::string normalizeAbsoluteDevicePath(std::string_view path);

// True when the last element of the trimmed path, lower-cased, ends with ".synced" (a copy the
// device keeps for its own sync, not readable through the area).
bool isSyncedReportName(std::string_view path);
// True for entries the crash-report listing skips: a synced copy, or a link whose trimmed target
// is absolute (it leaves the area).
bool afcIsDirectoryOrLink(const AfcFileInfo& entry);

}  // namespace tovrax::workbench
