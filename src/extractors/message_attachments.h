// Attachments of messages in exports: their files in the tree, the names of their copies, the
// copies themselves and the cell text that lists them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extractors/messages.h"

namespace tovrax::extractors {

struct AttachmentFile {
  std::string path;  // inside the extracted tree
  std::string name;  // the name of the copy
};

// One line per attachment: "Image: media/x.jpg", "Attachment: x.pdf", or the label alone.
std::string joinLabeledLines(const std::vector<MessageAttachment>& attachments,
                             const std::map<int64_t, std::string>& relativePaths);
// The file name of an attachment's copy: the stored name, with an image extension that matches
// the content when the stored one is no picture's; a made-up name when none is stored.
std::string attachmentExportName(const std::filesystem::path& root, int64_t id, std::string_view storedPath,
                                 const std::string& mappedPath, std::string_view storedType);
// The files of the attachments that exist in the tree.
std::map<int64_t, AttachmentFile> messageAttachmentPaths(const std::filesystem::path& root, const std::vector<int64_t>& ids);
// Copies the messages' attachment files into "media" of the folder beside the export file;
// attachment id -> relative path. Nothing is created when no attachment has a file.
Result<std::map<int64_t, std::string>> copyMessageAttachments(const std::filesystem::path& root,
                                                              std::string_view exportPath,
                                                              const std::vector<BackupMessage>& messages);

}  // namespace tovrax::extractors
