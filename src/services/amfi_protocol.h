// Words of the device's AMFI service (developer-mode option).
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::amfi {

inline constexpr std::string_view kServiceName = "com.apple.amfi.lockdown";
inline constexpr std::string_view kKeyAction = "action";
inline constexpr std::string_view kKeySuccess = "success";
inline constexpr std::string_view kKeyError = "Error";
// Shows the developer-mode option in the device's settings.
inline constexpr int64_t kActionRevealDevMode = 0;
inline constexpr std::string_view kActionRevealDevModeName = "reveal developer mode";

}  // namespace tovrax::amfi
