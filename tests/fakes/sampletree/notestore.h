// The sample phone's notes: note bodies and table graphs written with the encoder, and the two notes
// databases (the current one with its bodies filled in, the older one as its script).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tests/fakes/sampletree/protobuf.h"

namespace tovrax::sampletree {

// A run of `length` UTF-16 units; the setters add its optional fields.
struct NoteRun {
  ProtoWriter w;
  explicit NoteRun(uint64_t length) { w.varint(1, length); }
  NoteRun& style(uint64_t number) {
    w.message(2, ProtoWriter().varint(1, number));
    return *this;
  }
  NoteRun& checklist(uint64_t number, uint64_t done) {
    w.message(2, ProtoWriter().varint(1, number).message(5, ProtoWriter().text(1, "uuid").varint(2, done)));
    return *this;
  }
  NoteRun& font(uint64_t hints) {
    w.message(3, ProtoWriter().text(1, "Helvetica").varint(3, hints));
    return *this;
  }
  NoteRun& attachment(std::string_view id, std::string_view uti) {
    w.message(12, ProtoWriter().text(1, id).text(2, uti));
    return *this;
  }
};

// The stored body: gzip of {2: {3: {2: text, 5: runs...}}}.
inline Bytes noteBody(std::string_view text, const std::vector<NoteRun>& runs, bool zlib = false) {
  ProtoWriter note;
  note.text(2, text);
  for (const auto& r : runs) note.message(5, r.w);
  ProtoWriter top;
  top.message(2, ProtoWriter().varint(1, 0).message(3, note));
  return zlib ? zlibBytes(top.data()) : gzipBytes(top.data());
}

// A table object graph: row keys are objects holding an integer identity, cells text objects.
// columns[c] lists (row identity, cell text) in stored order.
inline Bytes tableGraph(const std::vector<std::vector<std::pair<uint64_t, std::string>>>& columns) {
  std::vector<ProtoWriter> objects;
  auto add = [&](ProtoWriter o) {
    objects.push_back(std::move(o));
    return static_cast<uint64_t>(objects.size() - 1);
  };
  auto ref = [](uint64_t obj) { return ProtoWriter().varint(6, obj); };
  // key names: 0 crRows, 1 cellColumns, 2 identity; type names: 0 a UUID type, 1 the table.
  ProtoWriter columnsDict;
  for (const auto& col : columns) {
    ProtoWriter colDict;
    for (const auto& [row, text] : col) {
      uint64_t key = add(ProtoWriter().message(
          13, ProtoWriter().varint(1, 0).message(3, ProtoWriter().varint(1, 2).message(2, ProtoWriter().varint(2, row)))));
      uint64_t cell = add(ProtoWriter().message(10, ProtoWriter().text(2, text)));
      colDict.message(1, ProtoWriter().message(1, ref(key)).message(2, ref(cell)));
    }
    uint64_t colObj = add(ProtoWriter().message(6, colDict));
    columnsDict.message(1, ProtoWriter().message(1, ref(colObj)).message(2, ref(colObj)));
  }
  uint64_t columnsObj = add(ProtoWriter().message(6, columnsDict));
  add(ProtoWriter().message(13, ProtoWriter().varint(1, 1).message(3, ProtoWriter().varint(1, 1).message(2, ref(columnsObj)))));
  ProtoWriter data;
  for (const auto& o : objects) data.message(3, o);
  data.text(4, "crRows").text(4, "cellColumns").text(4, "identity");
  data.text(5, "com.apple.CRDT.NSUUID").text(5, "com.apple.notes.ICTable");
  ProtoWriter top;
  top.message(2, ProtoWriter().varint(1, 0).message(3, data));
  return gzipBytes(top.data());
}

// The current notes database of the sample phone: its script with the note bodies and the table
// data filled in.
Result<Bytes> noteStoreDatabase();

// Identifiers the sample notes database uses, for the tests that look its files up.
inline constexpr std::string_view kSampleNotesAccount = "6A1C2F0E-1B7D-4E0A-9C3B-2F8D5E4A7B10";
inline constexpr std::string_view kSamplePictureID = "0F3E9A52-7C1D-4B8E-A6F2-1D9C8B7E6A54";
inline constexpr std::string_view kSamplePictureMedia = "3B8D1F27-9E4C-4A6B-8D2E-7F1A9C5B3E61";
inline constexpr std::string_view kSamplePdfID = "A7C2E4F1-3D5B-4E8A-9F1C-6B2D8E4A1C73";
inline constexpr std::string_view kSamplePdfMedia = "C5E1A3D7-2B9F-4C6E-8A1D-4F7B3E9C2A85";
inline constexpr std::string_view kSampleTableID = "E2B7D9C4-6A1F-4D3E-B8C5-9A2E7F1D4B96";

}  // namespace tovrax::sampletree
