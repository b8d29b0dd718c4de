/*
 * Feeds the note body decoder with protobuf documents assembled in memory, so no database or file
 * tree is involved. A test lists formatting runs in text order, noteBody packs them with the text
 * into a compressed body, and the decoder turns that into segments or plain text for comparison.
 * Smaller tests hand a single run, a table graph or a raw compressed stream to the function
 * concerned. The tests share no state and can run in any order.
 */
#include "extractors/note_body.h"

#include <gtest/gtest.h>

#include "tests/fakes/sampletree/notestore.h"

namespace tovrax::extractors {
namespace {

using sampletree::noteBody;
using sampletree::ProtoWriter;
using sampletree::NoteRun;
using sampletree::tableGraph;

// Flattens each segment to one string so that a whole document compares in a single check: text
// becomes "style:text", anything else "type:attachmentID". Joining the inlines hides where one run
// ends and the next starts, so tests about run borders look at the inlines directly.
std::vector<std::string> texts(const std::vector<NoteSegment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) {
    std::string t;
    for (const auto& in : s.inlines) t += in.text;
    out.push_back(s.type == "text" ? s.style + ":" + t : s.type + ":" + s.attachmentID);
  }
  return out;
}

TEST(NoteBody, ChecklistTakesTheStyleOfTheRunHoldingItsLineFeed) {
  // The first run's 9 units cover "Shopping" and its line feed, which makes that paragraph a
  // title. The other 4 cover "Milk", which ends the text without a line feed and still gets its
  // own run's style.
  Bytes body = noteBody("Shopping\nMilk", {std::move(NoteRun(9).style(0)), std::move(NoteRun(4).checklist(103, 1))});
  auto segs = noteProtoToSegments(body, {});
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].style, "title");
  // -1 means the paragraph has no checkbox state at all, as opposed to 0 for open and 1 for done.
  EXPECT_EQ(segs[0].checked, -1);
  EXPECT_EQ(segs[0].inlines[0].text, "Shopping");
  EXPECT_EQ(segs[1].style, "checklist");
  EXPECT_EQ(segs[1].checked, 1);
  EXPECT_EQ(notePlainText(body), "Shopping\nMilk");
}

TEST(NoteBody, ParagraphSplitting) {
  struct Case {
    const char* name;
    std::string text;
    // Lengths count UTF-16 units, line feeds included: the emoji takes 2 although it is 4 bytes in
    // UTF-8.
    std::vector<uint64_t> lengths;
    std::vector<std::string> want;
  } cases[] = {
      {"two line feeds add no empty paragraph", "a\n\nb", {4}, {"body:a", "body:b"}},
      {"a blank paragraph is dropped, blanks of a kept one stay", "  \n x ", {6}, {"body: x "}},
      {"an emoji is two units", "\U0001F600b", {2, 1}, {"body:\U0001F600b"}},
      {"text beyond the runs is not emitted", "abc\ndef", {3}, {"body:abc"}},
      {"a run past the end stops at the end", "ab", {40, 3}, {"body:ab"}},
  };
  for (const auto& c : cases) {
    std::vector<NoteRun> runs;
    for (auto n : c.lengths) runs.emplace_back(n);
    EXPECT_EQ(texts(noteProtoToSegments(noteBody(c.text, runs), {})), c.want) << c.name;
  }
  // The emoji run holds only the emoji, the next run only the letter.
  std::vector<NoteRun> runs;
  // The 2 units must cover both halves of the surrogate pair. Counting code points would pull the
  // "b" into the bold run.
  runs.push_back(std::move(NoteRun(2).font(1)));
  runs.emplace_back(1);
  auto segs = noteProtoToSegments(noteBody("\U0001F600b", runs), {});
  ASSERT_EQ(segs.size(), 1u);
  ASSERT_EQ(segs[0].inlines.size(), 2u);
  EXPECT_EQ(segs[0].inlines[0].text, "\U0001F600");
  EXPECT_TRUE(segs[0].inlines[0].bold);
  EXPECT_EQ(segs[0].inlines[1].text, "b");
}

TEST(NoteBody, AttachmentsCutParagraphsAndPickTheirType) {
  NoteAttachments rows;
  // This row carries a table as well, yet the segment must come out as an image: the type decides,
  // not the presence of rows.
  rows["IMG"] = {"public.image", "M1", "photo.jpeg", "", NoteTable{{"x"}}};
  rows["TBL"] = {"com.apple.notes.table", "", "", "", NoteTable{{"a", "b"}}};
  rows["PDF"] = {"com.adobe.pdf", "M2", "Manual.pdf", "", std::nullopt};
  std::vector<NoteRun> runs;
  runs.push_back(std::move(NoteRun(4).style(1)));
  runs.push_back(std::move(NoteRun(1).attachment("IMG", "")));
  runs.emplace_back(5);
  runs.push_back(std::move(NoteRun(1).attachment("TBL", "com.apple.notes.table")));
  runs.push_back(std::move(NoteRun(1).attachment("PDF", "com.adobe.pdf")));
  // The attachment character is 3 bytes in UTF-8 but one unit, hence the runs of length 1. The
  // literal is split before "after" because "a" and "f" are hex digits and would be read as part
  // of the escape.
  auto segs = noteProtoToSegments(noteBody("Head\xEF\xBF\xBC" "after\xEF\xBF\xBC\xEF\xBF\xBC", runs), rows);
  EXPECT_EQ(texts(segs), (std::vector<std::string>{"heading:Head", "image:IMG", "body:after", "table:TBL",
                                                   "attachment:PDF"}));
  EXPECT_EQ(segs[1].uti, "public.image");  // from the row when the run has none
  EXPECT_EQ(segs[1].filename, "photo.jpeg");
  EXPECT_EQ(segs[4].filename, "Manual.pdf");
  ASSERT_TRUE(segs[3].table);
  EXPECT_EQ((*segs[3].table)[0][1], "b");
}

TEST(NoteBody, RunFormatting) {
  NoteRun r(3);
  r.font(3);
  // A negative value travels as a 64-bit two's complement varint, hence the cast.
  r.w.varint(6, 1).varint(7, 1).varint(8, uint64_t(-1)).text(9, "https://example.com");
  // Channels 1.0 and 0.5 become ff and 80 (0.5 * 255 = 127.5, rounded up), and the absent third
  // channel counts as 0.
  r.w.message(10, ProtoWriter().float32(1, 1.0f).float32(2, 0.5f));
  NoteInline f = noteRunFormat(r.w.data());
  EXPECT_TRUE(f.bold && f.italic && f.underline && f.strikethrough);
  EXPECT_EQ(f.superscript, -1);
  EXPECT_EQ(f.link, "https://example.com");
  EXPECT_EQ(f.color, "#ff8000");

  NoteRun up(1);
  // A raw superscript of 2 is reduced to 1. The color message has no channels, which must give no
  // color rather than black.
  up.w.varint(8, 2).message(10, ProtoWriter().text(4, "no channels"));
  f = noteRunFormat(up.w.data());
  EXPECT_EQ(f.superscript, 1);
  EXPECT_EQ(f.color, "");
  EXPECT_FALSE(f.bold);

  struct Style {
    uint64_t number;
    const char* name;
  } styles[] = {{0, "title"},      {1, "heading"},  {2, "subheading"}, {4, "monospaced"}, {100, "bulleted"},
                {101, "dashed"},   {102, "numbered"}, {103, "checklist"}, {3, "body"},     {9999, "body"}};
  for (auto s : styles) EXPECT_EQ(noteParagraphStyle(NoteRun(1).style(s.number).w.data()), s.name) << s.number;
  EXPECT_EQ(noteParagraphStyle(NoteRun(1).w.data()), "body");
  // Checklist style without a done entry stays at -1; only a stored 0 means "not done".
  EXPECT_EQ(noteChecklistDone(NoteRun(1).style(103).w.data()), -1);
  EXPECT_EQ(noteChecklistDone(NoteRun(1).checklist(103, 0).w.data()), 0);
}

TEST(NoteBody, CompressionForms) {
  std::vector<NoteRun> runs;
  runs.emplace_back(5);
  EXPECT_EQ(notePlainText(noteBody("hello", runs, true)), "hello");  // zlib
  // The text is 9 units long but the run covers 5, so plain text does not depend on the runs.
  // Blanks outside the attachment characters are trimmed too.
  EXPECT_EQ(notePlainText(noteBody(" \xEF\xBF\xBChello\xEF\xBF\xBC ", runs)), "hello");
  // Stray bytes around a removed attachment character do not join into a new one.
  EXPECT_EQ(cleanNoteText("\xEF\xEF\xBF\xBC\xBF\xBC"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

  // The same document stored uncompressed is not decoded.
  ProtoWriter top;
  top.message(2, ProtoWriter().message(3, ProtoWriter().text(2, "plain")));
  EXPECT_EQ(notePlainText(top.data()), "");
  EXPECT_TRUE(noteProtoToSegments(top.data(), {}).empty());
  Bytes corrupt = noteBody("hello", runs);
  // A stream cut in half yields nothing, not the part that could still be decoded.
  corrupt.resize(corrupt.size() / 2);
  EXPECT_EQ(notePlainText(corrupt), "");
  EXPECT_TRUE(inflateMaybeCompressed(Bytes{0x78}).empty());
}

TEST(NoteBody, ADecompressionBombIsRefused) {
  // 80 MiB of zeros compress to about 80 KiB; decoding stops at the cap and answers nothing.
  Bytes zeros(80u << 20, 0);
  Bytes bomb = sampletree::gzipBytes(zeros);
  // Keeps the test meaningful: the input itself is small, so the refusal below concerns the
  // decoded size.
  ASSERT_LT(bomb.size(), 200u * 1024);
  EXPECT_TRUE(inflateMaybeCompressed(bomb).empty());
  EXPECT_TRUE(inflateMaybeCompressed(sampletree::zlibBytes(zeros)).empty());
  EXPECT_FALSE(parseNoteTable(bomb));
  // Under the cap the same stream decodes.
  EXPECT_EQ(inflateMaybeCompressed(bomb, 81u << 20).size(), zeros.size());
}

TEST(NoteTable, ObjectGraph) {
  // Two columns naming the same three rows in different orders: rows follow the first column.
  auto rows = parseNoteTable(tableGraph({{{7, "a1"}, {8, "a2"}, {9, "a3"}}, {{9, "b3"}, {7, "b1"}, {8, "b2"}}}));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (NoteTable{{"a1", "b1"}, {"a2", "b2"}, {"a3", "b3"}}));
  // A cell text with markup and a line feed comes back as stored.
  rows = parseNoteTable(tableGraph({{{1, "x < y\nz"}}}));
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0][0], "x < y\nz");
  EXPECT_FALSE(parseNoteTable(Bytes{}));
  EXPECT_FALSE(parseNoteTable(noteBody("not a table", {})));
}

TEST(NoteTable, TextTables) {
  struct Case {
    std::string text;
    std::optional<NoteTable> want;
  } cases[] = {
      {"a\nb\nc\nd\ne\nf", NoteTable{{"a", "b"}, {"c", "d"}, {"e", "f"}}},
      {" a \n\nb\nc\nd\ne\n", NoteTable{{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"a\nb", NoteTable{{"a"}, {"b"}}},
      {" \n ", std::nullopt},
  };
  // Six filled lines pair up into three rows of two, while five or two lines become a single
  // column. Cells are trimmed, blank lines dropped, and text with nothing but blanks is no table.
  for (const auto& c : cases) EXPECT_EQ(noteTextTable(c.text), c.want) << c.text;
}

TEST(NoteBody, ImageTypes) {
  for (auto uti : {"public.jpeg", "public.png", "public.heic", "com.compuserve.gif", "public.image", "x.image.y"})
    EXPECT_TRUE(isNoteImageType(uti)) << uti;
  // The comparison is case-sensitive, so "public.IMAGE" is no picture although "x.image.y" counts
  // as one.
  for (auto uti : {"com.adobe.pdf", "com.apple.notes.table", "public.IMAGE", ""}) EXPECT_FALSE(isNoteImageType(uti)) << uti;
}

}  // namespace
}  // namespace tovrax::extractors
