#include "extractors/wechat/chat_export.h"

#include "app/catalogue.h"
#include "export/names.h"

namespace tovrax::extractors::wechat {

std::string weChatDirectionLabel(const WeChatMessage& m) {
  return app::Localize(m.isFromMe ? "export_send" : "export_receive");
}

std::string weChatSenderLabel(const WeChatMessage& m, std::string_view fallback) {
  if (m.isFromMe) return app::Localize("export_wechat_me");
  for (std::string_view s : {std::string_view(m.senderName), std::string_view(m.senderUsername), fallback})
    if (!s.empty()) return std::string(s);
  return "";
}

std::string chatMediaColumn(exporter::ExportMediaFolder* folder, const std::filesystem::path& mediaRoot,
                            const WeChatMessage& m, const exporter::MediaFileExporter& exportMedia) {
  if (!folder) return "";
  std::vector<std::string> parts;
  parts.push_back(exporter::copyChatMedia(folder, mediaRoot, {m.mediaPath, m.videoPath}));
  if (!m.voicePath.empty()) {
    auto voice = exportMedia ? exportMedia(folder, mediaRoot, m.voicePath) : exporter::copyVoiceFile(folder, mediaRoot, m.voicePath);
    parts.push_back(voice ? *voice : "");
  }
  parts.push_back(exporter::copyChatMedia(folder, mediaRoot, {m.motionPath}));
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "\n";
    out += p;
  }
  return out;
}

ChatSheet buildChatSheetRows(const std::filesystem::path& mediaRoot, std::string_view title,
                             const std::vector<WeChatMessage>& messages, exporter::ExportMediaFolder* folder,
                             const exporter::MediaFileExporter& exportMedia) {
  ChatSheet s;
  s.header = exporter::localizedHeaders(
      {"export_time", "export_direction", "export_type", "export_sender", "export_content", "export_wechat_media"});
  for (const auto& m : messages)
    s.rows.push_back({exporter::formatDateTime(m.createTime), weChatDirectionLabel(m), m.typeLabel,
                      weChatSenderLabel(m, title), m.content, chatMediaColumn(folder, mediaRoot, m, exportMedia)});
  return s;
}

exporter::ChatExportDocument buildWeChatChatExport(std::string_view account, std::string_view chatId,
                                                   std::string_view title, const std::vector<WeChatMessage>& messages) {
  std::vector<exporter::ChatExportMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    exporter::ChatExportMessage x;
    x.id = m.id;
    x.time = exporter::formatTimestamp(m.createTime);
    x.timestamp = m.createTime;
    x.fromMe = m.isFromMe;
    x.direction = weChatDirectionLabel(m);
    x.type = m.typeLabel;
    x.sender = weChatSenderLabel(m, title);
    x.senderId = m.senderUsername;
    x.content = m.content;
    x.mediaPath = m.mediaPath.empty() ? m.voicePath : m.mediaPath;
    x.videoPath = m.videoPath;
    x.motionPath = m.motionPath;
    x.voiceSource = m.voicePath;
    out.push_back(std::move(x));
  }
  return exporter::newChatExportDocument(exporter::kWeChatAppKey, account, chatId, title, std::move(out));
}

}  // namespace tovrax::extractors::wechat
