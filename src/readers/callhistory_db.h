// The call-history store's names (a Core Data store: one row per call).
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::readers::callhistory {

inline constexpr std::string_view kFolder = "CallHistoryDB";
inline constexpr std::string_view kFile = "CallHistory.storedata";
inline constexpr std::string_view kQuery =
    "SELECT Z_PK, ZADDRESS, ZNAME, ZDATE, ZDURATION, ZORIGINATED, ZANSWERED, ZCALLTYPE "
    "FROM ZCALLRECORD ORDER BY ZDATE DESC, Z_PK DESC";

// Stored call types.
inline constexpr int64_t kPhone = 1;
inline constexpr int64_t kFaceTimeVideo = 8;
inline constexpr int64_t kFaceTimeAudio = 16;

}  // namespace tovrax::readers::callhistory
