// The calendar database's names, with the query for databases from before the item kinds.
#pragma once

#include <string_view>

namespace tovrax::readers::calendar {

inline constexpr std::string_view kFolder = "Calendar";
inline constexpr std::string_view kFile = "Calendar.sqlitedb";
// Events only (entity type 2); the calendar's flags column tells a user calendar (1).
inline constexpr std::string_view kQuery =
    "SELECT i.ROWID, i.summary, i.start_date, i.end_date, i.description, COALESCE(c.flags, 0) "
    "FROM CalendarItem i LEFT JOIN Calendar c ON c.ROWID = i.calendar_id "
    "WHERE i.entity_type = 2 ORDER BY i.start_date, i.ROWID";
inline constexpr std::string_view kOlderQuery =
    "SELECT ROWID, summary, start_date, end_date, description, 0 FROM CalendarItem ORDER BY start_date, ROWID";
// A database without the newer columns is read with the older query; one without the table has
// no events.
inline constexpr std::string_view kOlderSchemaPhrase = "no such column";
inline constexpr std::string_view kNoTablePhrase = "no such table";

}  // namespace tovrax::readers::calendar
