// DeviceInfo and DeviceInfoMore: the device-details view from lockdown, the diagnostics relay,
// the file service, the model table and the developer tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/envelope.h"
#include "base/json.h"
#include "plist/value.h"
#include "services/diagnostics.h"

namespace tovrax::workbench {

app::ResultEnvelope deviceInfo();
app::ResultEnvelope deviceInfoMore();

std::vector<std::string> mobileGestaltKeys();
std::string formatByteSize(uint64_t n);
std::string cleanIORegText(std::string_view text);
// Byte data as text (trailing NUL and spaces removed), texts as they are, anything else printed.
std::string plistText(const plist::ValuePtr& v);

Json readCameraInfo(DiagnosticsRelayClient& diag);
std::string readIoRegText(DiagnosticsRelayClient& diag);
Json readStorageChipInfo(DiagnosticsRelayClient& diag);
Result<Json> readIoRegistryRootInfo(DiagnosticsRelayClient& diag);

// Every lockdown value and the answers of the other sources, before the model table runs.
Json buildDeviceInfoResult(const Json& values, const Json& gestalt, const Json& battery, const Json& camera,
                           const Json& services);

}  // namespace tovrax::workbench
