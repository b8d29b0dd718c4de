// The small functions the note, message and WeChat readers hand to sorts, folder walks, archive
// searches and trims, in one place, so each reader gets the order, predicate or search it relies on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "extractors/messages.h"
#include "extractors/wechat/wechat.h"
#include "plist/value.h"

namespace tovrax::extractors {

// ---- Orders (the messages page and the contact list sort stably with them) ----

// One conversation's messages, oldest first.
bool byMessageDate(const BackupMessage& a, const BackupMessage& b);
// The messages page's conversations: a peer's messages and the latest Date among them (0 when none
// is above 0); the most recently active first.
struct ConversationGroup {
  std::string peer;
  std::vector<const BackupMessage*> items;
  int64_t latest = 0;
};
bool byConversationRecency(const ConversationGroup& a, const ConversationGroup& b);
// WeChat accounts: busiest first, then by ID.
bool byAccountMessageCount(const wechat::Account& a, const wechat::Account& b);
// WeChat contacts: by stored type, then by user name in byte order.
bool byContactTypeAndName(const wechat::Contact& a, const wechat::Contact& b);

// ---- Folder walks (lexical order: a folder's entries by name, each folder's contents in place) ----

// Files below dir whose lower-cased name equals wantedLower, in walk order.
std::vector<std::filesystem::path> collectNamedFiles(const std::filesystem::path& dir, std::string_view wantedLower);
// Files below dir whose extension names a picture type (imageMimeByExt), in walk order.
std::vector<std::filesystem::path> collectImageFiles(const std::filesystem::path& dir);
// The picture type of the text after the last "." that follows the last "/", lower-cased: bmp, gif,
// jpg, jpeg, png and webp; "" for anything else.
std::string imageMimeByExt(std::string_view path);

// ---- Searches ----

// Depth-first search of a decoded archive: in a dictionary the first of keys that holds a text not
// blank after trimming (trimmed), else each value in stored order; in a list each element. Nothing
// below depth 24.
inline constexpr int kFindStringMaxDepth = 24;
std::string findStringByKeys(const plist::ValuePtr& value, std::span<const std::string_view> keys);

// The number of a note table's object: objects[index] field 13, its field-3 entries in order, the
// first whose field 2 holds a varint field 2; -1 when the index is out of range or none holds one.
int64_t noteTableEntryNumber(std::span<const ByteView> objects, int64_t index);

// ---- Trims ----

// Unicode white space and the straight and curly quotes.
bool isSpaceOrQuote(char32_t c);

}  // namespace tovrax::extractors
