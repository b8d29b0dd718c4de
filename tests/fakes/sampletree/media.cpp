#include "tests/fakes/sampletree/media.h"

#include <cstring>
#include <vector>

namespace tovrax::sampletree {

namespace {

void putBE(Bytes& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (i * 8)));
}

}  // namespace

Bytes bmffBox(std::string_view type, ByteView payload) {
  Bytes out;
  putBE(out, payload.size() + 8, 4);
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes bmffLargeBox(std::string_view type, ByteView payload) {
  Bytes out;
  putBE(out, 1, 4);
  out.insert(out.end(), type.begin(), type.end());
  putBE(out, payload.size() + 16, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes bmffMovie(std::string_view brand, std::string_view codec, size_t paddingBeforeCodec) {
  Bytes ftyp = toBytes(std::string(brand) + std::string("\0\0\0\0", 4) + std::string(brand) + "mp42");
  Bytes movie = bmffBox("ftyp", ftyp);
  Bytes mdat = bmffBox("mdat", toBytes(std::string(32, '\x11')));
  movie.insert(movie.end(), mdat.begin(), mdat.end());
  Bytes body(paddingBeforeCodec, 0);
  if (!codec.empty()) {
    Bytes entry = bmffBox(codec, toBytes(std::string(78, '\0')));
    Bytes stsd = bmffBox("stsd", entry);
    body.insert(body.end(), stsd.begin(), stsd.end());
  }
  Bytes moov = bmffBox("moov", body);
  movie.insert(movie.end(), moov.begin(), moov.end());
  return movie;
}

}  // namespace tovrax::sampletree
