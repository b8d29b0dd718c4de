#include "export/chat_export.h"

#include <ctime>
#include <optional>

#include "app/catalogue.h"
#include "base/files.h"
#include "base/json.h"
#include "export/dialogs.h"
#include "export/names.h"
#include "export/rows.h"

namespace tovrax::exporter {

namespace fs = std::filesystem;

namespace {

// The file of a path relative to the media root, none when it would leave the root.
std::optional<fs::path> mediaSource(const fs::path& mediaRoot, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  auto p = containedPath(mediaRoot, relative, DotDot::resolveInside);
  if (!p || *p == mediaRoot) return std::nullopt;
  return *p;
}

// The script's column list, in the tuple's order.
constexpr std::string_view kChatColumns =
    "app, account, chat_id, title, message_id, sent_at, from_me, direction, message_type, sender, sender_id, content, "
    "media_path, video_path, motion_path";
constexpr std::string_view kChatTableColumns =
    "  app TEXT NOT NULL,\n  account TEXT NOT NULL,\n  chat_id TEXT,\n  title TEXT,\n  message_id BIGINT,\n"
    "  sent_at TIMESTAMP,\n  from_me BOOLEAN,\n  direction TEXT,\n  message_type TEXT,\n  sender TEXT,\n"
    "  sender_id TEXT,\n  content TEXT,\n  media_path TEXT,\n  video_path TEXT,\n  motion_path TEXT\n";

}  // namespace

ChatExportDocument newChatExportDocument(std::string_view app, std::string_view account, std::string_view chatId,
                                         std::string_view title, std::vector<ChatExportMessage> messages) {
  ChatExportDocument d;
  d.app = std::string(app);
  d.account = std::string(account);
  d.chatId = std::string(chatId);
  d.title = std::string(title);
  d.exportedAt = formatDateTime(int64_t(std::time(nullptr)));
  d.messageCount = int64_t(messages.size());
  d.messages = std::move(messages);
  return d;
}

Result<std::string> copyVoiceFile(ExportMediaFolder* folder, const fs::path& mediaRoot, std::string_view source) {
  if (!folder || source.empty()) return std::string();
  auto src = mediaSource(mediaRoot, source);
  if (!src) return std::string();
  return folder->Copy("media", src->filename().string(), mediaRoot, src->string());
}

std::string copyChatMedia(ExportMediaFolder* folder, const fs::path& mediaRoot, const std::vector<std::string>& paths) {
  if (!folder) return "";
  std::string out;
  for (const auto& p : paths) {
    // A copy that fails only leaves its path out of the cell.
    auto rel = copyVoiceFile(folder, mediaRoot, p);
    if (!rel || rel->empty()) continue;
    if (!out.empty()) out += "\n";
    out += *rel;
  }
  return out;
}

std::string writeChatSQL(const ChatExportDocument& doc) {
  std::string out = "-- tovrax chat export\n";
  out += "-- " + app::Localize("export_sql_chat") + ": " + escapeExportText(doc.app) + " / " + escapeExportText(doc.title) +
         " / " + escapeExportText(doc.chatId) + "\n";
  out += "-- " + app::Localize("export_sql_exported_at") + ": " + escapeExportText(doc.exportedAt) + "\n\n";
  out += "CREATE TABLE IF NOT EXISTS " + std::string(kChatTable) + " (\n" + std::string(kChatTableColumns) + ");\n\n";
  const auto& ms = doc.messages;
  for (size_t start = 0; start < ms.size(); start += kChatInsertBatch) {
    size_t end = std::min(ms.size(), start + kChatInsertBatch);
    out += "INSERT INTO " + std::string(kChatTable) + " (" + std::string(kChatColumns) + ") VALUES\n";
    for (size_t i = start; i < end; i++) {
      const ChatExportMessage& m = ms[i];
      out += "  (" + sqlQuote(doc.app) + ", " + sqlQuoteString(doc.account) + ", " + sqlQuote(doc.chatId) + ", " +
             sqlQuote(doc.title) + ", " + std::to_string(m.id) + ", " + sqlTimeLiteral(m.timestamp) + ", " +
             (m.fromMe ? "true" : "false") + ", " + sqlQuote(m.direction) + ", " + sqlQuote(m.type) + ", " +
             sqlQuote(m.sender) + ", " + sqlQuote(m.senderId) + ", " + sqlQuote(m.content) + ", " +
             sqlQuote(m.mediaPath) + ", " + sqlQuote(m.videoPath) + ", " + sqlQuote(m.motionPath) + ")";
      out += i + 1 < end ? ",\n" : ";\n\n";
    }
  }
  return out;
}

app::ResultEnvelope exportChatFile(std::string_view format, std::string_view stem, const fs::path& mediaRoot,
                                   ChatExportDocument doc, const MediaFileExporter& exportMedia) {
  bool sql = format == "sql";
  std::string ext = sql ? "sql" : "json";
  std::string name = doc.app + "_" + std::string(stem) + "_" + fileStamp() + "." + ext;
  auto path = chooseChatExportPath(name, sql ? "export_sql_title" : "export_json_title",
                                   sql ? "export_sql_filter" : "export_json_filter", ext);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  ExportMediaFolder folder = ExportMediaFolder::besideFile(*path);
  for (auto& m : doc.messages) {
    if (!m.voiceSource.empty()) {
      auto voice = exportMedia ? exportMedia(&folder, mediaRoot, m.voiceSource) : copyVoiceFile(&folder, mediaRoot, m.voiceSource);
      m.mediaPath = voice ? *voice : "";
    } else {
      m.mediaPath = copyChatMedia(&folder, mediaRoot, {m.mediaPath});
    }
    m.videoPath = copyChatMedia(&folder, mediaRoot, {m.videoPath});
    m.motionPath = copyChatMedia(&folder, mediaRoot, {m.motionPath});
  }
  std::string bytes;
  if (sql) {
    bytes = writeChatSQL(doc);
  } else {
    auto value = json::tryEncode(doc);
    if (!value) return app::TranslateError(value.error());
    auto text = encodeJSONNoEscape(*value);
    if (!text) return app::TranslateError(text.error());
    bytes = std::move(*text);
  }
  if (auto st = writeFileAtomic(*path, bytes, 0644); !st) return app::TranslateError(st.error());
  return app::success(*path);
}

}  // namespace tovrax::exporter
