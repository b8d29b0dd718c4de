// Reply payload parsing, number texts, slash paths and name patterns of the file-service client.
#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "services/afc.h"

namespace tovrax {
namespace {

using namespace afc;
using namespace std::string_view_literals;

// The view does not own its bytes. That works here because the literals passed in live for the
// whole program, and their "sv" suffix keeps the zero bytes inside them.
ByteView bv(std::string_view s) { return asBytes(s); }

TEST(AfcParseTest, NameListSkipsDotsAndEmptyNamesAndAnUnterminatedTail) {
  // Splits into ".", "..", "a", an empty piece and "b"; the final "c" has no zero byte after it,
  // so it may be half a name and is dropped.
  EXPECT_EQ(splitNulStrings(bv(".\0..\0a\0\0b\0c"sv)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitNulStrings(bv("z\0a\0"sv)), (std::vector<std::string>{"z", "a"}));  // device order kept
  EXPECT_TRUE(splitNulStrings({}).empty());
}

TEST(AfcParseTest, KeyValueList) {
  struct Case {
    std::string_view payload;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // The zero bytes are written "\000" because an octal escape takes up to three digits: "\0001" is
  // a zero byte and then "1", whereas "\01" would be a single byte of value 1.
  Case cases[] = {
      {"a\0001\0b\0002\0"sv, {{"a", "1"}, {"b", "2"}}},
      {"a\0001\0b\0002"sv, {{"a", "1"}}},        // value cut short: the last key is ignored
      {"a\0001\0b"sv, {{"a", "1"}}},             // key cut short
      {"a\0001\0\0x\0b\0002\0"sv, {{"a", "1"}}},  // an empty key ends the list
      {"a\0\0"sv, {{"a", ""}}},                  // empty values are kept
  };
  for (auto& c : cases) EXPECT_EQ(parseKeyValues(bv(c.payload)), c.want) << c.payload.size();
}

TEST(AfcParseTest, StatPairs) {
  AfcFileInfo info;
  // The literal is split after "st_mode\0" because the digits that follow would join the escape:
  // "\00755" reads as byte 7 and then "55". Pairs with an unknown key are passed over without
  // ending the list.
  parseAfcStatPairs(bv("st_size\0001234\0st_blocks\08\0st_nlink\0002\0st_ifmt\0S_IFLNK\0st_mode\0" "0755\0"
                       "st_mtime\0001700000000000000000\0st_birthtime\0001600000000000000000\0LinkTarget\0../x\0"
                       "unknown\0zzz\0st_size\0004321\0"sv),
                    info);
  EXPECT_EQ(info.Type, "S_IFLNK");
  EXPECT_EQ(info.Size, 4321);  // a later pair overwrites an earlier one
  EXPECT_EQ(info.Blocks, 8);
  EXPECT_EQ(info.Nlink, 2);
  // "0755" is read as octal: 7 * 64 + 5 * 8 + 5 = 493.
  EXPECT_EQ(info.Mode, 493u);
  EXPECT_EQ(info.MTimeNs, 1700000000000000000);
  EXPECT_EQ(info.BTimeNs, 1600000000000000000);
  EXPECT_EQ(info.LinkTarget, "../x");
  EXPECT_TRUE(info.IsLink());
  EXPECT_FALSE(info.IsDir());
}

TEST(AfcParseTest, TypeTestsCompareTheWholeText) {
  for (const char* t : {"S_IFDIR ", "s_ifdir", "S_IFDIRX", ""}) {
    AfcFileInfo i;
    i.Type = t;
    EXPECT_FALSE(i.IsDir()) << t;
  }
}

TEST(AfcParseTest, NumberTexts) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct S {
    const char* text;
    int64_t want;
  };
  // The whole text has to be a number, so "12x" gives 0 and not 12. Values out of range stop at
  // the nearest limit instead of wrapping: 9223372036854775808 is one above the maximum and yields
  // the maximum.
  for (auto [t, w] : {S{"42", 42}, S{"-5", -5}, S{"+7", 7}, S{"", 0}, S{"12x", 0}, S{"abc", 0},
                      S{"9223372036854775807", kMax}, S{"9223372036854775808", kMax},
                      S{"99999999999999999999999", kMax}, S{"-9223372036854775808", kMin},
                      S{"-9223372036854775809", kMin}})
    EXPECT_EQ(parseSigned(t), w) << t;

  struct M {
    const char* text;
    uint32_t want;
  };
  // The prefix selects the base: "0755" is octal, "16877" decimal, "0x1ff" hexadecimal, "0b101"
  // binary and "0o17" octal again. "089" gives 0 because 8 is not an octal digit, and "0x" gives 0
  // because no digit follows. Values above 32 bits stop at 4294967295.
  for (auto [t, w] : {M{"0755", 493}, M{"16877", 16877}, M{"rwx", 0}, M{"0x1ff", 511}, M{"0X1FF", 511},
                      M{"0b101", 5}, M{"0o17", 15}, M{"0", 0}, M{"089", 0}, M{"4294967295", 4294967295u},
                      M{"4294967296", 4294967295u}, M{"-1", 0}, M{"0x", 0}})
    EXPECT_EQ(parseMode(t), w) << t;

  struct U {
    const char* text;
    uint64_t want;
  };
  // A negative text gives 0; it does not wrap round to a huge size.
  for (auto [t, w] : {U{"128000000000", 128000000000ULL}, U{"18446744073709551615", UINT64_MAX},
                      U{"18446744073709551616", UINT64_MAX}, U{"-1", 0}, U{"1.5", 0}})
    EXPECT_EQ(parseUnsigned(t), w) << t;
}

TEST(AfcParseTest, DeviceInfo) {
  AfcDeviceInfo info = parseDeviceInfo(
      bv("Model\0iPhone10,3\0FSTotalBytes\000255937544192\0FSFreeBytes\000100000000000\0FSBlockSize\0004096\0"sv));
  EXPECT_EQ(info, (AfcDeviceInfo{"iPhone10,3", 255937544192ULL, 100000000000ULL, 4096}));
  // Keys may come in any order. The unreadable total becomes 0, the oversized free count stops at
  // the maximum, and the keys that are absent keep their defaults.
  EXPECT_EQ(parseDeviceInfo(bv("FSFreeBytes\0999999999999999999999\0FSTotalBytes\0x\0"sv)),
            (AfcDeviceInfo{"", 0, UINT64_MAX, 0}));
}

TEST(AfcParseTest, StatNameIsTheLastElement) {
  EXPECT_EQ(statName("/a/b/x"), "x");
  // Nothing follows the last slash, so the text is returned whole rather than as an empty name.
  EXPECT_EQ(statName("/a/b/"), "/a/b/");
  EXPECT_EQ(statName("x"), "x");
  EXPECT_EQ(statName("/"), "/");
}

TEST(AfcParseTest, SlashPaths) {
  struct J {
    const char* dir;
    const char* name;
    const char* want;
  };
  // The joined text is cleaned as well: "/a/b" and "../c" make "/a/b/../c", which becomes "/a/c".
  // A rooted path cannot climb above "/", but a relative one can, so "a" with "../.." leaves "..".
  for (auto [d, n, w] : {J{"/a", "b", "/a/b"}, J{"/a/", "b", "/a/b"}, J{"/", "b", "/b"}, J{"a//b", "c/", "a/b/c"},
                         J{"/a/b", "../c", "/a/c"}, J{"/a", "../../..", "/"}, J{"a", "../..", ".."},
                         J{"", "b", "b"}, J{"/a", "", "/a"}, J{".", "x", "x"}})
    EXPECT_EQ(joinPath(d, n), w) << d << " + " << n;
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("/./a/./"), "/a");
  EXPECT_EQ(dirPath("/a/b/l"), "/a/b");
  EXPECT_EQ(dirPath("l"), ".");
  EXPECT_EQ(dirPath("/l"), "/");
}

TEST(AfcParseTest, NamePatterns) {
  struct P {
    const char* pattern;
    const char* name;
    int want;  // 1 match, 0 no match, -1 malformed
  };
  // Malformed has to stay distinct from no match: "ab[" on "xy" already differs at the first
  // letter, yet it must report the bad pattern.
  P cases[] = {
      {"", "", 1},
      {"*", "anything.ips", 1},
      {"*", "", 1},
      {"*.ips", "JetsamEvent-2024.ips", 1},
      {"*.ips", "a.ips.synced", 0},
      {"a?c", "abc", 1},
      {"a?c", "ac", 0},
      {"?", "\xc3\xa9", 1},  // one character, two bytes
      {"[a-c]x", "bx", 1},
      {"[a-c]x", "dx", 0},
      {"[^a-c]x", "dx", 1},
      {"[^a-c]x", "ax", 0},
      {"[abc]", "c", 1},
      {"\\*", "*", 1},
      {"\\*", "a", 0},
      {"[\\]]", "]", 1},
      {"*a*b", "xaxxb", 1},
      {"*a*b", "xaxx", 0},
      {"*/x", "a/x", 1},
      {"*x", "a/x", 0},  // a star does not cross "/"
      {"[", "[", -1},
      {"[]", "x", -1},
      {"[a-]", "a", -1},
      {"x\\", "x", -1},
      {"ab[", "xy", -1},  // malformed even when the start does not match
      {"*[", "abc", -1},
  };
  for (auto& c : cases) {
    auto r = matchPattern(c.pattern, c.name);
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.pattern << " on " << c.name;
    } else {
      ASSERT_TRUE(r) << c.pattern << ": " << r.error().text();
      EXPECT_EQ(*r, c.want == 1) << c.pattern << " on " << c.name;
    }
  }
  // Runs of stars must not backtrack exponentially (a listing pattern comes from the page).
  auto slow = matchPattern("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'));
  // The name holds 200 letters "a" and no "b", so every way of dividing it among the stars fails.
  // A matcher that tried them all would not finish in useful time, and that would show as a
  // hanging test.
  ASSERT_TRUE(slow);
  EXPECT_FALSE(*slow);
}

TEST(AfcParseTest, SafeEntryNames) {
  // Dots are refused only as the exact names "." and "..", so "..." and ".hidden" pass.
  for (std::string_view n : {"a", "a.b", "...", ".hidden", "a b"}) EXPECT_TRUE(isSafeEntryName(n)) << n;
  // The "sv" suffix matters for "a\0b": without it the name would end at the zero byte and be
  // tested as plain "a".
  for (std::string_view n : {""sv, "."sv, ".."sv, "a/b"sv, "../x"sv, "/"sv, "a\0b"sv})
    EXPECT_FALSE(isSafeEntryName(n)) << n;
}

TEST(AfcParseTest, FileInfoJsonUsesTheFieldNamesInOrder) {
  // The values are given by position, so this line and the expected text both depend on the order
  // of the struct's fields. The times must come out as full integers, with no rounding or
  // exponent.
  AfcFileInfo i{"a.ips", "S_IFREG", 33188, 12, 8, 1, 1700000000000000000, 1600000000000000000, ""};
  EXPECT_EQ(json::dumps(json::encode(i)),
            "{\"Name\":\"a.ips\",\"Type\":\"S_IFREG\",\"Mode\":33188,\"Size\":12,\"Blocks\":8,\"Nlink\":1,"
            "\"MTimeNs\":1700000000000000000,\"BTimeNs\":1600000000000000000,\"LinkTarget\":\"\"}");
}

}  // namespace
}  // namespace tovrax
