#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "tables/chat.h"

namespace tovrax::tables {
namespace {

TEST(EmojiReplacer, ReplacesKnownTokensOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"今天[微笑][撇嘴]", "今天🙂😖"},
      {"[不存在的表情]", "[不存在的表情]"},
      {"[微笑", "[微笑"},
      {"微笑]", "微笑]"},
      {"[[微笑]]", "[🙂]"},
      {"[OK][NO][666]", "👌🙅🎉"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(emojiReplacer().replace(c.in), c.out) << c.in;
}

TEST(EmojiReplacer, KeepsVariationSelectors) {
  struct Case {
    const char* name;
    const char* emoji;
  };
  const Case cases[] = {
      {"害羞", "\u263A\uFE0F"}, {"爱心", "\u2764\uFE0F"},      {"太阳", "\u2600\uFE0F"},
      {"胜利", "\u270C\uFE0F"}, {"耶", "\u270C\uFE0F"},        {"投降", "\U0001F3F3\uFE0F"},
      {"蜡烛", "\U0001F56F\uFE0F"}, {"咖啡", "\u2615"},        {"闪电", "\u26A1"},
      {"左太极", "\u262F\uFE0F"}, {"右太极", "\u262F\uFE0F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emojiReplacer().replace(std::string("[") + c.name + "]"), c.emoji) << c.name;
    ASSERT_NE(find(emojiAliases(), c.name), nullptr);
  }
  EXPECT_EQ(emojiAliases().size(), 144u);
  EXPECT_EQ(emojiReplacer().pairCount(), emojiAliases().size());
}

TEST(TextReplacer, FirstPairInOrderWinsAndScanResumesAfterReplacement) {
  auto r = TextReplacer::fromPairs({"a", "X", "ab", "Y", "b", "Z"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->replace("ab"), "XZ");
  EXPECT_EQ(r->replace("cab"), "cXZ");
  auto r2 = TextReplacer::fromPairs({"ab", "1", "a", "2"});
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->replace("aab"), "21");
  // Replacements are not scanned again.
  auto r3 = TextReplacer::fromPairs({"a", "aa"});
  EXPECT_EQ(r3->replace("aa"), "aaaa");
}

TEST(TextReplacer, OddNumberOfTextsIsAnError) {
  auto r = TextReplacer::fromPairs({"a", "b", "c"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("odd"), std::string::npos);
}

TEST(ChatSystemAccounts, LowerCasedMembersAndOfficialAccounts) {
  EXPECT_EQ(chatSystemAccounts().size(), 45u);
  struct Case {
    const char* name;
    bool system;
  };
  const Case cases[] = {
      {"weixin", true},  {"WEIXIN", true},      {"WeiBo", true},        {"filehelper", true},
      {"gh_0123abcd", true}, {"GH_abc", true},  {"wxid_abc123", false}, {"", false},
      {"123@chatroom", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isChatSystemAccount(c.name), c.system) << c.name;
  for (const char* given : {"weixin", "qqmail", "newsapp", "blogapp", "lbsapp", "voipapp", "meishi", "qqsync",
                            "wxitil", "weibo"})
    EXPECT_NE(find(chatSystemAccounts(), given), nullptr) << given;
}

TEST(SilkHeader, AcceptsSignatureAtStartOrAfterOneMarkerByte) {
  const std::string sig = "#!SILK_V3";
  EXPECT_EQ(std::string(silkHeaderSignature().begin(), silkHeaderSignature().end()), sig);
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    Bytes data;
    bool silk;
  };
  const Case cases[] = {
      {bytes(sig + "\x0a\x00"), true},
      {bytes(sig), true},
      {bytes("\x02" + sig + "xyz"), true},
      {bytes("\x02" + sig), true},
      {bytes("\x02#!SILK"), false},
      {bytes("\x03" + sig), false},
      {bytes("#!AMR\n"), false},
      {bytes(""), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(isSilkData(cases[i].data), cases[i].silk) << "case " << i;
}

TEST(VideoCodecTags, HoldsTheH264AndHevcSampleEntries) {
  EXPECT_EQ(videoCodecTags().size(), 4u);
  for (const char* t : {"avc1", "avc3", "hvc1", "hev1"}) EXPECT_NE(find(videoCodecTags(), t), nullptr);
  EXPECT_EQ(find(videoCodecTags(), "mp4a"), nullptr);
}

TEST(ChatPatterns, AccountFoldersAndSenders) {
  EXPECT_TRUE(RE2::PartialMatch("0123456789abcdef0123456789abcdef", weChatAccountDirPattern()));
  EXPECT_FALSE(RE2::PartialMatch("0123456789abcdef0123456789abcde", weChatAccountDirPattern()));
  EXPECT_FALSE(RE2::PartialMatch("x0123456789abcdef0123456789abcdef", weChatAccountDirPattern()));
  struct Case {
    const char* sender;
    bool ok;
  };
  const Case cases[] = {
      {"wxid_abc123xyz", true}, {"zhangsan_88", true}, {"abc@openim", true},
      {"https", false},         {"note", false},       {"1234567", false}, {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RE2::PartialMatch(c.sender, groupSenderPattern()), c.ok) << c.sender;
}

TEST(ChatPatterns, MessageTexts) {
  std::string title;
  EXPECT_TRUE(RE2::PartialMatch("<msg><appmsg><title><![CDATA[周末 聚会]]></title></appmsg></msg>",
                                appMessageFieldPattern(), &title));
  EXPECT_EQ(title, "周末 聚会");
  EXPECT_TRUE(RE2::PartialMatch("<msg><appmsg><title>Plain &amp; title</title>", appMessageFieldPattern(), &title));
  EXPECT_EQ(title, "Plain &amp; title");

  re2::StringPiece text("<sysmsg type=\"revokemsg\"><content>\"小王\" 撤回了一条消息</content></sysmsg>");
  re2::StringPiece m;
  ASSERT_TRUE(appMessageTitlePattern().Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1));
  EXPECT_EQ(std::string(m), "\"小王\" 撤回了一条消息");
}

TEST(ChatPatterns, RoomMembersPhonesAndUrls) {
  const std::string room =
      "<RoomData><Member UserName=\"wxid_a1\"><DisplayName>阿一</DisplayName></Member>"
      "<Member UserName=\"wxid_b2\"></Member><Member UserName=\"wxid_c3\"><DisplayName>C</DisplayName></Member>";
  re2::StringPiece in(room);
  std::string user, name;
  std::vector<std::pair<std::string, std::string>> named;
  while (RE2::FindAndConsume(&in, chatRoomNamePattern(), &user, &name)) named.emplace_back(user, name);
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{{"wxid_a1", "阿一"}, {"wxid_c3", "C"}}));
  in = room;
  std::vector<std::string> ids;
  while (RE2::FindAndConsume(&in, chatRoomNamePattern2(), &user)) ids.push_back(user);
  EXPECT_EQ(ids, (std::vector<std::string>{"wxid_a1", "wxid_b2", "wxid_c3"}));

  re2::StringPiece phones("tel +8613800138000 or 010-12345678, id 42");
  std::vector<std::string> found;
  while (RE2::FindAndConsume(&phones, "(" + contactPhonePattern().pattern() + ")", &user)) found.push_back(user);
  EXPECT_EQ(found, (std::vector<std::string>{"+8613800138000", "010-12345678"}));

  std::string blob = std::string("\x01\x02headimg\x00", 10) + "http://wx.qlogo.cn/mmhead/ver_1/AbC-12_x/132" +
                     std::string(1, '\0') + "https://evil.example.com/x.png";
  re2::StringPiece scan(blob);
  std::string url;
  ASSERT_TRUE(RE2::FindAndConsume(&scan, "(" + weChatFileScanPattern().pattern() + ")", &url));
  EXPECT_EQ(url, "http://wx.qlogo.cn/mmhead/ver_1/AbC-12_x/132");
  EXPECT_FALSE(RE2::FindAndConsume(&scan, "(" + weChatFileScanPattern().pattern() + ")", &url));

  std::string site;
  std::string profile = std::string("\x08\x01") + "https://shop.example.com/a?b=1" + std::string(1, '\0') + "tail";
  EXPECT_TRUE(RE2::PartialMatch(profile,
                                "(" + businessProfilePattern().pattern() + ")", &site));
  EXPECT_EQ(site, "https://shop.example.com/a?b=1");
}

}  // namespace
}  // namespace tovrax::tables
