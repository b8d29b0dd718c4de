// WeChat's data in an extracted tree: the container and its account folders, the sharded message
// databases, contacts and avatars, accounts and conversations, chat rooms, message content and
// media files. Every operation reads only and keeps nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"
#include "db/sqlite.h"

namespace tovrax::tables { class ZstdDecoder; }

namespace tovrax::extractors::wechat {

namespace fs = std::filesystem;

// Error texts (catalogue ids, so the translator shows them in the page's language).
inline constexpr std::string_view kInvalidAccountText = "wechat_account_invalid";
inline constexpr std::string_view kAccountOutsideText = "wechat_account_outside";

// ---- Container and databases ----

struct ChatTable {
  std::string dbPath;
  std::string table;
};

fs::path appsDir(const fs::path& root);
fs::path accountsDir(const fs::path& root);
bool isAccountName(std::string_view name);
Result<fs::path> resolveAccountDir(const fs::path& root, std::string_view accountId);
fs::path grandParentDir(const fs::path& path);
fs::path contactDBPath(const fs::path& accountDir);
fs::path sessionDBPath(const fs::path& accountDir);
fs::path ftsDBPath(const fs::path& accountDir);
std::string messageDBPattern(const fs::path& accountDir);
std::string md5Hex(std::string_view text);
bool isOwner(const fs::path& accountDir, std::string_view userName);
// An account's database (every one lies in a sub-folder of the account folder): opened only as a
// regular file whose real place is inside the account folder, so a sub-folder moved out and
// linked back is not read as the phone's.
Result<db::Database> openSQLite(const fs::path& accountDir, const fs::path& path);
int64_t countTableRows(const fs::path& accountDir, const fs::path& dbPath, std::string_view table);
Result<std::vector<ChatTable>> listMessageDBs(const fs::path& accountDir);
int64_t countMessages(const fs::path& accountDir);
std::optional<ChatTable> findChatTableDB(const fs::path& accountDir, std::string_view userName);

struct Decoded {
  Bytes data;
  bool framed = false;
  bool ok = true;
};
// A blob that starts with the Zstandard signature is decoded (at most 16 MiB); anything else, or
// a frame that does not decode, comes back as stored. The decoder defaults to the shared one.
Decoded zstdDecodeIfFramed(ByteView blob, const tables::ZstdDecoder* decoder = nullptr);

// ---- Contacts and avatars ----

struct Contact {
  std::string username, displayName, nickName, remark, alias, phone;
  int64_t addTime = 0, type = 0, typeExt = 0;
  std::string avatarDataURL, headImgURL;
  static constexpr auto fields() {
    return std::tuple{rec::field("Username", &Contact::username), rec::field("DisplayName", &Contact::displayName),
                      rec::field("NickName", &Contact::nickName), rec::field("Remark", &Contact::remark),
                      rec::field("Alias", &Contact::alias), rec::field("Phone", &Contact::phone),
                      rec::field("AddTime", &Contact::addTime), rec::field("Type", &Contact::type),
                      rec::field("TypeExt", &Contact::typeExt),
                      rec::field("AvatarDataURL", &Contact::avatarDataURL),
                      rec::field("HeadImgURL", &Contact::headImgURL)};
  }
};

struct ProtoFields {
  std::map<uint64_t, std::string> texts;
  std::map<uint64_t, uint64_t> varints;
};
ProtoFields parseProtoStringFields(ByteView blob);
struct NameFields {
  std::string nickName, alias, remark;
};
NameFields contactNameFields(ByteView blob);
std::string contactPhoneNumbers(ByteView blob);
std::string contactHeadImageURL(ByteView blob);

// One account's avatar finder; belongs to the one operation that made it.
class MediaResolver {
 public:
  MediaResolver(const fs::path& accountDir, std::string accountId);
  std::string findAvatarFile(const std::string& name);
  std::string avatarFileDataURL(const std::string& name);
  std::pair<Bytes, std::string> avatarFileBytes(const std::string& name);
  std::string userAvatarDataURL(std::string_view user);
  std::pair<Bytes, std::string> userAvatarBytes(std::string_view user);
  std::string accountAvatarDataURL();
  const fs::path& avatarDir() const { return avatarDir_; }

 private:
  void buildIndex();
  fs::path base_;
  std::string accountId_;
  fs::path avatarDir_;
  std::unordered_map<std::string, std::string> index_;
  bool indexed_ = false;
};
std::vector<fs::path> avatarDirCandidates(const fs::path& base, std::string_view accountId);
std::string userAvatar(const fs::path& accountDir, const std::string& accountId, std::string_view user);
std::string accountAvatar(const fs::path& accountDir, const std::string& accountId);

struct ContactList {
  std::vector<Contact> list;
  std::unordered_map<std::string, Contact> byName;
};
// Rows read before an iteration error come back with the error in `status`.
struct ContactsResult {
  ContactList contacts;
  Status status;
};
ContactsResult queryContacts(const fs::path& accountDir, const std::string& accountId, MediaResolver* resolver);
bool isPersonContact(const Contact& c);
std::vector<Contact> filterPersonContacts(const std::vector<Contact>& list);
std::unordered_map<std::string, std::string> contactNames(const fs::path& accountDir);
std::string contactHeadImageURLFor(const fs::path& accountDir, std::string_view user);

// Where head images may come from and whom to trust; the program uses the defaults, tests their own.
struct FetchOptions {
  std::vector<std::string> hostSuffixes;  // empty: the app's image servers
  std::string caFile;                     // empty: the system's authorities
  std::chrono::milliseconds timeout{10000};  // the whole exchange
};
Result<std::string> fetchImageAsDataURL(std::string_view url, const FetchOptions& options = {});
// A host is allowed when it equals a suffix or ends with "." + suffix (compared in lower case).
bool hostAllowed(std::string_view host, const std::vector<std::string>& suffixes);

// ---- Accounts, conversations, rooms ----

struct Account {
  std::string id, name, relativePath;
  int64_t contactCount = 0, conversationCount = 0, messageCount = 0;
  std::string avatarDataURL;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &Account::id), rec::field("Name", &Account::name),
                      rec::field("RelativePath", &Account::relativePath),
                      rec::field("ContactCount", &Account::contactCount),
                      rec::field("ConversationCount", &Account::conversationCount),
                      rec::field("MessageCount", &Account::messageCount),
                      rec::field("AvatarDataURL", &Account::avatarDataURL)};
  }
};

struct Conversation {
  std::string username, displayName, alias;
  int64_t lastTime = 0, unreadCount = 0, messageCount = 0;
  std::string avatarDataURL, headImgURL;
  static constexpr auto fields() {
    return std::tuple{rec::field("Username", &Conversation::username),
                      rec::field("DisplayName", &Conversation::displayName),
                      rec::field("Alias", &Conversation::alias), rec::field("LastTime", &Conversation::lastTime),
                      rec::field("UnreadCount", &Conversation::unreadCount),
                      rec::field("MessageCount", &Conversation::messageCount),
                      rec::field("AvatarDataURL", &Conversation::avatarDataURL),
                      rec::field("HeadImgURL", &Conversation::headImgURL)};
  }
};

Result<std::vector<Account>> listAccounts(const fs::path& root);
void fillAccountNames(const fs::path& root, std::vector<Account>& accounts);
struct SessionsResult {
  std::vector<Conversation> list;
  Status status;
};
SessionsResult querySessions(const fs::path& accountDir, const std::string& accountId, MediaResolver* resolver);
bool isSystemChat(std::string_view user);
bool isChatRoom(std::string_view user);
std::vector<std::string> chatRoomMemberIDs(const fs::path& accountDir, std::string_view room);
std::unordered_map<std::string, std::string> chatRoomMemberNames(const fs::path& accountDir, std::string_view room);
std::string chatRoomTitle(const fs::path& accountDir, std::string_view room,
                          const std::unordered_map<std::string, Contact>& contacts);
std::string cleanDisplayText(std::string_view text);
bool containsHan(std::string_view text);

// ---- Message content and media ----

std::string typeLabel(int64_t type);
std::string typeText(int64_t type);
struct Content {
  std::string content, raw;
};
Content messageContent(int64_t type, ByteView blob, const tables::ZstdDecoder* decoder = nullptr);
std::vector<std::string> printableRuns(ByteView blob);
std::string printableText(ByteView blob);
std::string longestHanRun(ByteView blob);
size_t countHan(std::string_view text);
std::string fromFirstHan(std::string_view text);
bool containsAppMessageMarker(std::string_view text);
std::string systemText(ByteView data);
std::string appMessageText(ByteView data, std::string_view raw);
std::string ftsTextForMessage(const fs::path& accountDir, std::string_view chatUser, int64_t messageId);
std::vector<std::string> ftsNameCandidates(const fs::path& accountDir, std::string_view chatUser);

struct GroupSender {
  std::string sender, body;
  bool ok = false;
};
GroupSender splitGroupSender(std::string_view content);
std::string senderName(const std::string& user, const std::unordered_map<std::string, std::string>& contactNames,
                       const std::unordered_map<std::string, std::string>& roomNames);

std::string imagePath(const fs::path& accountDir, std::string_view chatUser, int64_t id);
std::string motionPath(const fs::path& accountDir, std::string_view chatUser, int64_t id);
std::pair<std::string, std::string> videoPath(const fs::path& accountDir, std::string_view chatUser, int64_t id);
std::string audioPath(const fs::path& accountDir, std::string_view chatUser, int64_t id);
std::string treeImageDataURL(const fs::path& root, std::string_view relative);
std::string treeFileDataURL(const fs::path& root, std::string_view relative, std::string_view mimeType);
std::string audioMimeType(std::string_view path);

// Helpers of the chat exports. The picture format a sheet cell takes for an extension ("gif",
// "jpg" for jpg and jpeg, "png"; "" for anything else: no picture).
std::string sheetImageExt(std::string_view ext);
// An image file inside root: its bytes and extension (by content); nothing for a path that
// leaves root, an unreadable or empty file, or content that is no picture.
struct TreeImage {
  Bytes data;
  std::string ext;
};
std::optional<TreeImage> readImageUnderRoot(const fs::path& root, std::string_view relative);
// The bytes of the non-empty file root / relative when it stays inside root (links resolved) and is
// a regular file of it (base's tree-file open), at most cap bytes; none otherwise. Both chat apps'
// files are read through it.
std::optional<Bytes> readFileUnderRoot(const fs::path& root, std::string_view relative, size_t cap);
// "" for 0 or less, else the local time in the export date-time layout.
std::string formatUnixTime(int64_t seconds);

// ---- Owner's head image ----

// The owner's head-image address: from the owner's settings file, else from the owner's record in
// another account's contacts; "" when neither has one.
std::string ownerHeadURLFromFiles(const fs::path& root, std::string_view accountId);
std::string ownerHeadURL(const fs::path& root, std::string_view accountId);

// ---- Message pages ----

// One message of one chat; paths are relative to the account folder, empty when the file is not
// in the tree.
struct WeChatMessage {
  int64_t id = 0, serverId = 0, createTime = 0;
  bool isFromMe = false;
  int64_t type = 0;
  std::string typeLabel, senderUsername, senderName, senderAvatarDataURL, content, rawContent;
  std::string mediaPath, mediaDataURL, voicePath, videoPath, motionPath;
  bool motionPlayable = false;
  std::string messageHash;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &WeChatMessage::id), rec::field("ServerID", &WeChatMessage::serverId),
                      rec::field("CreateTime", &WeChatMessage::createTime),
                      rec::field("IsFromMe", &WeChatMessage::isFromMe), rec::field("Type", &WeChatMessage::type),
                      rec::field("TypeLabel", &WeChatMessage::typeLabel),
                      rec::field("SenderUsername", &WeChatMessage::senderUsername),
                      rec::field("SenderName", &WeChatMessage::senderName),
                      rec::field("SenderAvatarDataURL", &WeChatMessage::senderAvatarDataURL),
                      rec::field("Content", &WeChatMessage::content),
                      rec::field("RawContent", &WeChatMessage::rawContent),
                      rec::field("MediaPath", &WeChatMessage::mediaPath),
                      rec::field("MediaDataURL", &WeChatMessage::mediaDataURL),
                      rec::field("VoicePath", &WeChatMessage::voicePath),
                      rec::field("VideoPath", &WeChatMessage::videoPath),
                      rec::field("MotionPath", &WeChatMessage::motionPath),
                      rec::field("MotionPlayable", &WeChatMessage::motionPlayable),
                      rec::field("MessageHash", &WeChatMessage::messageHash)};
  }
};

// The page sizes of a chat: 0 asks for the default page, larger pages are capped.
inline constexpr int64_t kDefaultMessagePage = 200;
inline constexpr int64_t kMaxMessagePage = 100000;

// One page of a chat, oldest first: offset 0 holds the newest `limit` messages, a larger offset
// steps back. A negative limit reads the whole chat (the offset is then ignored). withMedia fills
// MediaDataURL (the HTML export). A blank user name or a chat in no database gives an empty list.
Result<std::vector<WeChatMessage>> queryWeChatMessages(const fs::path& accountDir, std::string_view chatUser,
                                                       int64_t limit, int64_t offset, bool withMedia);

// The whole chat oldest first, one message at a time, each read as queryWeChatMessages reads it
// (withMedia as there). A visitor's failure ends the walk and is returned. A blank user name or a
// chat in no database visits nothing.
Status forEachWeChatMessage(const fs::path& accountDir, std::string_view chatUser, bool withMedia,
                            const std::function<Status(WeChatMessage&&)>& visit);

// The number of messages forEachWeChatMessage visits; fails when the chat's table cannot be read.
Result<int64_t> countWeChatMessages(const fs::path& accountDir, std::string_view chatUser);

// HTML character references (named, decimal, hexadecimal) replaced by their characters.
std::string decodeHtmlEntities(std::string_view text);

}  // namespace tovrax::extractors::wechat
