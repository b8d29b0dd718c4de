// Table object graphs of note attachments, compressed here as the database stores them: every
// row of an answer has one cell per column.
#include <cstdlib>

#include <zlib.h>

#include "extractors/note_body.h"

using namespace tovrax;
using namespace tovrax::extractors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uLongf n = compressBound(size);
  Bytes packed(n);
  if (compress(packed.data(), &n, data, size) != Z_OK) return 0;
  packed.resize(n);
  for (ByteView blob : {ByteView(data, size), ByteView(packed)}) {
    auto rows = parseNoteTable(blob);
    if (!rows) continue;
    if (rows->empty()) std::abort();
    for (const auto& r : *rows)
      if (r.size() != rows->front().size() || r.empty()) std::abort();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = noteTextTable(text))
    for (const auto& r : *t)
      if (r.size() != t->front().size()) std::abort();
  return 0;
}
