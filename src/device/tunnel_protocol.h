// Words of the device's core-device proxy tunnel (devices of system version 17 and later).
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::tunnel {

// The lockdown service that carries the packet tunnel.
inline constexpr const char* kTunnelServiceName = "com.apple.internal.devicecompute.CoreDeviceProxy";
// Handshake framing: the request starts with this prefix and one length byte; the answer with the
// 8-byte magic and a 16-bit big-endian length (so its byte 9 is the length of a short body).
inline constexpr std::string_view kHandshakeMagic = "CDTunnel";
inline constexpr std::string_view kRequestPrefix{"CDTunnel\0", 9};
inline constexpr size_t kAnswerHeaderSize = 10;
inline constexpr const char* kRequestType = "clientHandshakeRequest";
inline constexpr const char* kAnswerType = "serverHandshakeResponse";

// JSON members of the request.
inline constexpr const char* kReqMtu = "mtu";
inline constexpr const char* kReqType = "type";
// JSON members of the answer (matched without regard to case; the device writes them lowerCamel).
inline constexpr const char* kServerAddress = "ServerAddress";
inline constexpr const char* kServerRSDPort = "ServerRSDPort";
inline constexpr const char* kClientParameters = "ClientParameters";
inline constexpr const char* kClientAddress = "Address";
inline constexpr const char* kClientNetmask = "Netmask";
inline constexpr const char* kClientMtu = "Mtu";
inline constexpr const char* kAnswerTypeMember = "Type";

inline constexpr uint32_t kRequestMtu = 8000;
inline constexpr uint32_t kDefaultMtu = 1280;
inline constexpr uint16_t kDefaultRsdPort = 58783;
inline constexpr int kMinMajorVersion = 17;

}  // namespace tovrax::tunnel
