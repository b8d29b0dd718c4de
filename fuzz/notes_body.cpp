// Note bodies from a backup: the bytes are taken both as a stored body and, compressed here, as
// the document inside one (the decoder reads only compressed bodies). Whatever decodes must hold
// the decoder's promises and render.
#include <cstdlib>
#include <string>

#include <zlib.h>

#include "extractors/note_body.h"
#include "extractors/notes.h"

using namespace tovrax;
using namespace tovrax::extractors;

namespace {

void check(ByteView blob) {
  std::string plain = notePlainText(blob);
  if (plain.find("\xEF\xBF\xBC") != std::string::npos) std::abort();
  NoteAttachments rows;
  rows["a"] = {"com.apple.notes.table", "m", "f.jpg", "", NoteTable{{"x"}}};
  BackupNote note;
  note.segments = noteProtoToSegments(blob, rows);
  for (const auto& s : *note.segments)
    for (const auto& in : s.inlines)
      if (in.text.find('\n') != std::string::npos || in.text.empty()) std::abort();
  (void)renderNoteHTML("/nonexistent", note, &rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  check(in);
  uLongf n = compressBound(size);
  Bytes packed(n);
  if (compress(packed.data(), &n, data, size) == Z_OK) {
    packed.resize(n);
    check(packed);
  }
  return 0;
}
