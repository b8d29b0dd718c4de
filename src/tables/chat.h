// Values shared by the chat-app readers: service accounts, emoticon names, prepared patterns, video
// codec tags, the shared Zstandard decoder of message content and the SILK voice signature.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "tables/replacer.h"
#include "tables/types.h"
#include "tables/zstd_decoder.h"

namespace re2 { class RE2; }

namespace tovrax::tables {

// WeChat user names of service accounts (lower case), left out of contact and chat lists.
const TextMap<bool>& chatSystemAccounts();
// The user-name prefix of official accounts and the suffix of chat rooms.
inline constexpr std::string_view weChatOfficialAccountPrefix = "gh_";
inline constexpr std::string_view weChatChatRoomSuffix = "@chatroom";
// True when the lower-cased name starts with weChatOfficialAccountPrefix or is in the set.
bool isChatSystemAccount(std::string_view userName);

// Emoticon name (the text inside "[...]") -> emoji text.
const TextMap<std::string>& emojiAliases();
// Replaces every "[name]" of emojiAliases by its emoji; everything else stays.
const TextReplacer& emojiReplacer();

// WeChat account folder names (the MD5 hex of the owner's user name).
const re2::RE2& weChatAccountDirPattern();
// The first match is the readable text of a system message.
const re2::RE2& appMessageTitlePattern();
// Group 1 is the title text of an app message.
const re2::RE2& appMessageFieldPattern();
// A user name that may open a group-chat text as its sender ("sender:\nbody").
const re2::RE2& groupSenderPattern();
// Room member records: group 1 the member's user name, group 2 the display name in the room.
const re2::RE2& chatRoomNamePattern();
// Room member records, ids only: group 1 the member's user name.
const re2::RE2& chatRoomNamePattern2();
// Phone numbers in a contact's phone field.
const re2::RE2& contactPhonePattern();
// Head-image URLs in the bytes of an account file.
const re2::RE2& weChatFileScanPattern();
// Web addresses in a WhatsApp business profile's website data.
const re2::RE2& businessProfilePattern();

// The MP4 sample-entry codes that count as video (H.264 and HEVC).
TextMap<bool> makeVideoCodecTags();
const TextMap<bool>& videoCodecTags();

// The shared decoder of WeChat message blobs; its dictionaries come from the resource folder.
const ZstdDecoder& chatZstdDecoder();

// The header of SILK v3 voice data.
const Bytes& silkHeaderSignature();
// True when the data starts with the signature, or with one byte 0x02 followed by it.
bool isSilkData(ByteView data);

namespace detail {
Status buildChatTables(const std::string& zstdDictDir);
void buildSilkSignature();
}

}  // namespace tovrax::tables
