#include "extractors/message_attachments.h"

#include <sys/stat.h>

#include "app/catalogue.h"
#include "db/sqlite.h"
#include "export/media_folder.h"
#include "export/names.h"
#include "extractors/messages_protocol.h"
#include "readers/frame.h"

namespace tovrax::extractors {
namespace {
namespace fs = std::filesystem;

std::string_view baseName(std::string_view p) {
  auto slash = p.rfind('/');
  std::string_view b = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return b.empty() ? std::string_view(".") : b;
}
}  // namespace

std::string joinLabeledLines(const std::vector<MessageAttachment>& attachments,
                             const std::map<int64_t, std::string>& relativePaths) {
  std::string out;
  for (size_t i = 0; i < attachments.size(); i++) {
    const auto& a = attachments[i];
    std::string label = app::Localize(a.isImage ? "export_image" : "export_attachment");
    std::string value;
    if (auto it = relativePaths.find(a.id); it != relativePaths.end()) value = exporter::trimSpace(it->second);
    if (value.empty()) value = exporter::trimSpace(a.filename);
    if (i) out += "\n";
    out += value.empty() ? label : label + ": " + value;
  }
  return out;
}

std::string attachmentExportName(const fs::path& root, int64_t id, std::string_view storedPath,
                                 const std::string& mappedPath, std::string_view storedType) {
  std::string imageExt = imageExtFromMagic(attachmentMimeType(root, mappedPath, storedType));
  std::string base(baseName(exporter::trimSpace(storedPath)));
  if (base == "." || exporter::trimSpace(base).empty()) {
    std::string ext(exporter::fileExtension(mappedPath));
    if (ext.empty()) ext = imageExt.empty() ? ".bin" : "." + imageExt;
    base = "attachment_" + std::to_string(id) + ext;
  }
  if (imageExt.empty()) return exporter::sanitizeMediaName(base);
  std::string ext = lowerASCII(exporter::fileExtension(base));
  if (ext == ".gif" || ext == ".jpg" || ext == ".jpeg" || ext == ".png") return exporter::sanitizeMediaName(base);
  std::string stem = base.substr(0, base.size() - exporter::fileExtension(base).size());
  if (exporter::trimSpace(stem).empty()) stem = "attachment_" + std::to_string(id);
  return exporter::sanitizeMediaName(stem + "." + imageExt);
}

std::map<int64_t, AttachmentFile> messageAttachmentPaths(const fs::path& root, const std::vector<int64_t>& ids) {
  std::map<int64_t, AttachmentFile> out;
  if (ids.empty()) return out;
  auto d = db::openSQLiteReadOnly(messagesDatabasePath(root), root);
  if (!d) return out;
  for (int64_t id : ids) {
    if (out.contains(id)) continue;
    auto stored = storedAttachment(*d, id);
    if (!stored) continue;
    std::string mapped = backupPathForDevicePath(root, stored->devicePath);
    struct stat sb {};
    if (mapped.empty() || ::stat(mapped.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
    out[id] = {mapped, attachmentExportName(root, id, stored->devicePath, mapped, stored->type)};
  }
  return out;
}

Result<std::map<int64_t, std::string>> copyMessageAttachments(const fs::path& root, std::string_view exportPath,
                                                              const std::vector<BackupMessage>& messages) {
  std::vector<int64_t> ids;
  for (const auto& m : messages)
    for (const auto& a : m.attachments) ids.push_back(a.id);
  auto files = messageAttachmentPaths(root, ids);
  std::map<int64_t, std::string> out;
  if (files.empty()) return out;
  auto folder = exporter::ExportMediaFolder::besideFile(exportPath);
  for (const auto& m : messages) {
    for (const auto& a : m.attachments) {
      if (out.contains(a.id)) continue;
      auto it = files.find(a.id);
      if (it == files.end()) continue;
      std::string rel = TRY(folder.Copy("media", it->second.name, root, it->second.path));
      if (!rel.empty()) out[a.id] = rel;
    }
  }
  return out;
}

}  // namespace tovrax::extractors
