// The spreadsheet export of the items selected in one data tab: one sheet, with pictures in cells
// for messages, contacts, notes and photos and the items' media copied beside the workbook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "dispatch/media_collect.h"
#include "export/xlsx.h"

namespace tovrax::dispatch {

// The workbook of one data type through the save dialog ("health" has its own).
app::ResultEnvelope exportUnbackExcel(const std::filesystem::path& unbackPath, std::string_view dataType,
                                      std::string_view items);

// The picture of each photo: its stored thumbnail, else (photos only) the file itself when it is a
// JPEG, PNG or GIF of at most 5 MiB. Paths that leave var/mobile/Media are refused before any
// folder is listed or file read, and every picture is a regular file of the tree itself (a media
// folder, or a folder above it, linked out of the tree gives none).
std::map<int64_t, exporter::SheetImage> photoThumbnailBytes(const std::filesystem::path& unbackPath,
                                                            const std::vector<readers::photos::PhotoAsset>& photos);

// The notes sheet's picture columns: one per picture of the note with the most, each row's pictures
// from the first of them on (row i shows note i's), labelled "Image", "Image 2", ...
void addNotePictureColumns(exporter::XlsxSheet& sheet, const std::vector<int64_t>& noteIDs,
                           const std::map<int64_t, std::vector<SavedPicture>>& pictures);

inline constexpr double kPictureRowHeight = 84;
// The message and photo pictures' limit is the workbook writer's own.
inline constexpr uint64_t kSheetPictureLimit = exporter::kMaxFilePicture;

}  // namespace tovrax::dispatch
