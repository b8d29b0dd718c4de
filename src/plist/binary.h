// Binary property lists ("bplist00"): the writer and the defensive reader behind the entry points in
// plist.h (readBinaryPlist / writeBinaryPlist).
#pragma once

#include <cstddef>

namespace tovrax::plist {

// Containers nested deeper than this are refused as malformed rather than followed.
inline constexpr size_t kMaxBinaryPlistDepth = 512;

}  // namespace tovrax::plist
