// WhatsApp's data in an extracted tree: the shared container, the owner's addresses and pictures,
// chats and message pages, media and voice files, business profiles and the call history. Every
// operation reads only, opens its databases read-only and closes them before it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/files.h"
#include "base/record.h"

namespace tovrax::extractors::whatsapp {

namespace fs = std::filesystem;

// ---- Records the page and the exports read ----

struct WhatsAppChat {
  std::string JID, Name;
  bool IsGroup = false;
  int64_t LastTime = 0, MessageCount = 0;
  std::string LastMessage;
  int64_t LastMessageType = 0;
  std::string AvatarDataURL;
  static constexpr auto fields() {
    return std::tuple{rec::field("JID", &WhatsAppChat::JID), rec::field("Name", &WhatsAppChat::Name),
                      rec::field("IsGroup", &WhatsAppChat::IsGroup), rec::field("LastTime", &WhatsAppChat::LastTime),
                      rec::field("MessageCount", &WhatsAppChat::MessageCount),
                      rec::field("LastMessage", &WhatsAppChat::LastMessage),
                      rec::field("LastMessageType", &WhatsAppChat::LastMessageType),
                      rec::field("AvatarDataURL", &WhatsAppChat::AvatarDataURL)};
  }
};

struct WhatsAppMessage {
  int64_t ID = 0;
  bool FromMe = false;
  std::string SenderJID, SenderName, Text;
  int64_t Time = 0, Type = 0;
  // "text", "image", "video", "audio", "sticker", "call", "system", "live" or kAttachmentKind.
  std::string Kind;
  // Relative to the container's "Message" folder.
  std::string MediaPath, ThumbPath, MotionPath;
  std::string MediaDataURL;  // never filled by the reader
  std::string SystemEvent;   // "group_welcome" or "member_joined"
  std::string EventSubject, EventActor;
  bool CallIncoming = false, CallMissed = false, CallVideo = false;
  int64_t CallDuration = 0;
  static constexpr auto fields() {
    using M = WhatsAppMessage;
    return std::tuple{rec::field("ID", &M::ID), rec::field("FromMe", &M::FromMe),
                      rec::field("SenderJID", &M::SenderJID), rec::field("SenderName", &M::SenderName),
                      rec::field("Text", &M::Text), rec::field("Time", &M::Time), rec::field("Type", &M::Type),
                      rec::field("Kind", &M::Kind), rec::field("MediaPath", &M::MediaPath),
                      rec::field("ThumbPath", &M::ThumbPath), rec::field("MotionPath", &M::MotionPath),
                      rec::field("MediaDataURL", &M::MediaDataURL), rec::field("SystemEvent", &M::SystemEvent),
                      rec::field("EventSubject", &M::EventSubject), rec::field("EventActor", &M::EventActor),
                      rec::field("CallIncoming", &M::CallIncoming), rec::field("CallMissed", &M::CallMissed),
                      rec::field("CallVideo", &M::CallVideo), rec::field("CallDuration", &M::CallDuration)};
  }
};

struct WhatsAppMessagePage {
  std::vector<WhatsAppMessage> Messages;  // oldest to newest
  int64_t NextOffset = 0;                 // the offset of the next, older page
  bool HasMore = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("Messages", &WhatsAppMessagePage::Messages),
                      rec::field("NextOffset", &WhatsAppMessagePage::NextOffset),
                      rec::field("HasMore", &WhatsAppMessagePage::HasMore)};
  }
};

struct WhatsAppBusinessProfile {
  bool HasProfile = false;
  std::string Name, Category, Description, Address, Website, Email, MemberSince;
  static constexpr auto fields() {
    using B = WhatsAppBusinessProfile;
    return std::tuple{rec::field("HasProfile", &B::HasProfile), rec::field("Name", &B::Name),
                      rec::field("Category", &B::Category), rec::field("Description", &B::Description),
                      rec::field("Address", &B::Address), rec::field("Website", &B::Website),
                      rec::field("Email", &B::Email), rec::field("MemberSince", &B::MemberSince)};
  }
};

struct WhatsAppCallEntry {
  int64_t ID = 0;
  std::string CallID;
  int64_t Time = 0, Duration = 0;
  bool Missed = false, Incoming = false, Video = false;
  static constexpr auto fields() {
    using E = WhatsAppCallEntry;
    return std::tuple{rec::field("ID", &E::ID), rec::field("CallID", &E::CallID), rec::field("Time", &E::Time),
                      rec::field("Duration", &E::Duration), rec::field("Missed", &E::Missed),
                      rec::field("Incoming", &E::Incoming), rec::field("Video", &E::Video)};
  }
};

struct WhatsAppCallGroup {
  int64_t AggregateID = 0;  // the calls' aggregate id, or minus the row id of a lone call
  std::string JID, Name;
  bool IsGroup = false;
  int64_t Time = 0, Duration = 0;
  bool Missed = false, Incoming = false, Video = false;
  int64_t Count = 0;
  std::string AvatarDataURL;
  std::vector<WhatsAppCallEntry> Details;
  static constexpr auto fields() {
    using G = WhatsAppCallGroup;
    return std::tuple{rec::field("AggregateID", &G::AggregateID), rec::field("JID", &G::JID),
                      rec::field("Name", &G::Name), rec::field("IsGroup", &G::IsGroup), rec::field("Time", &G::Time),
                      rec::field("Duration", &G::Duration), rec::field("Missed", &G::Missed),
                      rec::field("Incoming", &G::Incoming), rec::field("Video", &G::Video),
                      rec::field("Count", &G::Count), rec::field("AvatarDataURL", &G::AvatarDataURL),
                      rec::field("Details", &G::Details)};
  }
};

// One row of the call database.
struct WhatsAppCallRow {
  int64_t ID = 0, AggregateID = 0;
  std::string CallID;
  int64_t Time = 0, Duration = 0;
  std::string GroupJID, PeerJID, ChatJID, IncomingOnlyJID;
  bool Incoming = false, Missed = false, Video = false;
  bool StoredIncoming = false, StoredMissed = false, StoredVideo = false;
};

// The kind word of a message whose type the page has no own view for.
inline constexpr std::string_view kAttachmentKind = "file";

// ---- Text, addresses and dates ----

// The user part of a JID (before the first "@" at position 1 or later), else the whole text.
std::string jidUser(std::string_view jid);
bool isGroupJID(std::string_view jid);
// Chat and contact names: no-break spaces as spaces, direction marks gone, white space collapsed.
std::string cleanWhatsAppName(std::string_view text);
// Message texts: trailing NUL bytes cut, leading direction marks and format characters removed.
std::string trimWhatsAppText(std::string_view text);
// The trimmed "subject" of a JSON object, "" for anything else.
std::string groupSubjectFromJSON(std::string_view text);
// Stored seconds since 2001 as Unix seconds; 0 for a date of 0 or below.
int64_t whatsAppUnixTime(double stored);

// ---- Container, owner and avatars ----

// The two candidate containers, in the order they are tried.
std::vector<fs::path> whatsAppAppsDir(const fs::path& root);
struct Container {
  fs::path chatDB, dir;
  fs::path root;  // the tree's
  // Fails (errNotTreeFile) when the container, or the folder of its pictures or of its messages'
  // files, is not the tree's own (a folder moved out and linked back): nothing of it is read then.
  Status own;
};
// The first candidate holding the chat database, none when neither does.
std::optional<Container> whatsAppContainerPath(const fs::path& root);
fs::path whatsAppProfileDir(const fs::path& container);
fs::path whatsAppMessageDir(const fs::path& container);

// The picture at root/relPath and its extension; both empty when the path leaves the root (".",
// "..", absolute), the file cannot be read, is empty or is no picture.
std::pair<Bytes, std::string> readImageFileChecked(const fs::path& root, std::string_view relPath);
// Whether the file at an already checked path is one readImageFileChecked would give, told from
// its first bytes: a page that copies the picture need not read it twice.
bool isImageFile(TreeFile& file);
// The name of the JID user's picture in profileDir, "" when none is readable. The user part is
// escaped before it goes into a file pattern, and a user holding "/" has no picture.
std::string whatsAppAvatarFileName(const fs::path& profileDir, std::string_view jid);
std::pair<Bytes, std::string> whatsAppAvatarBytes(const fs::path& profileDir, std::string_view jid);
std::string whatsAppAvatarDataURL(const fs::path& profileDir, std::string_view jid);
std::vector<std::string> whatsAppOwnJIDs(const fs::path& container);
std::string whatsAppOwnAvatarFromDB(const fs::path& container, const std::vector<std::string>& jids);
std::string whatsAppAccountAvatar(const fs::path& container);
// JID -> display name from the chat database (names as stored); never fails.
std::unordered_map<std::string, std::string> whatsAppNameMap(const fs::path& chatDB);

// ---- Chats and message pages ----

// The chats in the database's order; an open or query failure is an error, no container none.
Result<std::vector<WhatsAppChat>> queryWhatsAppChats(const fs::path& root);
// One page of a chat, newest page first: limit rows from offset (newest first), returned oldest to
// newest. A limit of 0 or less reads the whole chat.
Result<WhatsAppMessagePage> queryWhatsAppMessages(const fs::path& root, std::string_view jid, int64_t limit,
                                                  int64_t offset);
// The whole chat a message at a time, oldest first, with the same rows, names and live-photo
// merge as the pages; no container or a blank JID visits nothing. The visitor's error ends it.
Status forEachWhatsAppMessage(const fs::path& root, std::string_view jid,
                              const std::function<Status(WhatsAppMessage&&)>& visit);
// Opens the chat database and reads the chat's first message row: an export checks this before it
// asks for a file. No container or a blank JID is no failure (there is nothing to read).
Status checkWhatsAppChat(const fs::path& root, std::string_view jid);
std::string whatsAppMessageKind(int64_t type, std::string_view text, std::string_view mediaPath);
// Completes a message from its row; false when it is not shown.
bool classifyWhatsAppMessage(WhatsAppMessage& m, int64_t eventType, std::string_view actorJID,
                             const std::unordered_map<std::string, std::string>& names, const WhatsAppCallRow* call);
// n: the media length in whole seconds.
bool isLivePhotoMotion(int64_t n, const WhatsAppMessage& m);
bool isLivePhotoPair(int64_t n, const WhatsAppMessage& image, const WhatsAppMessage& video);

// ---- Media, voice, business profiles and calls ----

std::string whatsAppMediaDataURL(const fs::path& root, std::string_view mediaPath);
// "audio/mp4", "audio/mpeg", "audio/wav", "audio/ogg" by extension, else "".
std::string audioMimeByExt(std::string_view path);
std::string whatsAppAudioDataURL(const fs::path& root, std::string_view mediaPath);
std::optional<fs::path> whatsAppCallDBPath(const fs::path& root);
std::optional<fs::path> whatsAppBusinessDBPath(const fs::path& root);
// The profile of a JID; an error only when its database is there but cannot be opened.
Result<WhatsAppBusinessProfile> queryWhatsAppBusinessProfile(const fs::path& root, std::string_view jid);
struct CallMessage {
  bool incoming = false;
  std::string chatJID;
};
std::unordered_map<std::string, CallMessage> whatsAppCallMessageMap(const fs::path& root);
std::unordered_map<std::string, std::string> whatsAppCallNames(const fs::path& root);
// The call rows in the query's order. An open or query failure of a database that is there is an
// error; no database gives no rows.
Result<std::vector<WhatsAppCallRow>> readWhatsAppCallRows(const fs::path& root);
// The same with any failure as no rows (the message pages' view of the calls).
std::vector<WhatsAppCallRow> queryWhatsAppCallRows(const fs::path& root);
Result<std::vector<WhatsAppCallGroup>> queryWhatsAppCalls(const fs::path& root);

}  // namespace tovrax::extractors::whatsapp
