// Wire constants of binary XPC messages, as newer devices send them on RemoteXPC streams.
#pragma once

#include <cstdint>

namespace tovrax::xpc {

inline constexpr uint32_t kWrapperMagic = 0x29B00B92;
inline constexpr uint32_t kPayloadMagic = 0x42133742;
inline constexpr uint32_t kPayloadVersion = 5;
inline constexpr size_t kWrapperHeaderSize = 24;
inline constexpr size_t kPayloadHeaderSize = 8;

// Message flags used on the service-discovery streams.
inline constexpr uint32_t kFlagAlwaysSet = 0x00000001;
inline constexpr uint32_t kFlagData = 0x00000100;
inline constexpr uint32_t kFlagWantingReply = 0x00010000;
inline constexpr uint32_t kFlagInitHandshake = 0x00400000;

// Object type tags.
inline constexpr uint32_t kTagNull = 0x1000;
inline constexpr uint32_t kTagBool = 0x2000;
inline constexpr uint32_t kTagInt64 = 0x3000;
inline constexpr uint32_t kTagUint64 = 0x4000;
inline constexpr uint32_t kTagDouble = 0x5000;
inline constexpr uint32_t kTagDate = 0x7000;
inline constexpr uint32_t kTagData = 0x8000;
inline constexpr uint32_t kTagString = 0x9000;
inline constexpr uint32_t kTagUuid = 0xA000;
inline constexpr uint32_t kTagArray = 0xE000;
inline constexpr uint32_t kTagDictionary = 0xF000;
inline constexpr uint32_t kTagFileTransfer = 0x1A000;

// Member of a file-transfer dictionary holding the transfer's size.
inline constexpr const char* kFileTransferSizeKey = "s";

// Bounds on what a peer can make us allocate or recurse into.
inline constexpr uint64_t kMaxBodyLength = 64ull << 20;
inline constexpr int kMaxDepth = 64;

}  // namespace tovrax::xpc
