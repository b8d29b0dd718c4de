// The device end of the streaming-zip install stream: the framed request, then ZIP local headers
// with stored data up to the central-directory signature. Every length is capped before use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"
#include "plist/value.h"

namespace tovrax::fakes {

struct InstallStreamEntry {
  std::string name;
  uint16_t versionNeeded = 0, flags = 0, method = 0, dosTime = 0, dosDate = 0;
  uint32_t crc = 0;             // as announced
  uint32_t compressedSize = 0;  // as announced
  uint32_t size = 0;            // as announced
  Bytes extra;
  Bytes data;                   // the whole data, or nothing when it was not kept (see limits)
  uint32_t crcOfData = 0;
  bool dataKept = true;
};

struct InstallStream {
  plist::ValuePtr request;
  std::vector<InstallStreamEntry> entries;
  bool endMarker = false;  // the stream ended with 50 4B 01 02
};

struct InstallStreamLimits {
  size_t maxEntries = 100000;
  uint64_t maxTotal = 1ULL << 30;      // bytes of data in all
  size_t keepPerEntry = 4 << 20;       // data kept for inspection
  uint64_t keepTotal = 64 << 20;       // kept in all; later entries keep nothing
  std::function<bool(const std::string&)> keep;  // when set, only the entries it names keep data
};

// Reads the request and the entries until the end marker. A stored entry whose data does not match
// its announced CRC-32 is an error.
Result<InstallStream> readInstallStream(Stream& s, InstallStreamLimits limits = {});

// The entries only, from bytes (no request frame in front).
Result<InstallStream> parseInstallEntries(ByteView bytes, InstallStreamLimits limits = {});

}  // namespace tovrax::fakes
