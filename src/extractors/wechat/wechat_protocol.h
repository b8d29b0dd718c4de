// The WeChat app's own names: where its container keeps accounts, databases and media, the
// tables and columns it writes, and its image servers. One place, so a misspelt name fails a test.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovrax::extractors::wechat::proto {

// Folders.
inline constexpr std::string_view kAppsDir = "Apps";
inline constexpr std::string_view kContainer = "com.tencent.xin";
inline constexpr std::string_view kAccountsDir = "Documents";
// A folder the app keeps beside the accounts that the name pattern would also accept.
inline constexpr std::string_view kReservedAccount = "00000000000000000000000000000000";
inline constexpr std::string_view kDBDir = "DB";
inline constexpr std::string_view kContactDB = "WCDB_Contact.sqlite";
inline constexpr std::string_view kMessageDBGlob = "message_*.sqlite";
inline constexpr std::string_view kSessionDir = "session";
inline constexpr std::string_view kSessionDB = "session.db";
inline constexpr std::string_view kFTSDir = "fts";
inline constexpr std::string_view kFTSDB = "fts_message.db";
inline constexpr std::string_view kShareDir = "share";
inline constexpr std::string_view kHeadImgDir = "headImg";
inline constexpr std::string_view kAvatarExt = ".pic";
inline constexpr std::string_view kImageDir = "Img";
inline constexpr std::string_view kVideoDir = "Video";
inline constexpr std::string_view kAudioDir = "Audio";

// The app's settings files of each signed-in user, beside the accounts: "mmsetting.archive." +
// the user name, each with a ".crc" checksum file.
inline constexpr std::string_view kSettingsDir = "MMappedKV";
inline constexpr std::string_view kSettingsFilePrefix = "mmsetting.archive";
inline constexpr std::string_view kSettingsUserPrefix = "mmsetting.archive.";
inline constexpr std::string_view kSettingsChecksumExt = ".crc";
// The owner's head image among the addresses of a settings file: the one of the 132-pixel size.
inline constexpr std::string_view kOwnerHeadSuffix = "/132";

// Chat tables: "Chat_" + md5 hex of the chat's user name, one shard database each.
inline constexpr std::string_view kChatTablePrefix = "Chat_";

// Contact database.
inline constexpr std::string_view kFriendTable = "Friend";
inline constexpr std::string_view kContactsQuery =
    "SELECT userName, type, typeExt, dbContactRemark, dbContactProfile, dbContactSocial, dbContactHeadImage "
    "FROM Friend";
inline constexpr std::string_view kContactNamesQuery = "SELECT userName, dbContactRemark FROM Friend";
inline constexpr std::string_view kHeadImageQuery = "SELECT dbContactHeadImage FROM Friend WHERE userName = ?";
inline constexpr std::string_view kContactHeadsQuery = "SELECT userName, dbContactHeadImage FROM Friend";
inline constexpr std::string_view kRoomDataQuery = "SELECT dbContactChatRoom FROM Friend WHERE userName = ?";

// Session database.
inline constexpr std::string_view kSessionTable = "SessionAbstract";
inline constexpr std::string_view kSessionQuery =
    "SELECT UsrName, UnReadCount, CreateTime FROM SessionAbstract ORDER BY CreateTime DESC";

// Message databases. A chat table's rows: Des 0 is a message the owner sent.
inline constexpr std::string_view kMessageSelect = "SELECT MesLocalID, MesSvrID, CreateTime, Des, Type, Message FROM %s";
inline constexpr std::string_view kMessageNewestFirst = " ORDER BY CreateTime DESC, MesLocalID DESC";
inline constexpr std::string_view kMessageOldestFirst = " ORDER BY CreateTime ASC, MesLocalID ASC";
inline constexpr std::string_view kMessagePageClause = " LIMIT ? OFFSET ?";
inline constexpr std::string_view kListTablesQuery = "SELECT name FROM sqlite_master WHERE type = 'table'";
inline constexpr std::string_view kCountPrefix = "SELECT COUNT(*) FROM ";

// Full-text search database: the name -> (key, shard) index, the message -> table index, and the
// content tables.
inline constexpr std::string_view kFTSNameQuery =
    "SELECT usernameid, shardid FROM fts_username_id WHERE username = ?";
inline constexpr std::string_view kFTSIndexQuery =
    "SELECT docid, tableindex FROM fts_message_index WHERE usernameid = ? AND localid = ?";
inline constexpr std::string_view kFTSIndexedTable = "fts_message_table_%d_content";
inline constexpr std::string_view kFTSShardTable = "fts_message_shard_%d_content";

// Media file names made from the message's local id.
inline constexpr std::string_view kImageName = "%lld.pic";
inline constexpr std::string_view kMotionName = "%lld.pic_live.mov";
inline constexpr std::string_view kVideoName = "%lld.mp4";
inline constexpr std::string_view kVideoThumbName = "%lld.video_thum";
inline constexpr std::string_view kVoiceExtensions[] = {".aud", ".amr", ".silk", ".m4a", ".mp3",
                                                        ".wav", ".aac", ".ogg", ".opus"};

// App-message markers of the stored XML.
inline constexpr std::string_view kAppMessageMarkers[] = {"<appmsg", "<msg>", "wcpayinfo"};

// Head-image servers; an address of any other host is not fetched.
inline constexpr std::string_view kImageHostSuffixes[] = {"qlogo.cn", "qpic.cn"};

// Size limits.
inline constexpr size_t kMaxBlobDecoded = size_t{16} << 20;    // one stored blob, decoded
inline constexpr size_t kMaxFetchedImage = size_t{4} << 20;     // one downloaded head image
inline constexpr size_t kMaxDataURLFile = size_t{32} << 20;     // one file shown as a data URL

}  // namespace tovrax::extractors::wechat::proto
