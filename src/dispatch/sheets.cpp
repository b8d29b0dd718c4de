#include "dispatch/sheets.h"

#include "app/catalogue.h"
#include "base/files.h"
#include "db/paths.h"
#include "dispatch/type_sheets.h"
#include "export/dialogs.h"
#include "export/labels.h"
#include "export/names.h"
#include "export/rows.h"
#include "extractors/message_attachments.h"
#include "extractors/notes.h"
#include "readers/contacts.h"
#include "readers/photos/photo_library_names.h"

namespace tovrax::dispatch {

namespace fs = std::filesystem;
using exporter::SheetImage;
using exporter::XlsxSheet;
using readers::photos::PhotoAsset;
using app::Localize;

namespace {

// A picture file to embed: a regular file of the tree (or folder) at root, of at most the picture
// limit. The workbook writer opens it again the same checked way when it embeds it.
std::optional<SheetImage> pictureFile(const fs::path& root, const fs::path& p, std::string ext) {
  auto file = TreeFile::open(root, p);
  if (!file || file->size() > kSheetPictureLimit) return std::nullopt;
  return SheetImage{.Ext = std::move(ext), .FilePath = p.string(), .FileRoot = root.string()};
}

// The picture extension of a file by its content ("jpg", "png", "gif"), "" for anything else.
std::string pictureExt(const fs::path& root, const fs::path& p, std::string_view storedType = "") {
  return extractors::imageExtFromMagic(extractors::attachmentMimeType(root, p.string(), storedType));
}

Result<std::string> askWorkbookPath(std::string_view dataType) {
  return exporter::chooseChatExportPath(std::string(dataType) + "_" + exporter::fileStamp() + ".xlsx", "export_xlsx_title",
                                        "export_xlsx_filter", "xlsx");
}

app::ResultEnvelope writeSheet(const std::string& path, std::string_view dataType, XlsxSheet sheet) {
  if (auto st = exporter::writeXLSX(path, {std::move(sheet)}, exportFileMode(dataType)); !st) return app::TranslateError(st.error());
  return app::success(path);
}

void placePicture(XlsxSheet& sheet, size_t row, int64_t col, SheetImage img) {
  img.Row = int64_t(row) + 2;
  img.Col = col;
  sheet.RowHeights[img.Row] = kPictureRowHeight;
  sheet.Images.push_back(std::move(img));
}

app::ResultEnvelope messagesSheet(const fs::path& root, std::string_view key, const std::vector<extractors::BackupMessage>& msgs) {
  auto path = askWorkbookPath(key);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  auto copies = extractors::copyMessageAttachments(root, *path, msgs);
  if (!copies) return app::TranslateError(copies.error());
  fs::path mediaRoot = exporter::exportSiblingDir(*path);
  XlsxSheet sheet{.Name = std::string(key),
                  .Header = exporter::localizedHeaders({"export_sender", "export_receiver", "export_content",
                                                        "export_attachment", "export_image", "export_direction",
                                                        "export_time"})};
  for (size_t i = 0; i < msgs.size(); i++) {
    const auto& m = msgs[i];
    sheet.Rows.push_back({m.sender, m.receiver, m.text, extractors::joinLabeledLines(m.attachments, *copies), "",
                          Localize(m.isFromMe ? "export_send" : "export_receive"), exporter::formatDateTime(m.date)});
    // The picture is read from the attachment's copy when the workbook is written.
    for (const auto& a : m.attachments) {
      if (!a.isImage) continue;
      auto it = copies->find(a.id);
      if (it == copies->end()) continue;
      fs::path file = mediaRoot / it->second;
      std::string ext = pictureExt(mediaRoot, file, a.mimeType);
      if (ext.empty()) continue;
      auto picture = pictureFile(mediaRoot, file, ext);
      if (!picture) continue;
      placePicture(sheet, i, 4, std::move(*picture));
      break;
    }
  }
  return writeSheet(*path, key, std::move(sheet));
}

app::ResultEnvelope contactsSheet(const fs::path& root, std::string_view key, const std::vector<readers::BackupContact>& list) {
  auto path = askWorkbookPath(key);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  std::vector<int64_t> keys;
  for (const auto& c : list)
    if (c.hasAvatar) keys.push_back(readers::contactAvatarKey(c));
  auto images = keys.empty() ? std::map<int64_t, Bytes>{} : readers::readContactImage(root, keys);
  auto saved = readers::saveContactImages(*path, list, images);
  if (!saved) return app::TranslateError(saved.error());
  XlsxSheet sheet{.Name = std::string(key),
                  .Header = exporter::localizedHeaders({"export_name", "export_avatar", "export_image", "export_nickname",
                                                        "export_company", "export_job_title", "export_department",
                                                        "export_phone", "export_email", "export_url", "export_address",
                                                        "export_note"})};
  for (size_t i = 0; i < list.size(); i++) {
    const auto& c = list[i];
    int64_t avatar = readers::contactAvatarKey(c);
    std::string phones = readers::joinLabeledFields(c.phones, false);
    auto rel = saved->find(avatar);
    sheet.Rows.push_back({std::string(exporter::trimSpace(c.lastName + " " + c.firstName)),
                          rel == saved->end() ? "" : rel->second, "", c.nickname, c.organization, c.jobTitle, c.department,
                          phones.empty() ? c.phone : phones, readers::joinLabeledFields(c.emails, false),
                          readers::joinLabeledFields(c.urls, false), readers::joinLabeledFields(c.addresses, true), c.note});
    if (auto img = images.find(avatar); img != images.end() && !img->second.empty())
      placePicture(sheet, i, 2, SheetImage{.Ext = readers::contactImageExt(img->second), .Data = img->second});
  }
  return writeSheet(*path, key, std::move(sheet));
}

app::ResultEnvelope voiceMemosSheet(const fs::path& root, std::string_view key, const std::vector<readers::VoiceMemo>& memos) {
  auto path = askWorkbookPath(key);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  auto copies = copyVoiceMemoFiles(root, *path, memos);
  if (!copies) return app::TranslateError(copies.error());
  XlsxSheet sheet{.Name = std::string(key),
                  .Header = exporter::localizedHeaders({"export_title", "export_voicememo_folder", "export_voicememo_duration",
                                                        "export_time", "export_voicememo_file"})};
  for (size_t i = 0; i < memos.size(); i++) {
    const auto& m = memos[i];
    const std::string& rel = (*copies)[i];
    sheet.Rows.push_back({m.title, m.folder, exporter::formatDuration(int64_t(m.duration + 0.5)),
                          exporter::formatTimestamp(m.date), rel.empty() ? m.path : rel});
  }
  return writeSheet(*path, key, std::move(sheet));
}

app::ResultEnvelope photosSheet(const fs::path& root, std::string_view key, const std::vector<PhotoAsset>& photos) {
  auto path = askWorkbookPath(key);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  auto copies = copyPhotoMedia(root, *path, photos);
  if (!copies) return app::TranslateError(copies.error());
  auto pictures = photoThumbnailBytes(root, photos);
  XlsxSheet sheet{.Name = std::string(key),
                  .Header = exporter::localizedHeaders({"export_photo_name", "export_image", "export_photo_file",
                                                        "export_photo_motion", "export_photo_folder", "export_time",
                                                        "export_type", "export_photo_size", "export_photo_bytes",
                                                        "export_photo_duration", "export_photo_live"})};
  for (size_t i = 0; i < photos.size(); i++) {
    const auto& p = photos[i];
    auto file = copies->files.find(p.ID);
    auto motion = copies->motions.find(p.ID);
    std::string size = p.Width > 0 && p.Height > 0 ? std::to_string(p.Width) + "\u00d7" + std::to_string(p.Height) : "";
    sheet.Rows.push_back({p.OriginalName.empty() ? p.Filename : p.OriginalName, "",
                          file != copies->files.end() ? file->second : joinPath(p.Directory, p.Filename),
                          motion != copies->motions.end() ? motion->second : "", p.Directory,
                          exporter::formatTimestamp(p.Date),
                          Localize(p.Kind == 1 ? "export_photo_kind_video" : "export_photo_kind_photo"), size,
                          exporter::formatExportSize(p.Size),
                          p.Duration > 0 ? exporter::formatDuration(int64_t(p.Duration + 0.5)) : "",
                          p.IsLive ? Localize("export_photo_live_marker") : ""});
    if (auto pic = pictures.find(p.ID); pic != pictures.end()) placePicture(sheet, i, 1, pic->second);
  }
  return writeSheet(*path, key, std::move(sheet));
}

// The type table; notes get one picture column per image of the widest note.
app::ResultEnvelope genericSheet(const fs::path& root, std::string_view key, std::string_view items) {
  auto path = askWorkbookPath(key);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  auto media = collectExportMedia(root, key, *path, items);
  if (!media) return app::TranslateError(media.error());
  auto table = buildTypeSheets(key, items, *media);
  if (!table) return app::TranslateError(table.error());
  XlsxSheet sheet{.Name = std::string(key), .Header = table->labels, .Rows = std::move(table->rows)};
  bool pictures = false;
  for (const auto& [id, pics] : media->noteImages) pictures = pictures || !pics.empty();
  if (key != "notes" || !pictures) return writeSheet(*path, key, std::move(sheet));
  auto notes = decodeItems<extractors::BackupNote>(items);
  if (!notes) return app::TranslateError(notes.error());
  std::vector<int64_t> ids;
  for (const auto& n : *notes) ids.push_back(n.id);
  addNotePictureColumns(sheet, ids, media->noteImages);
  return writeSheet(*path, key, std::move(sheet));
}

}  // namespace

void addNotePictureColumns(XlsxSheet& sheet, const std::vector<int64_t>& noteIDs,
                           const std::map<int64_t, std::vector<SavedPicture>>& pictures) {
  size_t n = 0;
  for (const auto& [id, pics] : pictures) n = std::max(n, pics.size());
  if (n == 0) return;
  size_t width = sheet.Header.size();
  for (size_t i = 0; i < sheet.Rows.size(); i++) {
    sheet.Rows[i].resize(width + n);
    if (i >= noteIDs.size()) continue;
    auto it = pictures.find(noteIDs[i]);
    if (it == pictures.end()) continue;
    // A picture that is missing still takes its column.
    for (size_t j = 0; j < it->second.size(); j++)
      if (!it->second[j].file.empty())
        placePicture(sheet, i, int64_t(width + j), SheetImage{.Ext = it->second[j].ext, .FilePath = it->second[j].file});
  }
  // Named apart from the type table's own image column, which lists the pictures' files.
  for (size_t k = 0; k < n; k++)
    sheet.Header.push_back(k == 0 ? Localize("export_note_picture") : Localize("export_note_images") + " " + std::to_string(k + 1));
}

std::map<int64_t, SheetImage> photoThumbnailBytes(const fs::path& unbackPath, const std::vector<PhotoAsset>& photos) {
  namespace names = readers::photos;
  std::map<int64_t, SheetImage> out;
  fs::path media = readers::photos::mediaFolder(unbackPath);
  for (const auto& p : photos) {
    if (p.Directory.empty() || p.Filename.empty()) continue;
    std::string rel = p.Directory + "/" + p.Filename;
    // Both the photo and its thumbnail folder must stay inside the media folder before anything
    // named by the page is listed or read.
    auto file = db::isPathInsideRoot(media, rel);
    if (!file) continue;
    std::string thumbRel = std::string(names::kThumbnailParts[0]) + "/" + std::string(names::kThumbnailParts[1]) + "/" +
                           std::string(names::kThumbnailVersion) + "/" + rel;
    if (auto folder = db::isPathInsideRoot(media, thumbRel)) {
      if (auto bytes = readers::photos::findPhotoThumbnailFile(unbackPath, *folder); bytes && !bytes->empty()) {
        out[p.ID] = SheetImage{.Ext = "jpg", .Data = std::move(*bytes)};
        continue;
      }
    }
    if (p.Kind != 0) continue;
    // The picture is the tree's own file: a media folder (or a folder above it) linked out of the
    // tree is refused here and again when the workbook is written.
    std::string ext = pictureExt(unbackPath, *file);
    if (ext.empty()) continue;
    if (auto picture = pictureFile(unbackPath, *file, ext)) out[p.ID] = std::move(*picture);
  }
  return out;
}

app::ResultEnvelope exportUnbackExcel(const fs::path& unbackPath, std::string_view dataType, std::string_view items) {
  if (dataType == "sms") {
    auto list = decodeItems<extractors::BackupMessage>(items);
    if (!list) return app::TranslateError(list.error());
    return messagesSheet(unbackPath, dataType, *list);
  }
  if (dataType == "contacts") {
    auto list = decodeItems<readers::BackupContact>(items);
    if (!list) return app::TranslateError(list.error());
    return contactsSheet(unbackPath, dataType, *list);
  }
  if (dataType == "voicememos") {
    auto list = decodeItems<readers::VoiceMemo>(items);
    if (!list) return app::TranslateError(list.error());
    return voiceMemosSheet(unbackPath, dataType, *list);
  }
  if (dataType == "photos") {
    auto list = decodeItems<PhotoAsset>(items);
    if (!list) return app::TranslateError(list.error());
    return photosSheet(unbackPath, dataType, *list);
  }
  return genericSheet(unbackPath, dataType, items);
}

}  // namespace tovrax::dispatch
