// The notes of an extracted tree: the current notes database (with bodies, attachments and their
// media files) or, without it, the older one; the bound read and export methods.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "extractors/note_body.h"

namespace tovrax::exporter {
class ExportMediaFolder;
}

namespace tovrax::extractors {

struct BackupNote {
  int64_t id = 0;
  std::string title;
  std::string snippet;
  std::string body;
  std::string html;
  int64_t modified = 0;
  std::optional<std::vector<NoteSegment>> segments;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &BackupNote::id),         rec::field("Title", &BackupNote::title),
                      rec::field("Snippet", &BackupNote::snippet), rec::field("Body", &BackupNote::body),
                      rec::field("HTML", &BackupNote::html),       rec::field("Modified", &BackupNote::modified),
                      rec::field("Segments", &BackupNote::segments)};
  }
};

std::filesystem::path noteStorePath(const std::filesystem::path& root);
std::filesystem::path legacyNotesPath(const std::filesystem::path& root);

// Device seconds since 2001 as Unix seconds, the fraction dropped toward zero.
int64_t noteUnixTime(double deviceSeconds);

// Every note (id 0 or less) or the one with that id; bodies, segments and pages when wanted.
Result<std::vector<BackupNote>> loadBackupNotes(const std::filesystem::path& root, bool withBody, int64_t id);
// The attachment rows of the current database; none when it is missing or cannot be opened.
std::optional<NoteAttachments> loadNoteAttachments(const std::filesystem::path& root);

// The attachment's media file inside the notes container (largest of the same name, ignoring
// case; the first found on equal sizes), or empty.
std::string findNoteMediaFile(const std::filesystem::path& root, const NoteAttachments* attachments,
                              const std::string& attachmentID);
// The attachment's picture (a preview first, then its media file) as a data URL, or empty.
std::string noteMediaDataURL(const std::filesystem::path& root, const std::string& attachmentID,
                             const NoteAttachments* attachments);

// Whether a name from the database may stand as one path element: no separator, no "." or "..",
// no NUL, not empty.
bool safeNoteName(std::string_view name);

// The note page of one note (Segments rendered, or one escaped paragraph).
std::string renderNoteHTML(const std::filesystem::path& root, const BackupNote& note, const NoteAttachments* attachments);
// escapeHTML with every line feed as "<br>".
std::string htmlEscapeBreaks(std::string_view s);
std::string safeNoteLink(std::string_view link);
// One note block of the export page with its attachments block.
std::string renderExportNote(const std::string& attachmentsBlock, const BackupNote& note);
std::string noteAttachmentLinks(const std::filesystem::path& root, const NoteAttachments* attachments,
                                exporter::ExportMediaFolder* folder, const BackupNote& note);
// The style block of the export page.
extern const std::string_view kNoteExportStyle;

// The bound methods (under the backup service).
class NotesReader {
 public:
  app::ResultEnvelope ReadUnbackNotes(std::string unbackPath);
  app::ResultEnvelope ReadUnbackNote(std::string unbackPath, int64_t id);
  app::ResultEnvelope ExportUnbackNotes(std::string unbackPath, std::string items);
};

}  // namespace tovrax::extractors
