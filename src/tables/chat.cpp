#include "tables/chat.h"

#include <algorithm>
#include <cstring>

#include "tables/internal.h"

namespace tovrax::tables {
namespace {

std::unique_ptr<re2::RE2> gAccountDirPattern, gAppTitlePattern, gAppFieldPattern, gGroupSenderPattern,
    gRoomNamePattern, gRoomNamePattern2, gPhonePattern, gFileScanPattern, gBusinessPattern;
TextMap<bool> gVideoCodecTags;
std::unique_ptr<ZstdDecoder> gZstd;
TextMap<bool> gSystemAccounts;
TextMap<std::string> gEmojiAliases;
TextReplacer gEmojiReplacer;
Bytes gSilkSignature;

constexpr const char* kSilkHeader = "#!SILK_V3";

const char* const kSystemAccounts[] = {
    "weixin", "qqmail", "newsapp", "blogapp", "lbsapp", "voipapp", "meishi", "qqsync", "wxitil", "weibo",
    "filehelper", "floatbottle", "fmessage", "medianote", "qmessage", "qqfriend", "tmessage", "shakeapp",
    "facebookapp", "masssendapp", "feedsapp", "brandsessionholder", "weixinreminder", "officialaccounts",
    "notification_messages", "helper_entry", "pc_share", "cardpackage", "voicevoipapp", "voiceinputapp",
    "linkedinplugin", "notifymessage", "readerapp", "userexperience_alarm", "exmail_tool", "mphelper",
    "appbrand_notify_message", "downloaderapp", "opencustomerservicemsg", "topstoryapp",
    "conversationboxservice", "appbrandcustomerservicemsg", "brandservicesessionholder",
    "findersayhisessionholder", "qqsafe",
};

struct EmojiRow {
  const char* name;
  const char* emoji;
};

// WeChat emoticon names and the emoji that stand for them. Several emoji end in the variation
// selector U+FE0F and must keep it.
const EmojiRow kEmoji[] = {
    {"微笑", "🙂"},
    {"撇嘴", "😖"},
    {"色", "😍"},
    {"发呆", "😳"},
    {"得意", "😎"},
    {"流泪", "😭"},
    {"害羞", "☺️"},
    {"闭嘴", "🤐"},
    {"睡", "😴"},
    {"大哭", "😢"},
    {"尴尬", "😰"},
    {"发怒", "😡"},
    {"调皮", "😜"},
    {"呲牙", "😁"},
    {"惊讶", "😲"},
    {"难过", "🙁"},
    {"酷", "😎"},
    {"冷汗", "😅"},
    {"抓狂", "😫"},
    {"吐", "🤮"},
    {"偷笑", "🤭"},
    {"可爱", "😊"},
    {"白眼", "🙄"},
    {"傲慢", "😤"},
    {"饥饿", "😋"},
    {"困", "😪"},
    {"惊恐", "😱"},
    {"流汗", "😓"},
    {"憨笑", "😄"},
    {"大兵", "💂"},
    {"奋斗", "💪"},
    {"咒骂", "🤬"},
    {"疑问", "❓"},
    {"嘘", "🤫"},
    {"晕", "😵"},
    {"折磨", "😣"},
    {"衰", "🥴"},
    {"骷髅", "💀"},
    {"敲打", "🔨"},
    {"再见", "👋"},
    {"擦汗", "😥"},
    {"抠鼻", "😒"},
    {"鼓掌", "👏"},
    {"坏笑", "😏"},
    {"哈欠", "🥱"},
    {"鄙视", "😒"},
    {"委屈", "🥺"},
    {"阴险", "😏"},
    {"亲亲", "😗"},
    {"吓", "😱"},
    {"可怜", "🥺"},
    {"疯了", "😖"},
    {"囧", "😳"},
    {"愉快", "😊"},
    {"悠闲", "😌"},
    {"菜刀", "🔪"},
    {"西瓜", "🍉"},
    {"啤酒", "🍺"},
    {"篮球", "🏀"},
    {"乒乓", "🏓"},
    {"咖啡", "☕"},
    {"饭", "🍚"},
    {"猪头", "🐷"},
    {"玫瑰", "🌹"},
    {"凋谢", "🥀"},
    {"示爱", "💋"},
    {"嘴唇", "💋"},
    {"爱心", "❤️"},
    {"心碎", "💔"},
    {"蛋糕", "🎂"},
    {"闪电", "⚡"},
    {"炸弹", "💣"},
    {"刀", "🔪"},
    {"足球", "⚽"},
    {"瓢虫", "🐞"},
    {"便便", "💩"},
    {"月亮", "🌙"},
    {"太阳", "☀️"},
    {"礼物", "🎁"},
    {"拥抱", "🤗"},
    {"强", "👍"},
    {"弱", "👎"},
    {"握手", "🤝"},
    {"胜利", "✌️"},
    {"抱拳", "🙏"},
    {"勾引", "👈"},
    {"拳头", "✊"},
    {"差劲", "👎"},
    {"爱你", "🤟"},
    {"NO", "🙅"},
    {"OK", "👌"},
    {"爱情", "💑"},
    {"飞吻", "😘"},
    {"跳跳", "💃"},
    {"发抖", "🥶"},
    {"怄火", "😡"},
    {"转圈", "💫"},
    {"磕头", "🙇"},
    {"回头", "🫥"},
    {"跳绳", "🤸"},
    {"投降", "🏳️"},
    {"激动", "🤩"},
    {"乱舞", "💃"},
    {"街舞", "🕺"},
    {"献吻", "😘"},
    {"挥手", "👋"},
    {"嘿哈", "😆"},
    {"捂脸", "🤦"},
    {"奸笑", "😏"},
    {"机智", "🤓"},
    {"皱眉", "😣"},
    {"耶", "✌️"},
    {"吃瓜", "🍉"},
    {"加油", "💪"},
    {"汗", "😓"},
    {"天啊", "😱"},
    {"Emm", "🤔"},
    {"旺柴", "🐶"},
    {"好的", "👌"},
    {"打脸", "😳"},
    {"哇", "😮"},
    {"666", "🎉"},
    {"苦涩", "🥲"},
    {"裂开", "🫠"},
    {"无语", "😑"},
    {"失望", "😞"},
    {"恐惧", "😨"},
    {"红包", "🧧"},
    {"鞭炮", "🧨"},
    {"烟花", "🎆"},
    {"發", "🀅"},
    {"福", "🧧"},
    {"蜡烛", "🕯️"},
    {"庆祝", "🎉"},
    {"糗大了", "😳"},
    {"左哼哼", "😤"},
    {"右哼哼", "😤"},
    {"快哭了", "😢"},
    {"左太极", "☯️"},
    {"右太极", "☯️"},
    {"社会社会", "🙃"},
    {"翻白眼", "🙄"},
    {"让我看看", "👀"},
    {"叹气", "\U0001F62E\u200D\U0001F4A8"},
};

}  // namespace

const TextMap<bool>& chatSystemAccounts() { return gSystemAccounts; }

bool isChatSystemAccount(std::string_view userName) {
  std::string u(userName);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::string_view(u).starts_with(weChatOfficialAccountPrefix) || find(gSystemAccounts, u) != nullptr;
}

const TextMap<std::string>& emojiAliases() { return gEmojiAliases; }
const TextReplacer& emojiReplacer() { return gEmojiReplacer; }

const re2::RE2& weChatAccountDirPattern() { return detail::requirePattern(gAccountDirPattern, "weChatAccountDirPattern"); }
const re2::RE2& appMessageTitlePattern() { return detail::requirePattern(gAppTitlePattern, "appMessageTitlePattern"); }
const re2::RE2& appMessageFieldPattern() { return detail::requirePattern(gAppFieldPattern, "appMessageFieldPattern"); }
const re2::RE2& groupSenderPattern() { return detail::requirePattern(gGroupSenderPattern, "groupSenderPattern"); }
const re2::RE2& chatRoomNamePattern() { return detail::requirePattern(gRoomNamePattern, "chatRoomNamePattern"); }
const re2::RE2& chatRoomNamePattern2() { return detail::requirePattern(gRoomNamePattern2, "chatRoomNamePattern2"); }
const re2::RE2& contactPhonePattern() { return detail::requirePattern(gPhonePattern, "contactPhonePattern"); }
const re2::RE2& weChatFileScanPattern() { return detail::requirePattern(gFileScanPattern, "weChatFileScanPattern"); }
const re2::RE2& businessProfilePattern() { return detail::requirePattern(gBusinessPattern, "businessProfilePattern"); }

TextMap<bool> makeVideoCodecTags() {
  TextMap<bool> m;
  for (const char* t : {"avc1", "avc3", "hvc1", "hev1"}) m[t] = true;
  return m;
}
const TextMap<bool>& videoCodecTags() { return gVideoCodecTags; }

const ZstdDecoder& chatZstdDecoder() {
  if (!gZstd) detail::notBuilt("chatZstdDecoder");
  return *gZstd;
}

const Bytes& silkHeaderSignature() { return gSilkSignature; }

bool isSilkData(ByteView data) {
  const Bytes& sig = gSilkSignature;
  if (sig.empty()) return false;
  if (data.size() >= sig.size() && std::memcmp(data.data(), sig.data(), sig.size()) == 0) return true;
  return data.size() > sig.size() && data[0] == 0x02 && std::memcmp(data.data() + 1, sig.data(), sig.size()) == 0;
}

namespace detail {

Status buildChatTables(const std::string& zstdDictDir) {
  gVideoCodecTags = makeVideoCodecTags();
  // Account folders are named by the 32-digit MD5 hex of the owner's user name.
  TRY(compilePattern(gAccountDirPattern, "weChatAccountDirPattern", R"re(^[0-9a-f]{32}$)re"));
  // A system message's text: the first stretch outside markup that holds a Han character.
  TRY(compilePattern(gAppTitlePattern, "appMessageTitlePattern", R"re([^<>]*\p{Han}[^<>]*)re"));
  // The <title> of an app message, with or without a CDATA section.
  TRY(compilePattern(gAppFieldPattern, "appMessageFieldPattern",
                     R"re((?s)<title>\s*(?:<!\[CDATA\[)?(.*?)(?:\]\]>)?\s*</title>)re"));
  // wxid_ ids, custom ids (a letter, then 5 to 19 letters, digits, "_" or "-"), and ids with a
  // domain such as @openim. Shorter words ("note", "https") are no sender.
  TRY(compilePattern(gGroupSenderPattern, "groupSenderPattern",
                     R"re(^(?:wxid_[A-Za-z0-9_-]{4,40}|[A-Za-z][A-Za-z0-9_-]{5,19}|[A-Za-z0-9_-]+@(?:openim|chatroom|stranger|im\.chatroom))$)re"));
  TRY(compilePattern(gRoomNamePattern, "chatRoomNamePattern",
                     R"re(<Member\s+UserName="([^"]+)"[^>]*>\s*<DisplayName>([^<]*)</DisplayName>)re"));
  TRY(compilePattern(gRoomNamePattern2, "chatRoomNamePattern2", R"re(<Member\s+UserName="([^"]+)")re"));
  TRY(compilePattern(gPhonePattern, "contactPhonePattern", R"re(\+?[0-9][0-9-]{5,18}[0-9])re"));

  gZstd = loadZstdDictionaries(zstdDictDir);

  TextMap<bool> accounts;
  accounts.reserve(45);
  for (const char* a : kSystemAccounts) accounts[a] = true;
  gSystemAccounts = std::move(accounts);

  TextMap<std::string> aliases;
  aliases.reserve(144);
  for (const auto& r : kEmoji) aliases.emplace(r.name, r.emoji);
  gEmojiAliases = std::move(aliases);

  std::vector<std::string> pairs;
  pairs.reserve(2 * gEmojiAliases.size());
  for (const auto& [name, emoji] : gEmojiAliases) {
    pairs.push_back("[" + name + "]");
    pairs.push_back(emoji);
  }
  gEmojiReplacer = TRY(TextReplacer::fromPairs(pairs));

  // Head images are served from the WeChat image hosts.
  TRY(compilePattern(gFileScanPattern, "weChatFileScanPattern",
                     R"re(https?://[A-Za-z0-9.-]*\.(?:qlogo|qpic)\.cn/[A-Za-z0-9_\-./%?=&~+]+)re"));
  TRY(compilePattern(gBusinessPattern, "businessProfilePattern",
                     R"re(https?://[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+)re"));
  return ok();
}

void buildSilkSignature() {
  gSilkSignature.assign(kSilkHeader, kSilkHeader + std::strlen(kSilkHeader));
}

}  // namespace detail
}  // namespace tovrax::tables
