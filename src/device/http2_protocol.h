// The HTTP/2 words RemoteXPC uses: frame types, flags, settings and start-up values.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::http2 {

inline constexpr std::string_view kConnectionPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline constexpr uint8_t kTypeData = 0;
inline constexpr uint8_t kTypeHeaders = 1;
inline constexpr uint8_t kTypePriority = 2;
inline constexpr uint8_t kTypeRstStream = 3;
inline constexpr uint8_t kTypeSettings = 4;
inline constexpr uint8_t kTypePushPromise = 5;
inline constexpr uint8_t kTypePing = 6;
inline constexpr uint8_t kTypeGoAway = 7;
inline constexpr uint8_t kTypeWindowUpdate = 8;

inline constexpr uint8_t kFlagAck = 0x1;         // SETTINGS, PING
inline constexpr uint8_t kFlagEndStream = 0x1;   // DATA, HEADERS
inline constexpr uint8_t kFlagEndHeaders = 0x4;  // HEADERS
inline constexpr uint8_t kFlagPadded = 0x8;      // DATA, HEADERS

inline constexpr uint16_t kSettingsMaxConcurrentStreams = 3;
inline constexpr uint16_t kSettingsInitialWindowSize = 4;

inline constexpr uint32_t kStartupMaxConcurrentStreams = 100;
inline constexpr uint32_t kStartupInitialWindowSize = 1048576;
inline constexpr uint32_t kStartupConnectionWindowIncrement = 983041;  // 0x000F0001

inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr uint32_t kMaxFramePayload = 0xFFFFFF;
inline constexpr size_t kPingPayloadSize = 8;

// XPC messages travel on these two streams only: the root channel and its reply channel.
inline constexpr uint32_t kRootChannel = 1;
inline constexpr uint32_t kReplyChannel = 3;

// Bytes we keep for streams nobody opened before the peer is refused.
inline constexpr size_t kMaxUnopenedStreamBytes = 4u << 20;

}  // namespace tovrax::http2
