// The device's messages database in an extracted tree: every message with its attachments and
// link preview, one attachment for display, and the attachment-file helpers the exports share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/envelope.h"
#include "base/bytes.h"
#include "base/record.h"
#include "db/sqlite.h"
#include "extractors/link_preview.h"

namespace tovrax::extractors {

struct MessageAttachment {
  int64_t id = 0;
  std::string filename;
  std::string mimeType;
  int64_t size = 0;
  bool isImage = false;
  std::string kind;  // "image", "video", "audio", "sticker", "other"
  bool cardAsset = false;
  std::string sourceApp;
  std::string dataURL;

  static constexpr auto fields() {
    return std::tuple{
        rec::field("ID", &MessageAttachment::id),
        rec::field("Filename", &MessageAttachment::filename),
        rec::field("MimeType", &MessageAttachment::mimeType),
        rec::field("Size", &MessageAttachment::size),
        rec::field("IsImage", &MessageAttachment::isImage),
        rec::field("Kind", &MessageAttachment::kind),
        rec::field("CardAsset", &MessageAttachment::cardAsset),
        rec::field("SourceApp", &MessageAttachment::sourceApp),
        rec::field("DataURL", &MessageAttachment::dataURL, {.omitEmpty = true}),
    };
  }
};

struct BackupMessage {
  int64_t id = 0;
  std::string text;
  std::string peer;
  std::string sender;
  std::string receiver;
  bool isFromMe = false;
  std::string service;
  int64_t date = 0;
  std::vector<MessageAttachment> attachments;
  std::string pluginApp;
  std::string richTitle;
  std::optional<LinkPreview> richLink;

  static constexpr auto fields() {
    return std::tuple{
        rec::field("ID", &BackupMessage::id),
        rec::field("Text", &BackupMessage::text),
        rec::field("Peer", &BackupMessage::peer),
        rec::field("Sender", &BackupMessage::sender),
        rec::field("Receiver", &BackupMessage::receiver),
        rec::field("IsFromMe", &BackupMessage::isFromMe),
        rec::field("Service", &BackupMessage::service),
        rec::field("Date", &BackupMessage::date),
        rec::field("Attachments", &BackupMessage::attachments, {.omitEmpty = true}),
        rec::field("PluginApp", &BackupMessage::pluginApp),
        rec::field("RichTitle", &BackupMessage::richTitle),
        rec::field("RichLink", &BackupMessage::richLink, {.omitEmpty = true}),
    };
  }
};

// Bound under the backup service.
class MessagesReader {
 public:
  app::ResultEnvelope ReadUnbackSMS(std::string unbackPath);
  app::ResultEnvelope ReadUnbackSMSAttachment(std::string unbackPath, int64_t id);
  app::ResultEnvelope ExportUnbackSMSHtml(std::string unbackPath, std::string items);
};

// The whole read: [] when the tree has no messages database.
Result<std::vector<BackupMessage>> readMessages(const std::filesystem::path& root);

// ---- pieces of the read ----
// Unix seconds of a stored message date: nanoseconds since 2001, or, in older databases, seconds.
int64_t messageDateToUnix(int64_t stored);
// The text of an attributed body (the archived string after its class name), "" when none.
std::string attributedBodyText(ByteView blob);
// Without U+FFFC and U+FFFD, trimmed.
std::string stripObjectChars(std::string_view s);
// Whether an own account text is a phone number or e-mail address (not an account id).
bool looksLikeAddress(std::string_view s);
// The translated label of a message-app plug-in identifier; unknown ones as they are.
std::string pluginAppLabel(std::string_view id);
// The app name of an attachment's attribution property list, "" when none.
std::string attachmentSourceApp(ByteView blob);
bool tableHasColumn(db::Database& d, std::string_view table, std::string_view column);
std::map<int64_t, std::string> queryHandles(db::Database& d, const std::vector<int64_t>& ids);
std::map<int64_t, std::vector<MessageAttachment>> queryMessages(db::Database& d, const std::filesystem::path& root,
                                                                const std::vector<int64_t>& ids);
// Points the preview's icon at its attachment and marks the card pictures.
void fixLinkPreview(BackupMessage& m);

// The messages database of a tree, and one attachment's stored device path and type in it.
std::filesystem::path messagesDatabasePath(const std::filesystem::path& root);
struct StoredAttachment {
  std::string devicePath;
  std::string type;
};
std::optional<StoredAttachment> storedAttachment(db::Database& d, int64_t id);
// Lower-case ASCII.
std::string lowerASCII(std::string_view s);

// ---- attachment files ----
// The functions that read an attachment open it as a file of the tree at root (base/files.h).
// The path inside the tree of a path stored on the device, "" when it would leave the home folder.
std::string backupPathForDevicePath(const std::filesystem::path& root, std::string_view devicePath);
std::string attachmentMimeType(const std::filesystem::path& root, const std::string& path, std::string_view storedType);
std::string attachmentAudioMimeType(const std::filesystem::path& root, const std::string& path, std::string_view storedType);
std::string attachmentMediaKind(const std::filesystem::path& root, const std::string& path, std::string_view storedType);
// The kind from the stored type and the path's extension alone, no file opened.
std::string attachmentKindByName(std::string_view devicePath, std::string_view storedType);
bool isRiffWave(const std::filesystem::path& root, const std::string& path);
bool isHeicImage(const std::filesystem::path& root, const std::string& path);
Bytes heicToPNG(const std::filesystem::path& root, const std::string& path);
// "jpg", "png" or "gif" for those media types; "" for any other.
std::string imageExtFromMagic(std::string_view mediaType);
std::string attachmentDataURL(const std::filesystem::path& root, const std::string& path, std::string_view storedType);
// Spreadsheet pictures of attachments: id -> (bytes, extension); HEIC and WebP are left out.
std::map<int64_t, std::pair<Bytes, std::string>> readMessageAttachmentFile(const std::filesystem::path& root,
                                                                           const std::vector<int64_t>& ids);

inline constexpr size_t kAttachmentFileLimit = 5 * 1024 * 1024;

}  // namespace tovrax::extractors
