// The device's crash-report mover: opening it makes the device move its crash reports into the
// area the crash-report file service reads, and it answers "ping" when done.
#pragma once

#include <chrono>
#include <string_view>

namespace tovrax::crashmover {

inline constexpr std::string_view kServiceName = "com.apple.crashreportmover";
inline constexpr std::string_view kPing = "ping";
// How long the device gets when the caller's context has no deadline.
inline constexpr std::chrono::seconds kDefaultWait{30};

}  // namespace tovrax::crashmover
