// Words and bytes of the device's streaming-zip install service: the install request, the names
// and fixed fields of the stream's ZIP entries, and the status messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tovrax::streamzip {

inline constexpr std::string_view kServiceName = "com.apple.streaming_zip_conduit";

// The install request.
inline constexpr std::string_view kMediaSubdirPrefix = "PublicStaging/";
inline constexpr std::string_view kDeltaTypeSparseIpaFiles = "InstallDeltaTypeSparseIPAFiles";
inline constexpr std::string_view kPackageTypeCustomer = "Customer";

// Entries of the stream.
inline constexpr std::string_view kMetaInfDir = "META-INF/";
inline constexpr std::string_view kMetadataEntry = "META-INF/com.apple.ZipMetadata.plist";
inline constexpr std::string_view kPayloadDir = "Payload/";
inline constexpr std::string_view kPayloadPrefix = "Payload/";
inline constexpr int64_t kStandardDirectoryPerms = 16877;  // 0o40755
inline constexpr int64_t kStandardFilePerms = -32348;   // 0x81A4 as a signed 16-bit number
inline constexpr int64_t kMetadataVersion = 2;

// The local file header.
inline constexpr uint32_t kLocalHeaderSignature = 0x04034B50;  // bytes 50 4B 03 04
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr uint16_t kVersionNeeded = 20;
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kDosTime = 0xBDEF;  // 23:47:30
inline constexpr uint16_t kDosDate = 0x52EC;  // 2021-07-12
// The stream ends with the central-directory signature alone.
inline constexpr uint8_t kEndMarker[4] = {0x50, 0x4B, 0x01, 0x02};
// The extra field of every entry: an extended timestamp (modified, accessed, created, all at the
// header's date and time, 1626133650) and the Unix owner block (uid 501, gid 20).
inline constexpr std::string_view kExtraFieldHex =
    "5554 0D00 07 92D4EC60 92D4EC60 92D4EC60 "
    "7578 0B00 01 04 F5010000 04 14000000";
inline constexpr size_t kExtraFieldSize = 32;
// Sizes and name lengths the header can hold: 0xFFFFFFFF already means a Zip64 record, which the
// stream does not carry.
inline constexpr uint64_t kMaxEntrySize = 0xFFFFFFFEULL;
inline constexpr size_t kMaxNameLength = 0xFFFF;

inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Status messages.
inline constexpr std::string_view kKeyStatus = "Status";
inline constexpr std::string_view kStatusComplete = "Complete";
inline constexpr std::string_view kKeyProgressDict = "InstallProgressDict";
inline constexpr std::string_view kKeyError = "Error";
inline constexpr std::string_view kKeyErrorDescription = "ErrorDescription";
inline constexpr std::string_view kKeyPercentComplete = "PercentComplete";
inline constexpr std::string_view kErrorOsVersionTooLow = "DeviceOSVersionTooLow";

// Silence in the status phase after which the install is given up.
inline constexpr std::chrono::seconds kStatusWatchdog{180};

}  // namespace tovrax::streamzip
