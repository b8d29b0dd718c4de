// The reminders group container's stores (Core Data; one store per account).
#pragma once

#include <string_view>

namespace tovrax::readers::reminders {

inline constexpr std::string_view kGroup = "group.com.apple.reminders";
inline constexpr std::string_view kContainer = "Container_v1";
inline constexpr std::string_view kStores = "Stores";
// Store files are Data-<uuid>.sqlite (their -wal and -shm companions do not match).
inline constexpr std::string_view kStorePrefix = "Data-";
inline constexpr std::string_view kStoreSuffix = ".sqlite";
inline constexpr std::string_view kQuery =
    "SELECT r.Z_PK, r.ZTITLE, r.ZNOTES, COALESCE(l.ZNAME, ''), r.ZCOMPLETED, r.ZFLAGGED, r.ZPRIORITY, "
    "r.ZDUEDATE, r.ZCREATIONDATE, r.ZCOMPLETIONDATE FROM ZREMCDREMINDER r "
    "LEFT JOIN ZREMCDBASELIST l ON l.Z_PK = r.ZLIST WHERE COALESCE(r.ZMARKEDFORDELETION, 0) = 0 ORDER BY r.Z_PK";

}  // namespace tovrax::readers::reminders
