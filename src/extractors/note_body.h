// Note bodies: the compressed protocol-buffer document of a note turned into plain text and into
// paragraphs, pictures, tables and other attachments; table object graphs turned into cell rows.
// Pure computation on bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/record.h"

namespace tovrax::extractors {

using NoteTable = std::vector<std::vector<std::string>>;

struct NoteInline {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  int64_t superscript = 0;  // 1 superscript, -1 subscript
  std::string link;
  std::string color;
  static constexpr auto fields() {
    return std::tuple{rec::field("Text", &NoteInline::text),
                      rec::field("Bold", &NoteInline::bold, {.omitEmpty = true}),
                      rec::field("Italic", &NoteInline::italic, {.omitEmpty = true}),
                      rec::field("Underline", &NoteInline::underline, {.omitEmpty = true}),
                      rec::field("Strikethrough", &NoteInline::strikethrough, {.omitEmpty = true}),
                      rec::field("Superscript", &NoteInline::superscript, {.omitEmpty = true}),
                      rec::field("Link", &NoteInline::link, {.omitEmpty = true}),
                      rec::field("Color", &NoteInline::color, {.omitEmpty = true})};
  }
  bool operator==(const NoteInline&) const = default;
};

struct NoteSegment {
  std::string type;   // "text", "image", "table" or the attachment segment type
  std::string style;  // paragraphs only
  std::vector<NoteInline> inlines;
  int64_t checked = 0;  // -1 no checklist item, 0 open, 1 done
  std::string attachmentID;
  std::string uti;
  std::string filename;
  std::optional<NoteTable> table;
  static constexpr auto fields() {
    return std::tuple{rec::field("Type", &NoteSegment::type),
                      rec::field("Style", &NoteSegment::style),
                      rec::field("Inlines", &NoteSegment::inlines, {.omitEmpty = true}),
                      rec::field("Checked", &NoteSegment::checked, {.omitEmpty = true}),
                      rec::field("AttachmentID", &NoteSegment::attachmentID),
                      rec::field("UTI", &NoteSegment::uti),
                      rec::field("Filename", &NoteSegment::filename),
                      rec::field("Table", &NoteSegment::table)};
  }
};

// One attachment row of the notes database.
struct NoteAttachment {
  std::string uti;
  std::string mediaID;
  std::string filename;
  std::string text;
  std::optional<NoteTable> table;
};
using NoteAttachments = std::map<std::string, NoteAttachment>;

// Decompressed output above this counts as undecodable: a small compressed blob must not be able
// to take the machine's memory.
inline constexpr size_t kMaxInflatedNote = 64u << 20;

// gzip or zlib content, or empty (uncompressed, corrupt, empty or over the cap).
Bytes inflateMaybeCompressed(ByteView blob, size_t cap = kMaxInflatedNote);

std::string notePlainText(ByteView blob);
std::vector<NoteSegment> noteProtoToSegments(ByteView blob, const NoteAttachments& attachments);
std::optional<NoteTable> parseNoteTable(ByteView blob);
std::optional<NoteTable> noteTextTable(std::string_view text);
bool isNoteImageType(std::string_view uti);

std::string noteStyleName(int64_t number);
std::string noteParagraphStyle(ByteView run);
int64_t noteChecklistDone(ByteView run);
NoteInline noteRunFormat(ByteView run);
std::string noteRunColor(ByteView run);
// Without U+FFFC and the white space around it.
std::string cleanNoteText(std::string_view text);

}  // namespace tovrax::extractors
