// The device's syslog relay: a stream of log records, each ended by a NUL byte. Nothing is sent to it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovrax::syslogrelay {

inline constexpr std::string_view kServiceName = "com.apple.syslog_relay";
inline constexpr char kRecordEnd = '\0';
// The reader's buffer.
inline constexpr size_t kBufferSize = 32 * 1024;
// Longest record kept; the rest of a longer one is skipped up to its end.
inline constexpr size_t kMaxRecord = 1024 * 1024;
// Capacity of the lines channel.
inline constexpr size_t kLinesCapacity = 64;

}  // namespace tovrax::syslogrelay
