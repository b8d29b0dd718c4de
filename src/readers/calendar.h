// Calendar events and reminders of an extracted tree, and their iCalendar files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "base/record.h"

namespace tovrax::readers {

struct CalendarEvent {
  int64_t id = 0;
  std::string title;
  int64_t start = 0, end = 0;
  std::string notes;
  bool isUser = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &CalendarEvent::id),       rec::field("Title", &CalendarEvent::title),
                      rec::field("Start", &CalendarEvent::start), rec::field("End", &CalendarEvent::end),
                      rec::field("Notes", &CalendarEvent::notes), rec::field("IsUser", &CalendarEvent::isUser)};
  }
};

struct ReminderItem {
  int64_t id = 0;
  std::string title, notes, list;
  bool completed = false, flagged = false;
  int64_t priority = 0, due = 0, created = 0, completedAt = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &ReminderItem::id),
                      rec::field("Title", &ReminderItem::title),
                      rec::field("Notes", &ReminderItem::notes),
                      rec::field("List", &ReminderItem::list),
                      rec::field("Completed", &ReminderItem::completed),
                      rec::field("Flagged", &ReminderItem::flagged),
                      rec::field("Priority", &ReminderItem::priority),
                      rec::field("Due", &ReminderItem::due),
                      rec::field("Created", &ReminderItem::created),
                      rec::field("CompletedAt", &ReminderItem::completedAt)};
  }
};

Result<std::vector<CalendarEvent>> queryCalendarEvents(const std::filesystem::path& root);
// Every store's reminders, stores in lexical order of their names; never an error.
Result<std::vector<ReminderItem>> findReminderStores(const std::filesystem::path& root);
// One store's reminders; nothing when it cannot be read.
std::vector<ReminderItem> queryReminders(const std::filesystem::path& root, const std::filesystem::path& store);

// UTC "YYYYMMDDTHHMMSSZ".
std::string formatICSTime(int64_t unixSeconds);
// stamp is the file's one time stamp (formatICSTime of now when empty).
std::string buildCalendarICS(const std::vector<CalendarEvent>& events, std::string stamp = "");
std::string buildRemindersICS(const std::vector<ReminderItem>& reminders, std::string stamp = "");
std::string reminderPriorityLabel(int64_t priority);

app::ResultEnvelope exportCalendarICS(const std::filesystem::path& root, std::string_view payload);
app::ResultEnvelope exportRemindersICS(const std::filesystem::path& root, std::string_view payload);

}  // namespace tovrax::readers
