#include "dispatch/media_collect.h"

#include <set>

#include "app/catalogue.h"
#include "db/paths.h"
#include "export/dataurl.h"
#include "export/media_folder.h"
#include "export/names.h"
#include "extractors/message_attachments.h"
#include "extractors/notes.h"
#include "readers/contacts.h"

namespace tovrax::dispatch {

namespace fs = std::filesystem;
using exporter::ExportMediaFolder;
using readers::photos::PhotoAsset;

namespace {

// Segment types without a file of their own, besides those without an attachment.
constexpr std::string_view kSkippedSegments[] = {"table", "text"};

std::string stemOf(std::string_view name) {
  std::string_view ext = exporter::fileExtension(name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

}  // namespace

Result<PhotoCopies> copyPhotoMedia(const fs::path& unbackPath, std::string_view exportPath,
                                   const std::vector<PhotoAsset>& assets) {
  PhotoCopies out;
  if (assets.empty()) return out;
  fs::path media = readers::photos::mediaFolder(unbackPath);
  ExportMediaFolder folder = ExportMediaFolder::besideFile(exportPath);
  for (const auto& a : assets) {
    auto src = db::isPathInsideRoot(media, a.Directory + "/" + a.Filename);
    if (!src) continue;
    std::string trimmed(exporter::trimSpace(a.OriginalName));
    std::string wanted = trimmed.empty() ? a.Filename : trimmed;
    std::string rel = TRY(folder.Copy("media", wanted, unbackPath, src->string()));
    if (!rel.empty()) out.files[a.ID] = rel;
    if (!a.IsLive) continue;
    std::string clip = readers::photos::photoFilePath(media, a.Directory, a.Filename);
    if (clip.empty()) continue;
    auto clipSrc = db::isPathInsideRoot(media, a.Directory + "/" + clip);
    if (!clipSrc) continue;
    // The clip takes the name the picture was given, which may carry a suffix against a clash.
    std::string given = rel.empty() ? wanted : fs::path(rel).filename().string();
    std::string motion =
        TRY(folder.Copy("media", stemOf(given) + std::string(exporter::fileExtension(clip)), unbackPath, clipSrc->string()));
    if (!motion.empty()) out.motions[a.ID] = motion;
  }
  return out;
}

Result<std::vector<std::string>> copyVoiceMemoFiles(const fs::path& unbackPath, std::string_view exportPath,
                                                    const std::vector<readers::VoiceMemo>& memos) {
  std::vector<std::string> out(memos.size());
  ExportMediaFolder folder = ExportMediaFolder::besideFile(exportPath);
  for (size_t i = 0; i < memos.size(); i++) {
    const auto& m = memos[i];
    std::string_view path = exporter::trimSpace(m.path);
    if (path.empty()) continue;
    std::string_view ext = exporter::fileExtension(path);
    std::string extension = ext.empty() ? ".m4a" : std::string(ext);
    // A blank title would leave the extension alone as the name ("m4a" once cleaned).
    std::string fallback = app::Localize("export_voicememo_default_name") + extension;
    std::string name = exporter::trimSpace(m.title).empty() ? fallback
                                                            : exporter::cleanExportFileName(m.title + extension, fallback);
    auto src = readers::voiceMemoFile(unbackPath, path);
    if (!src) continue;
    out[i] = TRY(folder.Copy("media", name, unbackPath, src->string()));
  }
  return out;
}

Status copyNoteMedia(const fs::path& unbackPath, std::string_view exportPath, std::string_view items,
                     ExportMediaRecord& out) {
  auto chosen = TRY(decodeItems<extractors::BackupNote>(items));
  if (chosen.empty()) return ok();
  std::set<int64_t> ids;
  for (const auto& n : chosen) ids.insert(n.id);
  auto notes = TRY(extractors::loadBackupNotes(unbackPath, true, 0));
  auto attachments = extractors::loadNoteAttachments(unbackPath);
  const extractors::NoteAttachments* rows = attachments ? &*attachments : nullptr;
  ExportMediaFolder folder = ExportMediaFolder::besideFile(exportPath);
  int count = 0;
  for (const auto& note : notes) {
    if (!ids.count(note.id)) continue;
    if (!note.body.empty()) out.noteBodies[note.id] = note.body;
    if (!note.segments) continue;
    for (const auto& seg : *note.segments) {
      if (seg.attachmentID.empty()) continue;
      if (seg.type == "image") {
        auto [bytes, ext] = exporter::decodeDataURL(extractors::noteMediaDataURL(unbackPath, seg.attachmentID, rows));
        if (bytes.empty()) continue;
        ++count;
        std::string wanted = seg.filename.empty() ? "note_image_" + std::to_string(count) + ext : seg.filename;
        std::string rel = TRY(folder.Save("media", wanted, bytes));
        if (rel.empty()) continue;
        out.noteImagePaths[note.id].push_back(rel);
        std::string bare = ext.size() > 1 ? ext.substr(1) : ext;
        out.noteImages[note.id].push_back({(folder.root() / rel).string(), bare});
        continue;
      }
      bool skipped = false;
      for (auto t : kSkippedSegments) skipped = skipped || seg.type == t;
      if (skipped) continue;
      std::string file = extractors::findNoteMediaFile(unbackPath, rows, seg.attachmentID);
      if (file.empty()) continue;
      std::string wanted = seg.filename.empty() ? fs::path(file).filename().string() : seg.filename;
      std::string rel = TRY(folder.Copy("media", wanted, unbackPath, file));
      if (!rel.empty()) out.noteAttachmentPaths[note.id].push_back(rel);
    }
  }
  return ok();
}

Result<ExportMediaRecord> collectExportMedia(const fs::path& unbackPath, std::string_view dataType,
                                             std::string_view exportPath, std::string_view items) {
  ExportMediaRecord rec;
  if (dataType == "sms") {
    auto messages = TRY(decodeItems<extractors::BackupMessage>(items));
    rec.messageAttachments = TRY(extractors::copyMessageAttachments(unbackPath, exportPath, messages));
  } else if (dataType == "notes") {
    TRY(copyNoteMedia(unbackPath, exportPath, items, rec));
  } else if (dataType == "contacts") {
    auto contacts = TRY(decodeItems<readers::BackupContact>(items));
    std::vector<int64_t> keys;
    for (const auto& c : contacts)
      if (c.hasAvatar) keys.push_back(readers::contactAvatarKey(c));
    auto images = keys.empty() ? std::map<int64_t, Bytes>{} : readers::readContactImage(unbackPath, keys);
    rec.contactImages = TRY(readers::saveContactImages(exportPath, contacts, images));
  } else if (dataType == "voicememos") {
    auto memos = TRY(decodeItems<readers::VoiceMemo>(items));
    rec.voiceMemoPaths = TRY(copyVoiceMemoFiles(unbackPath, exportPath, memos));
  } else if (dataType == "photos") {
    auto assets = TRY(decodeItems<PhotoAsset>(items));
    auto copies = TRY(copyPhotoMedia(unbackPath, exportPath, assets));
    rec.photoPaths = std::move(copies.files);
    rec.motionPaths = std::move(copies.motions);
  }
  return rec;
}

}  // namespace tovrax::dispatch
