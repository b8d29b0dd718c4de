// The copy loop of pull and push: 64 KiB buffers, and for large files a worker that reads ahead
// while the caller writes, so the device's round trips overlap with the local disk.
#pragma once

#include <functional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace tovrax::afc {

using CopyReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;  // 0 = end of the source
using CopyWriteFn = std::function<Status(ByteView)>;

// Copies until the source ends. The first failure, in stream order, ends the copy and is returned:
// everything read before a failed read has been written.
Status copyStream(const CopyReadFn& read, const CopyWriteFn& write, bool overlap);

// Files at least this large are copied with overlap.
inline constexpr int64_t kOverlapThreshold = 1 << 20;

}  // namespace tovrax::afc
