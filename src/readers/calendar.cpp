#include "readers/calendar.h"

#include <algorithm>
#include <ctime>

#include "app/catalogue.h"
#include "base/files.h"
#include "export/dialogs.h"
#include "readers/calendar_db.h"
#include "readers/contacts.h"
#include "readers/frame.h"
#include "readers/reminders_db.h"
#include "readers/system.h"

namespace tovrax::readers {
namespace {

constexpr std::string_view kHeader =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tovrax//Backup data//EN\r\nCALSCALE:GREGORIAN\r\n";
constexpr std::string_view kFooter = "END:VCALENDAR\r\n";

std::optional<CalendarEvent> eventRow(const db::Statement& r) {
  return CalendarEvent{r.int64(0), r.text(1), deviceTimeToUnix(r.real(2)), deviceTimeToUnix(r.real(3)), r.text(4),
                       r.int64(5) == 1};
}

}  // namespace

Result<std::vector<CalendarEvent>> queryCalendarEvents(const std::filesystem::path& root) {
  std::vector<std::string> parts{"var", "mobile", "Library", std::string(calendar::kFolder),
                                 std::string(calendar::kFile)};
  const std::string_view noTable[] = {calendar::kNoTablePhrase};
  auto r = readTree(root, ReaderQuery<CalendarEvent>{parts, std::string(calendar::kQuery), eventRow, {}});
  if (!r && errorHasPhrase(r.error(), std::span<const std::string_view>(&calendar::kOlderSchemaPhrase, 1)))
    r = readTree(root, ReaderQuery<CalendarEvent>{parts, std::string(calendar::kOlderQuery), eventRow, {}});
  if (!r && errorHasPhrase(r.error(), noTable)) return std::vector<CalendarEvent>{};
  return r;
}

std::vector<ReminderItem> queryReminders(const std::filesystem::path& root, const std::filesystem::path& store) {
  auto d = db::openSQLiteReadOnly(store, root);
  if (!d) return {};
  auto st = d->prepare(reminders::kQuery);
  if (!st) return {};
  std::vector<ReminderItem> out;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    out.push_back(ReminderItem{st->int64(0), st->text(1), st->text(2), st->text(3), st->int64(4) != 0,
                               st->int64(5) != 0, st->int64(6), deviceTimeOrZero(st->real(7)),
                               deviceTimeOrZero(st->real(8)), deviceTimeOrZero(st->real(9))});
  }
  return out;
}

Result<std::vector<ReminderItem>> findReminderStores(const std::filesystem::path& root) {
  auto dir = readerPath(root, {"Apps", std::string(reminders::kGroup), std::string(reminders::kContainer),
                               std::string(reminders::kStores)});
  std::vector<std::string> names;
  std::error_code ec;
  // The stores' folder moved out of the tree and linked back is refused as a whole; a store that
  // is not the tree's own (a link, a FIFO) is passed over like one that does not open.
  if (std::filesystem::exists(dir, ec)) TRY(checkTreeFolder(root, dir));
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() > reminders::kStorePrefix.size() + reminders::kStoreSuffix.size() &&
        n.starts_with(reminders::kStorePrefix) && n.ends_with(reminders::kStoreSuffix))
      names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  std::vector<ReminderItem> out;
  for (const auto& n : names) {
    auto items = queryReminders(root, dir / n);
    out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  return out;
}

std::string formatICSTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string buildCalendarICS(const std::vector<CalendarEvent>& events, std::string stamp) {
  if (stamp.empty()) stamp = formatICSTime(std::time(nullptr));
  std::string out(kHeader);
  auto line = [&](std::string_view s) {
    out += s;
    out += "\r\n";
  };
  for (const auto& e : events) {
    line("BEGIN:VEVENT");
    line("UID:event-" + std::to_string(e.id) + "@tovrax");
    line("DTSTAMP:" + stamp);
    if (e.start > 0) line("DTSTART:" + formatICSTime(e.start));
    if (e.end > 0) line("DTEND:" + formatICSTime(e.end));
    line("SUMMARY:" + escapeICSText(e.title));
    if (!e.notes.empty()) line("DESCRIPTION:" + escapeICSText(e.notes));
    line("END:VEVENT");
  }
  out += kFooter;
  return out;
}

std::string buildRemindersICS(const std::vector<ReminderItem>& reminders, std::string stamp) {
  if (stamp.empty()) stamp = formatICSTime(std::time(nullptr));
  std::string out(kHeader);
  auto line = [&](std::string_view s) {
    out += s;
    out += "\r\n";
  };
  for (size_t i = 0; i < reminders.size(); i++) {
    const auto& r = reminders[i];
    line("BEGIN:VTODO");
    // Row ids repeat across stores; the position keeps each identifier unique within the file.
    line("UID:reminder-" + std::to_string(r.id) + "-" + std::to_string(i + 1) + "@tovrax");
    line("DTSTAMP:" + stamp);
    if (r.created > 0) line("CREATED:" + formatICSTime(r.created));
    line("SUMMARY:" + escapeICSText(r.title));
    if (!r.notes.empty()) line("DESCRIPTION:" + escapeICSText(r.notes));
    if (!r.list.empty()) line("X-REMINDER-LIST:" + escapeICSText(r.list));
    if (r.due > 0) line("DUE:" + formatICSTime(r.due));
    if (r.priority > 0) line("PRIORITY:" + std::to_string(r.priority));
    if (r.completed) {
      line("STATUS:COMPLETED");
      if (r.completedAt > 0) line("COMPLETED:" + formatICSTime(r.completedAt));
    } else {
      line("STATUS:NEEDS-ACTION");
    }
    line("END:VTODO");
  }
  out += kFooter;
  return out;
}

std::string reminderPriorityLabel(int64_t priority) {
  if (priority == 0) return app::Localize("export_reminder_priority_none");
  if (priority < 0 || priority == 1) return app::Localize("export_reminder_priority_high");
  if (priority <= 5) return app::Localize("export_reminder_priority_medium");
  return app::Localize("export_reminder_priority_low");
}

app::ResultEnvelope exportCalendarICS(const std::filesystem::path& root, std::string_view payload) {
  auto items = decodeItemsOrReadAll<CalendarEvent>(payload, [&] { return queryCalendarEvents(root); });
  if (!items) return app::TranslateError(items.error());
  return exporter::saveBytesWithDialog("calendar_" + localFileStamp() + ".ics", app::Localize("export_calendar_title"),
                                       app::Localize("export_ics_filter"), "*.ics", buildCalendarICS(*items));
}

app::ResultEnvelope exportRemindersICS(const std::filesystem::path& root, std::string_view payload) {
  auto items = decodeItemsOrReadAll<ReminderItem>(payload, [&] { return findReminderStores(root); });
  if (!items) return app::TranslateError(items.error());
  return exporter::saveBytesWithDialog("reminders_" + localFileStamp() + ".ics", app::Localize("export_reminders_title"),
                                       app::Localize("export_ics_filter"), "*.ics", buildRemindersICS(*items));
}

}  // namespace tovrax::readers
