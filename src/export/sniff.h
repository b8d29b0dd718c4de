// Content types from bytes: the WHATWG MIME Sniffing standard's rules for a resource of unknown
// type (the scriptable rules included), over the first 512 bytes. The image helpers, messages and
// the chat exports all ask this one sniffer.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tovrax::exporter {

inline constexpr size_t kSniffLength = 512;

// "image/png", "text/html", "text/plain", "application/octet-stream", ...
std::string_view sniffContentType(ByteView data);

}  // namespace tovrax::exporter
