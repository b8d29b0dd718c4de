#include "dispatch/chat_exports.h"

#include "dispatch/dispatch.h"
#include "export/media_folder.h"
#include "export/names.h"
#include "extractors/chat_export/wechat_export.h"
#include "extractors/chat_export/whatsapp_export.h"
#include "readers/frame.h"

namespace tovrax::dispatch {

namespace {

template <class F>
app::ResultEnvelope finished(F&& run) {
  exporter::MediaWriteScope media;
  app::ResultEnvelope e = run();
  bool wrote = e.status == 0 && e.data.is_string() && media.wrote(exporter::exportSiblingDir(e.data.get<std::string>()));
  return finishExport(std::move(e), wrote);
}

}  // namespace

app::ResultEnvelope ChatExportService::ExportUnbackWhatsAppMessages(std::string unbackPath, std::string chatJID,
                                                                    std::string format) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return finished([&] { return extractors::chatexport::exportUnbackWhatsAppMessages(unbackPath, chatJID, format); });
}

app::ResultEnvelope ChatExportService::ExportUnbackWeChatMessages(std::string unbackPath, std::string accountId,
                                                                  std::string chatUser, std::string format) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return finished(
      [&] { return extractors::chatexport::exportUnbackWeChatMessages(unbackPath, accountId, chatUser, format); });
}

app::ResultEnvelope ChatExportService::ExportUnbackWeChatContacts(std::string unbackPath, std::string accountId,
                                                                  std::string format, std::vector<std::string> usernames) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return finished(
      [&] { return extractors::chatexport::exportUnbackWeChatContacts(unbackPath, accountId, format, usernames); });
}

}  // namespace tovrax::dispatch
