// The page's general door into the data of an extracted tree: one data type read by its key, the
// selected records written in one of the type's formats, and the bulk export of one type for
// moving data to another device. Nothing is kept between calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/envelope.h"

namespace tovrax::readers::apps {
class HomeScreenReader;
}
namespace tovrax::backup {
class BackupService;
}

namespace tovrax::dispatch {

// The data-type keys of the first messaging app's exports and their payload members.
inline constexpr std::string_view kWeChatChatExportKey = "wechat-messages";
inline constexpr std::string_view kWeChatContactsExportKey = "wechat-contacts";
inline constexpr std::string_view kWeChatAccountMember = "Account";
inline constexpr std::string_view kWeChatChatMember = "ChatUser";
inline constexpr std::string_view kWeChatUsersMember = "Usernames";
inline constexpr std::string_view kWhatsAppChatMember = "ChatJID";

// The callee a key and format are routed to (for tests and for the routing itself).
enum class ExportRoute {
  unsupported,
  weChatMessages,
  weChatContacts,
  whatsAppMessages,
  healthTable,
  table,
  calendarICS,
  remindersICS,
  contactsVCard,
  smsHTML,
  notesHTML,
  healthExcel,
  excel,
  photosFolder,
  voiceMemosFolder,
};
ExportRoute exportRouteOf(std::string_view dataType, std::string_view format);

// Moves a written export file into the folder named after it when this export wrote media there
// (wroteMedia), and answers the final path; anything else comes back unchanged.
app::ResultEnvelope finishExport(app::ResultEnvelope envelope, bool wroteMedia);
// The file into its sibling folder when that folder holds entries; the final path (unchanged when
// there is nothing to move into, or when the move fails, with the error).
std::pair<std::string, Status> moveExportIntoMediaFolder(const std::string& path);

// The failure of an unknown read key and of an unsupported export combination.
app::ResultEnvelope unsupportedRead();
app::ResultEnvelope unsupportedExport();

class BackupDataDispatch {
 public:
  // The home-screen reader with the backup service's app names (none reads without names), and the
  // backup service that reads a tree's accounts (none: that read answers the method's absence).
  explicit BackupDataDispatch(readers::apps::HomeScreenReader* homeScreen = nullptr, backup::BackupService* backup = nullptr)
      : homeScreen_(homeScreen), backup_(backup) {}

  app::ResultEnvelope ReadUnbackData(std::string unbackPath, std::string dataType);
  app::ResultEnvelope ExportUnbackData(std::string unbackPath, std::string dataType, std::string format, std::string items);
  app::ResultEnvelope MigrateExportUnback(std::string unbackPath, std::string dataType);
  app::ResultEnvelope ExportUnbackExcel(std::string unbackPath, std::string dataType, std::string items);

  // The routing alone, without the finishing step.
  app::ResultEnvelope exportUnbackByType(const std::string& unbackPath, std::string_view dataType, std::string_view format,
                                         std::string_view items);

 private:
  readers::apps::HomeScreenReader* homeScreen_;
  backup::BackupService* backup_;
};

}  // namespace tovrax::dispatch
