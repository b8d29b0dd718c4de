// The browser's three databases: bookmarks, visited pages, and open tabs with their groups.
#pragma once

#include <string_view>

namespace tovrax::readers::safari {

inline constexpr std::string_view kFolder = "Safari";

inline constexpr std::string_view kBookmarksFile = "Bookmarks.db";
// Leaves only (type 0); folders and the reading list's container carry no address.
inline constexpr std::string_view kBookmarksQuery =
    "SELECT id, title, url FROM bookmarks WHERE type = 0 AND url IS NOT NULL AND url <> '' ORDER BY id";

inline constexpr std::string_view kHistoryFile = "History.db";
inline constexpr std::string_view kHistoryQuery =
    "SELECT v.id, i.url, v.title, v.visit_time FROM history_visits v "
    "JOIN history_items i ON i.id = v.history_item ORDER BY v.visit_time DESC, v.id DESC";

// Tabs are rows of the tabs database's bookmarks table; a tab group is the parent row.
inline constexpr std::string_view kTabsFile = "SafariTabs.db";
inline constexpr std::string_view kTabsQuery =
    "SELECT t.id, t.title, t.url, COALESCE(g.title, ''), t.hidden, t.order_index FROM bookmarks t "
    "LEFT JOIN bookmarks g ON g.id = t.parent WHERE t.type = 0 AND t.url IS NOT NULL AND t.url <> '' "
    "ORDER BY g.id, t.order_index, t.id";

}  // namespace tovrax::readers::safari
