// The WeChat container of the sample phone: two accounts and the app's reserved folder, their
// contact, session, message and search databases, media and head images. The blob helpers serve
// the tests that build their own small databases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "tests/fakes/sampletree/phone.h"

namespace tovrax::sampletree::wechat {

inline constexpr std::string_view kDomain = "AppDomain-com.tencent.xin";
inline constexpr std::string_view kOwnerA = "wxid_sampleowner1";  // more messages: listed first
inline constexpr std::string_view kOwnerB = "wxid_sampleowner2";
inline constexpr std::string_view kRoom = "20001234567@chatroom";        // no name; dictionary frame
inline constexpr std::string_view kBrokenRoom = "20007654321@chatroom";  // corrupt frame
inline constexpr std::string_view kFriend = "wxid_zhangsan01";
inline constexpr std::string_view kFriend2 = "wxid_lisi0002";
inline constexpr std::string_view kFormerMember = "wxid_wangwu003";  // wrote in the room, then left

std::string md5Hex(std::string_view text);
// The dictionary the sample frames use (trained with libzstd from sample room lists), and
// another one the program does not have.
const Bytes& zstdDictionary();
const Bytes& otherZstdDictionary();
Bytes zstdFrame(std::string_view data, const Bytes* dictionary = nullptr);

// Protocol-buffer pieces: a length-delimited field and a varint field.
Bytes protoText(uint32_t field, std::string_view text);
Bytes protoVarint(uint32_t field, uint64_t v);
Bytes cat(std::initializer_list<Bytes> parts);

// A room's member list as the app stores it (before any compression).
std::string roomMembersXml(const std::vector<std::pair<std::string, std::string>>& members);

// The sample voice message: one second of a 440 Hz tone at 24000 Hz (amplitude 8000), SILK-encoded
// at build time, in the app's form (one 0x02 byte before the header); empty when the build had no
// encoder. The plain form starts at the header.
const Bytes& toneSilk();
Bytes toneSilkPlain();
// The stored content of the link message in Bob's chat (its title is what the chat shows).
inline constexpr std::string_view kLinkTitle = "Sample release notes";
inline constexpr std::string_view kLinkContent =
    "<title>Sample release notes</title><des>What changed this month</des><url>https://example.com/notes</url>";
// Messages of the friend's chat: the media ones first, then fillers up to this local id.
inline constexpr int64_t kFriendChatLastId = 239;

// The container's files, domain kDomain.
std::vector<PhoneFile> weChatFiles();

}  // namespace tovrax::sampletree::wechat
