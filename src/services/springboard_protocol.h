// Words of the device's home-screen (springboard) service.
#pragma once

#include <string_view>

namespace tovrax::springboard {

inline constexpr std::string_view kServiceName = "com.apple.springboardservices";
inline constexpr std::string_view kKeyCommand = "command";
inline constexpr std::string_view kCommandGetIconPNGData = "getIconPNGData";
inline constexpr std::string_view kKeyBundleId = "bundleId";
inline constexpr std::string_view kKeyPngData = "pngData";

}  // namespace tovrax::springboard
