// A WhatsApp conversation as the JSON and SQL chat document.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "export/chat_export.h"
#include "extractors/whatsapp/whatsapp.h"

namespace tovrax::extractors::whatsapp {

// The texts a message stands for in every export: direction, kind, sender and the line itself.
// The chat exports pass the app's own label helpers.
struct WhatsAppExportLabels {
  std::function<std::string(bool fromMe)> direction;
  std::function<std::string(std::string_view kind)> kind;
  std::function<std::string(const WhatsAppMessage&, std::string_view fallback)> sender;
  std::function<std::string(const WhatsAppMessage&)> line;
};

// The document of the WhatsApp app key; media paths are relative to the container's message folder.
exporter::ChatExportDocument buildWhatsAppChatExport(std::string_view account, std::string_view chatJID,
                                                     std::string_view title, const std::vector<WhatsAppMessage>& messages,
                                                     const WhatsAppExportLabels& labels);

}  // namespace tovrax::extractors::whatsapp
