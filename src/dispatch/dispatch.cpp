#include "dispatch/dispatch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/catalogue.h"
#include "backup/service.h"
#include "dispatch/health_daily.h"
#include "dispatch/media_collect.h"
#include "dispatch/sheets.h"
#include "dispatch/type_sheets.h"
#include "export/dialogs.h"
#include "export/media_folder.h"
#include "export/names.h"
#include "export/rows.h"
#include "export/table_file.h"
#include "extractors/chat_export/wechat_export.h"
#include "extractors/chat_export/whatsapp_export.h"
#include "extractors/messages.h"
#include "extractors/notes.h"
#include "readers/apps/homescreen.h"
#include "readers/calendar.h"
#include "readers/contacts.h"
#include "readers/health/health.h"
#include "readers/photos/photos.h"
#include "readers/service.h"
#include "readers/voicememos.h"
#include "readers/frame.h"

namespace tovrax::dispatch {

namespace fs = std::filesystem;

namespace {

struct WeChatChatPayload {
  std::string account, chatUser;
  static constexpr auto fields() {
    return std::tuple{rec::field(kWeChatAccountMember, &WeChatChatPayload::account),
                      rec::field(kWeChatChatMember, &WeChatChatPayload::chatUser)};
  }
};

struct WeChatContactsPayload {
  std::string account;
  std::vector<std::string> usernames;
  static constexpr auto fields() {
    return std::tuple{rec::field(kWeChatAccountMember, &WeChatContactsPayload::account),
                      rec::field(kWeChatUsersMember, &WeChatContactsPayload::usernames)};
  }
};

struct WhatsAppChatPayload {
  std::string chatJID;
  static constexpr auto fields() { return std::tuple{rec::field(kWhatsAppChatMember, &WhatsAppChatPayload::chatJID)}; }
};

// The methods of the messaging apps' exports live with those apps; until they are built a route to
// them answers what the bound method itself answers.
app::ResultEnvelope pending(std::string_view method) { return app::pendingFailure("BackupService." + std::string(method)); }

app::ResultEnvelope builtHere(std::string_view id) {
  app::ResultEnvelope e;
  e.status = 1;
  e.data = app::Localize(id);
  e.error = app::Localize(id);
  return e;
}

bool isTableFormat(std::string_view f) { return f == "csv" || f == "txt" || f == "json" || f == "sql"; }

app::ResultEnvelope tablePipeline(const std::string& unbackPath, std::string_view dataType, std::string_view format,
                                  std::string_view items) {
  std::string name = std::string(dataType) + "_" + exporter::fileStamp() + "." + std::string(format);
  auto path = exporter::chooseExportPath(name, format);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  auto media = collectExportMedia(unbackPath, dataType, *path, items);
  if (!media) return app::TranslateError(media.error());
  auto sheet = buildTypeSheets(dataType, items, *media);
  if (!sheet) return app::TranslateError(sheet.error());
  if (format == "json" || format == "sql")
    return exporter::exportRows(*path, format, dataType, sheet->ids, sheet->labels, sheet->rows, exportFileMode(dataType));
  return exporter::writeTableFile(*path, format, sheet->labels, sheet->rows, exportFileMode(dataType));
}

template <class T>
Result<T> decodePayload(std::string_view items) {
  return json::decodeText<T>(items);
}

}  // namespace

app::ResultEnvelope unsupportedRead() { return builtHere("read_type_unsupported"); }
app::ResultEnvelope unsupportedExport() { return builtHere("export_type_unsupported"); }

ExportRoute exportRouteOf(std::string_view key, std::string_view format) {
  using R = ExportRoute;
  if (key == kWeChatChatExportKey) return R::weChatMessages;
  if (key == kWeChatContactsExportKey) return R::weChatContacts;
  if (key == "whatsapp-messages") return R::whatsAppMessages;
  if (isTableFormat(format)) return key == "health" ? R::healthTable : R::table;
  if (format == "ics") return key == "calendar" ? R::calendarICS : key == "reminders" ? R::remindersICS : R::unsupported;
  if (format == "vcf") return key == "contacts" ? R::contactsVCard : R::unsupported;
  if (format == "html") return key == "sms" ? R::smsHTML : key == "notes" ? R::notesHTML : R::unsupported;
  if (format == "excel") return key == "health" ? R::healthExcel : R::excel;
  if (format == "files") return key == "photos" ? R::photosFolder : key == "voicememos" ? R::voiceMemosFolder : R::unsupported;
  return R::unsupported;
}

std::pair<std::string, Status> moveExportIntoMediaFolder(const std::string& path) {
  if (exporter::trimSpace(path).empty()) return {path, ok()};
  fs::path dir = exporter::exportSiblingDir(path);
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || ec) return {path, ok()};
  fs::directory_iterator it(dir, ec);
  if (ec || it == fs::directory_iterator()) return {path, ok()};
  exporter::TakenNames taken;
  std::string name = exporter::uniqueFileName(dir, fs::path(path).filename().string(), taken);
  fs::path target = dir / name;
  fs::rename(path, target, ec);
  if (ec) return {path, fail(Error("move export into " + dir.string() + ": " + ec.message()))};
  return {target.string(), ok()};
}

app::ResultEnvelope finishExport(app::ResultEnvelope e, bool wroteMedia) {
  if (e.status != 0 || !e.data.is_string()) return e;
  std::string path = e.data.get<std::string>();
  if (path.empty()) return e;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return e;
  // A folder of the file's name that this export did not fill is the user's own: the file stays.
  if (!wroteMedia) return e;
  auto [moved, status] = moveExportIntoMediaFolder(path);
  if (status) e.data = moved;
  return e;
}

app::ResultEnvelope BackupDataDispatch::ReadUnbackData(std::string unbackPath, std::string dataType) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  static readers::SystemDataReaders sys;
  static extractors::MessagesReader messages;
  static extractors::NotesReader notes;
  static readers::photos::PhotoReader photos;
  static readers::health::HealthReader health;
  readers::apps::HomeScreenReader plain;
  readers::apps::HomeScreenReader& home = homeScreen_ ? *homeScreen_ : plain;
  const std::string& p = unbackPath;
  const std::string_view k = dataType;
  if (k == "sms") return messages.ReadUnbackSMS(p);
  if (k == "contacts") return sys.ReadUnbackContacts(p);
  if (k == "photos") return photos.ReadUnbackPhotos(p);
  if (k == "safari") return sys.ReadUnbackSafari(p);
  if (k == "safari-history") return sys.ReadUnbackSafariHistory(p);
  if (k == "safari-tabs") return sys.ReadUnbackSafariTabs(p);
  if (k == "calendar") return sys.ReadUnbackCalendar(p);
  if (k == "callhistory") return sys.ReadUnbackCallHistory(p);
  if (k == "tcc") return sys.ReadUnbackTCC(p);
  if (k == "notes") return notes.ReadUnbackNotes(p);
  if (k == "installed-apps") return home.ReadUnbackInstalledApps(p);
  if (k == "health") return health.ReadUnbackHealth(p);
  if (k == "accounts") return backup_ ? backup_->ReadUnbackAccounts(p) : pending("ReadUnbackAccounts");
  if (k == "homescreen") return home.ReadUnbackHomeScreen(p);
  if (k == "voicememos") return sys.ReadUnbackVoiceMemos(p);
  if (k == "reminders") return sys.ReadUnbackReminders(p);
  return unsupportedRead();
}

app::ResultEnvelope BackupDataDispatch::exportUnbackByType(const std::string& unbackPath, std::string_view key,
                                                           std::string_view format, std::string_view items) {
  static readers::SystemDataReaders sys;
  static extractors::MessagesReader messages;
  static extractors::NotesReader notes;
  static readers::photos::PhotoReader photos;
  static HealthExport health;
  std::string itemsText(items);
  switch (exportRouteOf(key, format)) {
    case ExportRoute::weChatMessages: {
      auto payload = decodePayload<WeChatChatPayload>(items);
      if (!payload) return app::TranslateError(payload.error());
      return extractors::chatexport::exportUnbackWeChatMessages(unbackPath, payload->account, payload->chatUser, format);
    }
    case ExportRoute::weChatContacts: {
      auto payload = decodePayload<WeChatContactsPayload>(items);
      if (!payload) return app::TranslateError(payload.error());
      return extractors::chatexport::exportUnbackWeChatContacts(unbackPath, payload->account, format,
                                                                payload->usernames);
    }
    case ExportRoute::whatsAppMessages: {
      auto payload = decodePayload<WhatsAppChatPayload>(items);
      if (!payload) return app::TranslateError(payload.error());
      return extractors::chatexport::exportUnbackWhatsAppMessages(unbackPath, payload->chatJID, format);
    }
    case ExportRoute::healthTable: return exportHealthDailyTable(unbackPath, items, format);
    case ExportRoute::table: return tablePipeline(unbackPath, key, format, items);
    case ExportRoute::calendarICS: return sys.ExportUnbackCalendarICS(unbackPath, itemsText);
    case ExportRoute::remindersICS: return sys.ExportUnbackRemindersICS(unbackPath, itemsText);
    case ExportRoute::contactsVCard: return sys.ExportUnbackContactsVCard(unbackPath, itemsText);
    case ExportRoute::smsHTML: return messages.ExportUnbackSMSHtml(unbackPath, itemsText);
    case ExportRoute::notesHTML: return notes.ExportUnbackNotes(unbackPath, itemsText);
    case ExportRoute::healthExcel: return health.ExportUnbackHealthDailyExcel(unbackPath, itemsText);
    case ExportRoute::excel: return exportUnbackExcel(unbackPath, key, items);
    case ExportRoute::photosFolder: {
      auto list = decodeItems<readers::photos::PhotoAsset>(items);
      if (!list) return app::TranslateError(list.error());
      return photos.ExportUnbackPhotos(unbackPath, json::encode(*list));
    }
    case ExportRoute::voiceMemosFolder: {
      auto list = decodeItems<readers::VoiceMemo>(items);
      if (!list) return app::TranslateError(list.error());
      return sys.ExportUnbackVoiceMemos(unbackPath, json::encode(*list));
    }
    case ExportRoute::unsupported: break;
  }
  return unsupportedExport();
}

app::ResultEnvelope BackupDataDispatch::ExportUnbackData(std::string unbackPath, std::string dataType, std::string format,
                                                         std::string items) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  exporter::MediaWriteScope media;
  app::ResultEnvelope e = exportUnbackByType(unbackPath, dataType, format, items);
  bool wrote = e.status == 0 && e.data.is_string() && media.wrote(exporter::exportSiblingDir(e.data.get<std::string>()));
  return finishExport(std::move(e), wrote);
}

app::ResultEnvelope BackupDataDispatch::ExportUnbackExcel(std::string unbackPath, std::string dataType, std::string items) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return exportUnbackExcel(unbackPath, dataType, items);
}

app::ResultEnvelope BackupDataDispatch::MigrateExportUnback(std::string unbackPath, std::string dataType) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  const fs::path root = unbackPath;
  if (dataType == "contacts") return readers::exportContactsVCard(root, "");
  if (dataType == "calendar") return readers::exportCalendarICS(root, "");
  if (dataType == "reminders") return readers::exportRemindersICS(root, "");
  if (dataType == "photos") {
    auto assets = readers::photos::queryPhotoAssets(root);
    if (!assets) return app::TranslateError(assets.error());
    return readers::photos::exportPhotosToFolder(root, *assets);
  }
  if (dataType == "voicememos") {
    auto memos = readers::queryVoiceMemos(root);
    if (!memos) return app::TranslateError(memos.error());
    return readers::exportVoiceMemosToFolder(root, *memos);
  }
  return unsupportedExport();
}

}  // namespace tovrax::dispatch
