// One conversation of a messaging app as a JSON document or an SQL script, with its media copied
// into the folder beside the file; and the media copy of paths relative to a media root that the
// chat tables share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "base/record.h"
#include "export/media_folder.h"

namespace tovrax::exporter {

struct ChatExportMessage {
  int64_t id = 0;
  std::string time;
  int64_t timestamp = 0;
  bool fromMe = false;
  std::string direction, type, sender, senderId, content, mediaPath, videoPath, motionPath;
  // The source of a voice message: it decides the media copy and is never written out.
  std::string voiceSource;
  static constexpr auto fields() {
    constexpr rec::Opts omit{.omitEmpty = true};
    return std::tuple{rec::field("id", &ChatExportMessage::id),
                      rec::field("time", &ChatExportMessage::time),
                      rec::field("timestamp", &ChatExportMessage::timestamp),
                      rec::field("fromMe", &ChatExportMessage::fromMe),
                      rec::field("direction", &ChatExportMessage::direction),
                      rec::field("type", &ChatExportMessage::type),
                      rec::field("sender", &ChatExportMessage::sender),
                      rec::field("senderId", &ChatExportMessage::senderId, omit),
                      rec::field("content", &ChatExportMessage::content),
                      rec::field("mediaPath", &ChatExportMessage::mediaPath, omit),
                      rec::field("videoPath", &ChatExportMessage::videoPath, omit),
                      rec::field("motionPath", &ChatExportMessage::motionPath, omit),
                      rec::field("voiceSource", &ChatExportMessage::voiceSource, {.json = "-", .plist = "-"})};
  }
};

struct ChatExportDocument {
  std::string app, account, chatId, title, exportedAt;
  int64_t messageCount = 0;
  std::vector<ChatExportMessage> messages;
  static constexpr auto fields() {
    return std::tuple{rec::field("app", &ChatExportDocument::app),
                      rec::field("account", &ChatExportDocument::account, {.omitEmpty = true}),
                      rec::field("chatId", &ChatExportDocument::chatId),
                      rec::field("title", &ChatExportDocument::title),
                      rec::field("exportedAt", &ChatExportDocument::exportedAt),
                      rec::field("messageCount", &ChatExportDocument::messageCount),
                      rec::field("messages", &ChatExportDocument::messages)};
  }
};

// The app keys of the two messaging apps' documents.
inline constexpr std::string_view kWeChatAppKey = "wechat";
inline constexpr std::string_view kWhatsAppAppKey = "whatsapp";

// exportedAt is now in local time, messageCount the number of messages.
ChatExportDocument newChatExportDocument(std::string_view app, std::string_view account, std::string_view chatId,
                                         std::string_view title, std::vector<ChatExportMessage> messages);

// The voice-message copy of the chat exports: (media folder, media root, voice source) -> the
// relative path written into "media", "" when nothing was written. The messaging apps pass their
// converter (voice to WAV); copyVoiceFile is the plain copy they fall back to.
using MediaFileExporter =
    std::function<Result<std::string>(ExportMediaFolder*, const std::filesystem::path&, std::string_view)>;
// Copies the source into "media" when it lies below the media root; "" without folder or source.
Result<std::string> copyVoiceFile(ExportMediaFolder* folder, const std::filesystem::path& mediaRoot,
                                  std::string_view source);

// Copies each path (relative to the media root, kept below it) into "media" under its base name;
// the relative paths of the copies joined with "\n". Without a folder: "". Failures give no line.
std::string copyChatMedia(ExportMediaFolder* folder, const std::filesystem::path& mediaRoot,
                          const std::vector<std::string>& paths);

// "sql" writes the script, any other key the JSON document, through the save dialog; the media
// of the messages go into the folder beside the chosen file. Cancel: the empty success.
app::ResultEnvelope exportChatFile(std::string_view format, std::string_view stem, const std::filesystem::path& mediaRoot,
                                   ChatExportDocument doc, const MediaFileExporter& exportMedia = copyVoiceFile);

// The chat script: comments, the table, then inserts of at most 200 messages.
std::string writeChatSQL(const ChatExportDocument& doc);
inline constexpr std::string_view kChatTable = "tovrax_chat_messages";
inline constexpr size_t kChatInsertBatch = 200;

}  // namespace tovrax::exporter
