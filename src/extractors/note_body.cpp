#include "extractors/note_body.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include <zlib.h>

#include "base/text.h"
#include "extractors/callbacks.h"
#include "extractors/notes_protocol.h"
#include "readers/proto.h"

namespace tovrax::extractors {

using readers::protoBytesField;
using readers::protoBytesFields;
using readers::protoFixed32Field;
using readers::protoVarintField;

namespace {

std::string_view asText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Streams the whole input through inflate in bounded steps; exceeding the cap, a corrupt stream or
// one that ends early gives nothing.
Bytes inflateStream(ByteView in, int windowBits, size_t cap) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return {};
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  Bytes out;
  uint8_t chunk[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    size_t got = sizeof chunk - zs.avail_out;
    if (out.size() + got > cap) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  return out;
}

// The note message of a body: document field 3 when non-empty, else the document itself.
std::optional<ByteView> noteMessage(ByteView blob, Bytes& holder) {
  if (blob.empty()) return std::nullopt;
  holder = inflateMaybeCompressed(blob);
  if (holder.empty()) return std::nullopt;
  auto doc = protoBytesField(holder, 2);
  if (!doc || doc->empty()) return std::nullopt;
  auto note = protoBytesField(*doc, 3);
  if (note && !note->empty()) return *note;
  return *doc;
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

struct ParagraphState {
  std::vector<NoteInline> pending;
  std::vector<NoteSegment>* out;
  void finish(const std::string& style, int64_t checked) {
    std::string all;
    for (const auto& in : pending) all += in.text;
    if (!isBlank(all)) {
      NoteSegment s;
      s.type = "text";
      s.style = style;
      s.inlines = pending;
      s.checked = checked;
      out->push_back(std::move(s));
    }
    pending.clear();
  }
};

}  // namespace

Bytes inflateMaybeCompressed(ByteView blob, size_t cap) {
  if (blob.size() >= 2 && blob[0] == 0x1F && blob[1] == 0x8B) {
    Bytes out = inflateStream(blob, 16 + MAX_WBITS, cap);
    if (!out.empty()) return out;
  }
  if (blob.size() >= 2 && blob[0] == 0x78) return inflateStream(blob, MAX_WBITS, cap);
  return {};
}

std::string cleanNoteText(std::string_view text) {
  // Invalid bytes become U+FFFD first, so that removing a character cannot join stray bytes into
  // a new one.
  std::string valid = toValidUtf8(text), out;
  out.reserve(valid.size());
  for (size_t at = 0;;) {
    size_t next = valid.find("\xEF\xBF\xBC", at);
    out.append(valid, at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    at = next + 3;
  }
  return trimSpace(out);
}

std::string notePlainText(ByteView blob) {
  Bytes holder;
  if (blob.empty()) return "";
  holder = inflateMaybeCompressed(blob);
  if (holder.empty()) return "";
  auto doc = protoBytesField(holder, 2);
  if (!doc || doc->empty()) return "";
  std::string_view text;
  auto note = protoBytesField(*doc, 3);
  std::optional<ByteView> inner = note && !note->empty() ? protoBytesField(*note, 2) : std::nullopt;
  if (inner && !inner->empty()) {
    text = asText(*inner);
  } else if (auto own = protoBytesField(*doc, 2); own && !own->empty()) {
    text = asText(*own);
  }
  return cleanNoteText(text);
}

std::string noteStyleName(int64_t number) {
  using namespace notes;
  switch (number) {
    case kStyleTitle: return "title";
    case kStyleHeading: return "heading";
    case kStyleSubheading: return "subheading";
    case kStyleMonospaced: return "monospaced";
    case kStyleBulleted: return "bulleted";
    case kStyleDashed: return "dashed";
    case kStyleNumbered: return "numbered";
    case kStyleChecklist: return "checklist";
    default: return "body";
  }
}

std::string noteParagraphStyle(ByteView run) {
  auto style = protoBytesField(run, 2);
  if (!style) return "body";
  auto number = protoVarintField(*style, 1);
  if (!number) return "body";
  return noteStyleName(static_cast<int64_t>(*number));
}

int64_t noteChecklistDone(ByteView run) {
  auto style = protoBytesField(run, 2);
  if (!style) return -1;
  auto item = protoBytesField(*style, 5);
  if (!item) return -1;
  auto done = protoVarintField(*item, 2);
  return done && *done != 0 ? 1 : 0;
}

std::string noteRunColor(ByteView run) {
  auto color = protoBytesField(run, 10);
  if (!color) return "";
  std::optional<uint32_t> parts[3] = {protoFixed32Field(*color, 1), protoFixed32Field(*color, 2),
                                      protoFixed32Field(*color, 3)};
  if (!parts[0] && !parts[1] && !parts[2]) return "";
  int channel[3];
  for (int i = 0; i < 3; i++) {
    double v = parts[i] ? static_cast<double>(std::bit_cast<float>(*parts[i])) : 0.0;
    if (!(v >= 0)) v = 0;  // NaN too
    if (v > 1) v = 1;
    channel[i] = static_cast<int>(v * 255 + 0.5);
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", channel[0], channel[1], channel[2]);
  return buf;
}

NoteInline noteRunFormat(ByteView run) {
  NoteInline f;
  if (auto font = protoBytesField(run, 3)) {
    if (auto hints = protoVarintField(*font, 3)) {
      f.bold = (*hints & 1) != 0;
      f.italic = (*hints & 2) != 0;
    }
  }
  if (auto u = protoVarintField(run, 6)) f.underline = *u != 0;
  if (auto s = protoVarintField(run, 7)) f.strikethrough = *s != 0;
  if (auto shift = protoVarintField(run, 8)) {
    auto low = static_cast<int32_t>(static_cast<uint32_t>(*shift));
    f.superscript = low > 0 ? 1 : low < 0 ? -1 : 0;
  }
  if (auto link = protoBytesField(run, 9); link && !link->empty()) f.link = std::string(asText(*link));
  f.color = noteRunColor(run);
  return f;
}

bool isNoteImageType(std::string_view uti) {
  for (auto t : notes::kImageUTIs)
    if (uti == t) return true;
  return uti.find("image") != std::string_view::npos;
}

std::vector<NoteSegment> noteProtoToSegments(ByteView blob, const NoteAttachments& attachments) {
  std::vector<NoteSegment> out;
  Bytes holder;
  auto note = noteMessage(blob, holder);
  if (!note) return out;
  auto textField = protoBytesField(*note, 2);
  if (!textField || textField->empty()) return out;
  std::vector<uint16_t> units;
  utf8ToUtf16(asText(*textField), units);

  ParagraphState para{{}, &out};
  std::string carriedStyle = "body";
  int64_t carriedChecked = -1;
  size_t pos = 0;
  for (ByteView run : protoBytesFields(*note, 5)) {
    if (pos > units.size()) break;
    uint64_t length = protoVarintField(run, 1).value_or(0);
    size_t from = pos;
    size_t to = length > units.size() - from ? units.size() : from + static_cast<size_t>(length);
    pos = length > SIZE_MAX - pos ? SIZE_MAX : pos + static_cast<size_t>(length);

    auto ref = protoBytesField(run, 12);
    std::optional<ByteView> id = ref && !ref->empty() ? protoBytesField(*ref, 1) : std::nullopt;
    if (id && !id->empty()) {
      para.finish(carriedStyle, carriedChecked);
      NoteSegment s;
      s.type = std::string(notes::kAttachmentSegment);
      s.attachmentID = std::string(asText(*id));
      if (auto uti = protoBytesField(*ref, 2)) s.uti = std::string(asText(*uti));
      if (auto it = attachments.find(s.attachmentID); it != attachments.end()) {
        s.filename = it->second.filename;
        s.table = it->second.table;
        if (s.uti.empty()) s.uti = it->second.uti;
      }
      if (isNoteImageType(s.uti))
        s.type = "image";
      else if ((s.table && !s.table->empty()) || s.uti == notes::kTableUTI)
        s.type = "table";
      out.push_back(std::move(s));
      carriedStyle = "body";
      carriedChecked = -1;
      continue;
    }

    std::string style = noteParagraphStyle(run);
    int64_t checked = noteChecklistDone(run);
    NoteInline format = noteRunFormat(run);
    std::string stretch = utf16ToUtf8(units.data() + from, to - from);
    size_t start = 0;
    while (true) {
      size_t lf = stretch.find('\n', start);
      std::string_view piece = std::string_view(stretch).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
      if (!piece.empty()) {
        NoteInline in = format;
        in.text = std::string(piece);
        para.pending.push_back(std::move(in));
      }
      if (lf == std::string::npos) break;
      para.finish(style, checked);
      start = lf + 1;
    }
    carriedStyle = style;
    carriedChecked = checked;
  }
  para.finish(carriedStyle, carriedChecked);
  return out;
}

namespace {

struct TableGraph {
  std::vector<ByteView> objects, keys, types;

  std::optional<ByteView> object(int64_t n) const {
    if (n < 0 || static_cast<uint64_t>(n) >= objects.size()) return std::nullopt;
    return objects[static_cast<size_t>(n)];
  }
  static int64_t objectRef(ByteView valueRef) {
    auto n = protoVarintField(valueRef, 6);
    return n ? static_cast<int64_t>(*n) : -1;
  }
  int64_t rowIdentity(int64_t n) const { return noteTableEntryNumber(objects, n); }
  // The elements of an object's dictionary: (key reference, value reference); none without one.
  std::vector<std::pair<ByteView, ByteView>> dictionary(int64_t n) const {
    std::vector<std::pair<ByteView, ByteView>> out;
    auto obj = object(n);
    if (!obj) return out;
    auto dict = protoBytesField(*obj, 6);
    if (!dict) return out;
    for (ByteView el : protoBytesFields(*dict, 1))
      out.push_back({protoBytesField(el, 1).value_or(ByteView{}), protoBytesField(el, 2).value_or(ByteView{})});
    return out;
  }
};

}  // namespace

std::optional<NoteTable> parseNoteTable(ByteView blob) {
  Bytes data = inflateMaybeCompressed(blob);
  if (data.empty()) return std::nullopt;
  auto graph = protoBytesField(data, 2);
  if (!graph) return std::nullopt;
  auto objData = protoBytesField(*graph, 3);
  if (!objData || objData->empty()) return std::nullopt;
  TableGraph g{protoBytesFields(*objData, 3), protoBytesFields(*objData, 4), protoBytesFields(*objData, 5)};
  if (g.objects.empty()) return std::nullopt;

  std::optional<ByteView> rootMap;
  for (ByteView obj : g.objects) {
    auto map = protoBytesField(obj, 13);
    if (!map) continue;
    uint64_t type = protoVarintField(*map, 1).value_or(0);
    if (type < g.types.size() && asText(g.types[type]) == notes::kTableRootType) {
      rootMap = map;
      break;
    }
  }
  if (!rootMap) return std::nullopt;
  std::optional<int64_t> columnsObj;
  for (ByteView entry : protoBytesFields(*rootMap, 3)) {
    uint64_t key = protoVarintField(entry, 1).value_or(0);
    if (key < g.keys.size() && asText(g.keys[key]) == notes::kCellColumnsKey) {
      auto ref = protoBytesField(entry, 2);
      columnsObj = ref ? TableGraph::objectRef(*ref) : -1;
    }
  }
  if (!columnsObj || *columnsObj < 0) return std::nullopt;
  std::vector<int64_t> columns;
  for (auto& [key, value] : g.dictionary(*columnsObj)) columns.push_back(TableGraph::objectRef(value));
  if (columns.empty()) return std::nullopt;

  std::map<int64_t, size_t> rowOf;
  for (int64_t col : columns)
    for (auto& [key, value] : g.dictionary(col)) {
      int64_t identity = g.rowIdentity(TableGraph::objectRef(key));
      rowOf.emplace(identity, rowOf.size());
    }
  if (rowOf.empty()) return std::nullopt;

  NoteTable rows(rowOf.size(), std::vector<std::string>(columns.size()));
  for (size_t c = 0; c < columns.size(); c++)
    for (auto& [key, value] : g.dictionary(columns[c])) {
      size_t row = rowOf[g.rowIdentity(TableGraph::objectRef(key))];
      std::string text;
      if (auto cell = g.object(TableGraph::objectRef(value)))
        if (auto textObj = protoBytesField(*cell, 10))
          if (auto t = protoBytesField(*textObj, 2)) text = std::string(asText(*t));
      rows[row][c] = std::move(text);
    }
  return rows;
}

std::optional<NoteTable> noteTextTable(std::string_view text) {
  std::vector<std::string> lines;
  std::string all = trimSpace(text);
  size_t start = 0;
  while (start <= all.size()) {
    size_t lf = all.find('\n', start);
    std::string line = trimSpace(std::string_view(all).substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (!line.empty()) lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  if (lines.empty()) return std::nullopt;
  size_t cols = lines.size() % 2 == 0 && lines.size() > 2 ? 2 : 1;
  NoteTable rows;
  for (size_t i = 0; i < lines.size(); i += cols) {
    std::vector<std::string> row(cols);
    for (size_t c = 0; c < cols && i + c < lines.size(); c++) row[c] = lines[i + c];
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tovrax::extractors
