// ISO base media (MOV/MP4) files for the sample phone and the photo tests, with the box layout the
// tests choose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tovrax::sampletree {

// One box: 32-bit size, type, payload.
Bytes bmffBox(std::string_view type, ByteView payload);
// One box with size field 1 and the 64-bit size after the type.
Bytes bmffLargeBox(std::string_view type, ByteView payload);
// A movie: "ftyp" with the major brand, a small "mdat", and a "moov" holding padding bytes and
// then a sample entry of the codec (none when empty).
Bytes bmffMovie(std::string_view brand, std::string_view codec, size_t paddingBeforeCodec = 64);

}  // namespace tovrax::sampletree
