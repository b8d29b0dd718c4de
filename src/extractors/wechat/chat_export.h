// A WeChat conversation for export: the rows of its CSV and TXT tables and its JSON and SQL
// document, with the messages' media copied into the export's media folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "export/chat_export.h"
#include "extractors/voice/voice.h"
#include "extractors/wechat/wechat.h"

namespace tovrax::extractors::wechat {

// The translated "Sent" or "Received".
std::string weChatDirectionLabel(const WeChatMessage& m);
// The translated "Me" for own messages, else the first non-empty of the sender's name, user name
// and the fallback (the chat title).
std::string weChatSenderLabel(const WeChatMessage& m, std::string_view fallback);

// One relative path per copied file: media and video, the voice file (SILK converted to WAV), the
// live clip. Without a folder the cell is empty.
std::string chatMediaColumn(exporter::ExportMediaFolder* folder, const std::filesystem::path& mediaRoot,
                            const WeChatMessage& m, const exporter::MediaFileExporter& exportMedia = voice::exportMediaFile);

struct ChatSheet {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
// Six translated labels (time, direction, type, sender, content, media) and one row per message.
ChatSheet buildChatSheetRows(const std::filesystem::path& mediaRoot, std::string_view title,
                             const std::vector<WeChatMessage>& messages, exporter::ExportMediaFolder* folder,
                             const exporter::MediaFileExporter& exportMedia = voice::exportMediaFile);

// The document of app "wechat"; a voice message keeps its voice file as the media to export.
exporter::ChatExportDocument buildWeChatChatExport(std::string_view account, std::string_view chatId,
                                                   std::string_view title, const std::vector<WeChatMessage>& messages);

}  // namespace tovrax::extractors::wechat
