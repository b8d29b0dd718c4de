#include "extractors/whatsapp/chat_export.h"

#include "export/names.h"

namespace tovrax::extractors::whatsapp {

exporter::ChatExportDocument buildWhatsAppChatExport(std::string_view account, std::string_view chatJID,
                                                     std::string_view title, const std::vector<WhatsAppMessage>& messages,
                                                     const WhatsAppExportLabels& labels) {
  std::vector<exporter::ChatExportMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    exporter::ChatExportMessage x;
    x.id = m.ID;
    x.time = exporter::formatTimestamp(m.Time);
    x.timestamp = m.Time;
    x.fromMe = m.FromMe;
    if (labels.direction) x.direction = labels.direction(m.FromMe);
    if (labels.kind) x.type = labels.kind(m.Kind);
    if (labels.sender) x.sender = labels.sender(m, title);
    x.senderId = m.SenderJID;
    x.content = labels.line ? labels.line(m) : m.Text;
    x.mediaPath = m.MediaPath;
    x.motionPath = m.MotionPath;
    out.push_back(std::move(x));
  }
  return exporter::newChatExportDocument(exporter::kWhatsAppAppKey, account, chatJID, title, std::move(out));
}

}  // namespace tovrax::extractors::whatsapp
