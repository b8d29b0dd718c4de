/*
 * Puts the system-data queries and exports behind methods that answer result envelopes. Each
 * method first lets refuseTreeRoot reject the given root, and returns that refusal before any
 * reader runs. Queries that give a Result are wrapped by readerEnvelope, while functions that
 * already build an envelope are returned as they are. The class holds no state, so calls do not
 * depend on each other.
 */
#include "readers/service.h"

#include "readers/calendar.h"
#include "readers/contacts.h"
#include "readers/frame.h"
#include "readers/system.h"
#include "readers/voicememos.h"

namespace tovrax::readers {

app::ResultEnvelope SystemDataReaders::ReadUnbackTCC(std::string p) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readerEnvelope(queryPermissions(p));
}
app::ResultEnvelope SystemDataReaders::ReadUnbackCallHistory(std::string p) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readerEnvelope(queryCallHistory(p));
}
app::ResultEnvelope SystemDataReaders::ReadUnbackSafari(std::string p) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readerEnvelope(querySafariBookmarks(p));
}
app::ResultEnvelope SystemDataReaders::ReadUnbackSafariHistory(std::string p) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readerEnvelope(querySafariHistory(p));
}
app::ResultEnvelope SystemDataReaders::ReadUnbackSafariTabs(std::string p) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readerEnvelope(querySafariTabs(p));
}

app::ResultEnvelope SystemDataReaders::ReadUnbackContacts(std::string p) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readerEnvelope(queryBackupContacts(p));
}
// The id is passed on unchecked; readContactAvatar builds the whole envelope, including its answer
// for failures.
app::ResultEnvelope SystemDataReaders::ReadUnbackContactAvatar(std::string p, int64_t id) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readContactAvatar(p, id);
}
// The items text is handed over undecoded, unlike the voice memo export, which decodes its list
// here.
app::ResultEnvelope SystemDataReaders::ExportUnbackContactsVCard(std::string p, std::string items) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return exportContactsVCard(p, items);
}

app::ResultEnvelope SystemDataReaders::ReadUnbackCalendar(std::string p) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readerEnvelope(queryCalendarEvents(p));
}
app::ResultEnvelope SystemDataReaders::ReadUnbackReminders(std::string p) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readerEnvelope(findReminderStores(p));
}
app::ResultEnvelope SystemDataReaders::ExportUnbackCalendarICS(std::string p, std::string items) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return exportCalendarICS(p, items);
}
app::ResultEnvelope SystemDataReaders::ExportUnbackRemindersICS(std::string p, std::string items) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return exportRemindersICS(p, items);
}

app::ResultEnvelope SystemDataReaders::ReadUnbackVoiceMemos(std::string p) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  return readerEnvelope(queryVoiceMemos(p));
}
// Takes a second path from the caller, so that argument gets its own refusal test after the root's
// and before any reading. The error is translated here because this result does not go through
// readerEnvelope.
app::ResultEnvelope SystemDataReaders::ReadUnbackVoiceMemoAudio(std::string p, std::string path) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  if (auto refused = readers::refusePathArgument(path)) return *refused;
  auto audio = readVoiceMemoAudio(p, path);
  if (!audio) return app::TranslateError(audio.error());
  return app::success(std::move(*audio));
}
app::ResultEnvelope SystemDataReaders::ExportUnbackVoiceMemos(std::string p, Json memos) {
  if (auto refused = readers::refuseTreeRoot(p)) return *refused;
  std::vector<VoiceMemo> list;
  // A null list is accepted and exported as an empty one. Any other value must decode as a list of
  // recordings, or the call ends with the decode error before the export starts.
  if (!memos.is_null()) {
    auto decoded = json::decode<std::vector<VoiceMemo>>(memos);
    if (!decoded) return app::TranslateError(decoded.error());
    list = std::move(*decoded);
  }
  return exportVoiceMemosToFolder(p, list);
}

}  // namespace tovrax::readers
