// The system-data readers bound under the backup service: permissions, calls, browser data,
// contacts, calendars, reminders and voice memos of an extracted tree.
#pragma once

#include <cstdint>
#include <string>

#include "app/envelope.h"
#include "base/json.h"

namespace tovrax::readers {

class SystemDataReaders {
 public:
  app::ResultEnvelope ReadUnbackTCC(std::string unbackPath);
  app::ResultEnvelope ReadUnbackCallHistory(std::string unbackPath);
  app::ResultEnvelope ReadUnbackSafari(std::string unbackPath);
  app::ResultEnvelope ReadUnbackSafariHistory(std::string unbackPath);
  app::ResultEnvelope ReadUnbackSafariTabs(std::string unbackPath);

  app::ResultEnvelope ReadUnbackContacts(std::string unbackPath);
  app::ResultEnvelope ReadUnbackContactAvatar(std::string unbackPath, int64_t personID);
  app::ResultEnvelope ExportUnbackContactsVCard(std::string unbackPath, std::string items);

  app::ResultEnvelope ReadUnbackCalendar(std::string unbackPath);
  app::ResultEnvelope ReadUnbackReminders(std::string unbackPath);
  app::ResultEnvelope ExportUnbackCalendarICS(std::string unbackPath, std::string items);
  app::ResultEnvelope ExportUnbackRemindersICS(std::string unbackPath, std::string items);

  app::ResultEnvelope ReadUnbackVoiceMemos(std::string unbackPath);
  app::ResultEnvelope ReadUnbackVoiceMemoAudio(std::string unbackPath, std::string path);
  // memos: the list of recordings as the reader answered them.
  app::ResultEnvelope ExportUnbackVoiceMemos(std::string unbackPath, Json memos);
};

}  // namespace tovrax::readers
