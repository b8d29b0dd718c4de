// Scanners of protocol-buffer wire data that answer views into the caller's bytes: one pass, no
// copies, nested messages not entered (scan a payload again for a deeper level). A key or length
// that cannot be read, a field that runs past the end or a group (wire types 3, 4) ends a scan.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace tovrax::readers {

// The payload of the first length-delimited field with that number.
std::optional<ByteView> protoBytesField(ByteView data, uint64_t field);
// The payloads of all of them, in order (those before a scan-ending fault included).
std::vector<ByteView> protoBytesFields(ByteView data, uint64_t field);
// The first varint field with that number.
std::optional<uint64_t> protoVarintField(ByteView data, uint64_t field);
// The first four-byte field with that number, read little-endian.
std::optional<uint32_t> protoFixed32Field(ByteView data, uint64_t field);

}  // namespace tovrax::readers
