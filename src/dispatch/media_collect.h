// The media that a table export's items refer to, copied into the folder beside the export file
// before the rows are built, so that the rows can name the copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extractors/messages.h"
#include "readers/photos/photos.h"
#include "readers/voicememos.h"

namespace tovrax::dispatch {

// A picture saved into the media folder: the sheets read it from there when the workbook is
// written, so pictures are not held in memory for the whole selection.
struct SavedPicture {
  std::string file;  // absolute path of the copy
  std::string ext;   // "jpg", "png", "gif", ...
};

struct ExportMediaRecord {
  std::map<int64_t, std::string> messageAttachments;  // attachment ID -> relative path ("sms")
  std::map<int64_t, std::string> contactImages;       // avatar key -> relative path ("contacts")
  std::vector<std::string> voiceMemoPaths;            // by item position ("voicememos")
  std::map<int64_t, std::vector<std::string>> noteImagePaths;
  std::map<int64_t, std::vector<SavedPicture>> noteImages;
  std::map<int64_t, std::vector<std::string>> noteAttachmentPaths;
  std::map<int64_t, std::string> noteBodies;
  std::map<int64_t, std::string> photoPaths, motionPaths;  // asset ID -> relative path ("photos")
};

// Fills the media folder of exportPath for the data type's items and answers what was copied.
// Types without media answer an empty record; items that do not decode are an error.
Result<ExportMediaRecord> collectExportMedia(const std::filesystem::path& unbackPath, std::string_view dataType,
                                             std::string_view exportPath, std::string_view items);

struct PhotoCopies {
  std::map<int64_t, std::string> files, motions;
};
// Each asset (and its live clip) into "media", kept inside var/mobile/Media.
Result<PhotoCopies> copyPhotoMedia(const std::filesystem::path& unbackPath, std::string_view exportPath,
                                   const std::vector<readers::photos::PhotoAsset>& assets);
// Each recording into "media" as its title; one relative path per memo ("" where none was copied).
Result<std::vector<std::string>> copyVoiceMemoFiles(const std::filesystem::path& unbackPath, std::string_view exportPath,
                                                    const std::vector<readers::VoiceMemo>& memos);
// The selected notes' bodies, pictures and other attachments.
Status copyNoteMedia(const std::filesystem::path& unbackPath, std::string_view exportPath, std::string_view items,
                     ExportMediaRecord& out);

// The items text as a list of records (names matched without regard to case, null = empty).
template <class T>
Result<std::vector<T>> decodeItems(std::string_view items) {
  Json j = TRY(json::parse(items));
  if (j.is_null()) return std::vector<T>{};
  return json::decode<std::vector<T>>(j);
}

}  // namespace tovrax::dispatch
