// The device's legacy location-simulation service: unframed big-endian messages.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::locationlegacy {

inline constexpr std::string_view kServiceName = "com.apple.dt.simulatelocation";
inline constexpr uint32_t kCommandSetPosition = 0;
inline constexpr uint32_t kCommandStop = 1;  // not sent by this client

}  // namespace tovrax::locationlegacy
