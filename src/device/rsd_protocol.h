// Words of the remote service-discovery answer that newer devices send inside the tunnel.
#pragma once

#include <cstdint>

namespace tovrax::rsd {

inline constexpr const char* kMessageTypeKey = "MessageType";
inline constexpr const char* kHandshakeAnswer = "Handshake";
inline constexpr const char* kPropertiesKey = "Properties";
inline constexpr const char* kDeviceIdKey = "UniqueDeviceID";
inline constexpr const char* kServicesKey = "Services";
inline constexpr const char* kPortKey = "Port";
// Lockdown-era services are offered inside the tunnel under their name with this suffix.
inline constexpr const char* kShimSuffix = ".shim.remote";

// Flags of the handshake's messages.
inline constexpr uint32_t kFlagsHello = 0x00000001;
inline constexpr uint32_t kFlagsOpenReplyChannel = 0x00400001;
inline constexpr uint32_t kFlagsAfterHello = 0x00000201;

// The port of the discovery endpoint on a tunnelled device.
inline constexpr uint16_t kDiscoveryPort = 58783;

}  // namespace tovrax::rsd
