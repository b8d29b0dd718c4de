// The device's names for its notes: databases, folders, table object types, paragraph styles and
// attachment type identifiers. One place, so that a misspelt name fails a test.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovrax::extractors::notes {

// The current database in the notes app's group container (below the tree's "Apps").
inline constexpr std::string_view kContainer = "group.com.apple.notes";
inline constexpr std::string_view kNoteStore = "NoteStore.sqlite";
// The older database below var/mobile/Library/Notes.
inline constexpr std::string_view kLegacyStore = "notes.sqlite";
// Per-account folders inside the container: media under <account>/Media/<media id>/..., pictures
// the app made of attachments under <account>/Previews and <account>/FallbackImages.
inline constexpr std::string_view kAccountsFolder = "Accounts";
inline constexpr std::string_view kMediaFolder = "Media";
inline constexpr std::string_view kPreviewFolder = "Previews";
inline constexpr std::string_view kFallbackFolder = "FallbackImages";

// Attachment type identifiers.
inline constexpr std::string_view kTableUTI = "com.apple.notes.table";
// Tables kept only as their text (no object graph).
inline constexpr std::string_view kTextTableUTI = "com.apple.notes.table.text";
inline constexpr std::array<std::string_view, 8> kImageUTIs = {
    "public.jpeg", "public.png",         "public.heic",          "public.heif",
    "public.tiff", "com.compuserve.gif", "org.webmproject.webp", "com.microsoft.bmp"};

// Object-graph names of a table.
inline constexpr std::string_view kTableRootType = "com.apple.notes.ICTable";
inline constexpr std::string_view kCellColumnsKey = "cellColumns";

// Paragraph style numbers of the note format.
inline constexpr int64_t kStyleTitle = 0;
inline constexpr int64_t kStyleHeading = 1;
inline constexpr int64_t kStyleSubheading = 2;
inline constexpr int64_t kStyleMonospaced = 4;
inline constexpr int64_t kStyleBulleted = 100;
inline constexpr int64_t kStyleDashed = 101;
inline constexpr int64_t kStyleNumbered = 102;
inline constexpr int64_t kStyleChecklist = 103;

// Segment type of an attachment that is neither a picture nor a table.
inline constexpr std::string_view kAttachmentSegment = "attachment";

// Note rows of the current database: id, title, snippet, modification time, gzip body. Newer
// systems name the note's columns with a "1" suffix; the oldest ones link the note data the other
// way round. ?1 is the wanted id, 0 or less for every note.
inline constexpr std::string_view kNoteQueries[] = {
    "SELECT n.Z_PK, n.ZTITLE1, n.ZSNIPPET, n.ZMODIFICATIONDATE1, d.ZDATA FROM ZICCLOUDSYNCINGOBJECT n "
    "JOIN ZICNOTEDATA d ON d.ZNOTE = n.Z_PK WHERE (?1 <= 0 OR n.Z_PK = ?1) "
    "AND (n.ZMARKEDFORDELETION IS NULL OR n.ZMARKEDFORDELETION = 0) ORDER BY n.ZMODIFICATIONDATE1 DESC",
    "SELECT n.Z_PK, n.ZTITLE, n.ZSNIPPET, n.ZMODIFICATIONDATE, d.ZDATA FROM ZICCLOUDSYNCINGOBJECT n "
    "JOIN ZICNOTEDATA d ON d.ZNOTE = n.Z_PK WHERE (?1 <= 0 OR n.Z_PK = ?1) ORDER BY n.ZMODIFICATIONDATE DESC",
    "SELECT n.Z_PK, n.ZTITLE1, n.ZSNIPPET, n.ZMODIFICATIONDATE1, d.ZDATA FROM ZICCLOUDSYNCINGOBJECT n "
    "JOIN ZICNOTEDATA d ON n.ZNOTEDATA = d.Z_PK WHERE (?1 <= 0 OR n.Z_PK = ?1)",
};

// Attachment rows: identifier, type identifier, media identifier, media file name, text, table data.
inline constexpr std::string_view kAttachmentQueries[] = {
    "SELECT a.ZIDENTIFIER, a.ZTYPEUTI, m.ZIDENTIFIER, m.ZFILENAME, a.ZSUMMARY, a.ZMERGEABLEDATA1 "
    "FROM ZICCLOUDSYNCINGOBJECT a LEFT JOIN ZICCLOUDSYNCINGOBJECT m ON m.Z_PK = a.ZMEDIA "
    "WHERE a.ZTYPEUTI IS NOT NULL AND a.ZIDENTIFIER IS NOT NULL",
    "SELECT a.ZIDENTIFIER, a.ZTYPEUTI, m.ZIDENTIFIER, m.ZFILENAME, a.ZSUMMARY, a.ZMERGEABLEDATA "
    "FROM ZICCLOUDSYNCINGOBJECT a LEFT JOIN ZICCLOUDSYNCINGOBJECT m ON m.Z_PK = a.ZMEDIA "
    "WHERE a.ZTYPEUTI IS NOT NULL AND a.ZIDENTIFIER IS NOT NULL",
};

// Older database: id, title, text, modification time.
inline constexpr std::string_view kLegacyQueries[] = {
    "SELECT n.Z_PK, n.ZTITLE, b.ZCONTENT, n.ZMODIFICATIONDATE FROM ZNOTE n LEFT JOIN ZNOTEBODY b ON b.ZNOTE = n.Z_PK",
    "SELECT Z_PK, ZTITLE, ZSUMMARY, ZMODIFICATIONDATE FROM ZNOTE",
    "SELECT ROWID, title, summary, modified FROM note",
};
// An older database that is encrypted or not a database at all holds no readable notes.
inline constexpr std::string_view kLegacyUnreadable = "file is not a database";

}  // namespace tovrax::extractors::notes
