// Words of the device that the app service and the launcher compare paths with.
#pragma once

#include <string_view>

namespace tovrax::workbench::apps {

// The process list reports app paths under "/private/var/..." while the installation proxy reports
// "/var/..." for the same bundle (and the reverse on some versions): both sides drop "/private".
inline constexpr std::string_view kDevicePathPrefix = "/private";

}  // namespace tovrax::workbench::apps
