/*
 * Pins down how user-visible texts are looked up: the English and Chinese tables must match entry
 * for entry, and a lookup goes by the UI language set at that moment. That language is
 * process-wide, so the fixture puts it back to zh-CN around its tests. Setting it takes exactly
 * one of two tags, while the locale tests cover the looser path in which environment variables are
 * read, cleaned and reduced to one of those tags.
 */
#include "app/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "app/entry.h"

namespace tovrax::app {
namespace {

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetUiLanguage("zh-CN")); }
  void TearDown() override { ASSERT_TRUE(SetUiLanguage("zh-CN")); }
};

TEST_F(CatalogueTest, BothCataloguesHoldTheSameIdsInTheSameOrder) {
  auto en = englishCatalogue();
  auto zh = chineseCatalogue();
  ASSERT_TRUE(checkCatalogues(en, zh)) << checkCatalogues(en, zh).error().text();
  // This has to be an assertion that ends the test, since the loop below indexes both tables by
  // the size of the first.
  ASSERT_EQ(en.size(), zh.size());
  for (size_t i = 0; i < en.size(); ++i) EXPECT_EQ(en[i].id, zh[i].id) << "entry " << i;
}

TEST_F(CatalogueTest, EveryIdHasARealTextInBothLanguages) {
  for (auto cat : {englishCatalogue(), chineseCatalogue()}) {
    for (const auto& e : cat) {
      EXPECT_FALSE(e.text.empty()) << e.id;
      // An unknown id is returned as itself by a lookup, so a text equal to its id would look to
      // the user like a missing entry.
      EXPECT_NE(e.text, e.id) << "text left as its id: " << e.id;
    }
  }
}

TEST_F(CatalogueTest, TextsKeepTheirPlaceholdersInBothLanguages) {
  // A caller fills the same placeholders whatever the language, so both must carry them alike.
  auto count = [](std::string_view s, std::string_view what) {
    size_t n = 0;
    // Restarting one past the last hit finds repeats as well: a text with two "%s" gives 2, so a
    // translation that drops one of them is noticed.
    for (size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  auto en = englishCatalogue();
  auto zh = chineseCatalogue();
  for (size_t i = 0; i < en.size(); ++i)
    for (std::string_view ph : {"%s", "%d"})
      EXPECT_EQ(count(en[i].text, ph), count(zh[i].text, ph)) << en[i].id << " " << ph;
}

TEST_F(CatalogueTest, CheckRefusesCataloguesThatDisagree) {
  const CatalogueEntry a[] = {{"one", "1"}, {"two", "2"}};
  const CatalogueEntry shorter[] = {{"one", "1"}};
  const CatalogueEntry swapped[] = {{"two", "2"}, {"one", "1"}};
  // Passed as both languages below, so that sizes and order agree and the repeated id is the only
  // ground left for refusal. The empty id is tested the same way.
  const CatalogueEntry twice[] = {{"one", "1"}, {"one", "1"}};
  const CatalogueEntry emptyId[] = {{"", "1"}, {"two", "2"}};
  struct Case {
    const char* name;
    std::span<const CatalogueEntry> en, zh;
  } cases[] = {
      {"size", a, shorter},
      {"order", a, swapped},
      {"duplicate", twice, twice},
      {"empty id", emptyId, emptyId},
  };
  for (const auto& c : cases) EXPECT_FALSE(checkCatalogues(c.en, c.zh)) << c.name;
  // The accepted pair shows that the refusals above come from the defects and not from the small
  // size of the tables.
  EXPECT_TRUE(checkCatalogues(a, a));
}

TEST_F(CatalogueTest, StartsInChinese) {
  EXPECT_EQ(Localize("timeout"), "连接超时，请重启托瓦助手");
  EXPECT_FALSE(IsEnglish());
  EXPECT_EQ(currentUiLanguage(), "zh-CN");
}

TEST_F(CatalogueTest, SwitchingToEnglishChangesLookups) {
  ASSERT_TRUE(SetUiLanguage("en-US"));
  EXPECT_EQ(Localize("update_not_newer"), "You are already on the latest version.");
  EXPECT_TRUE(IsEnglish());
  ASSERT_TRUE(SetUiLanguage("zh-CN"));
  EXPECT_EQ(Localize("update_not_newer"), "当前已是最新版本，无需更新");
  EXPECT_FALSE(IsEnglish());
}

TEST_F(CatalogueTest, RefusedLanguagesNameTheValueAndChangeNothing) {
  // Starting from English makes a wrong fallback visible: a refused tag that reset the language to
  // zh-CN would fail the checks in the loop.
  ASSERT_TRUE(SetUiLanguage("en-US"));
  for (const char* bad : {"en-us", "zh", "zh-TW", "", "EN-US", "en-US "}) {
    auto st = SetUiLanguage(bad);
    ASSERT_FALSE(st) << bad;
    // The error must quote the value as it was given. For the empty string this looks for two
    // adjacent quotes, and for "en-US " the trailing space has to survive.
    EXPECT_NE(st.error().text().find(std::string("\"") + bad + "\""), std::string::npos) << st.error().text();
    EXPECT_TRUE(IsEnglish()) << bad;
    EXPECT_EQ(Localize("export_no_data"), "Nothing to export");
  }
}

TEST_F(CatalogueTest, UnknownTextsComeBackUnchanged) {
  // Callers can therefore pass any text through a lookup, such as a sentence from the device. Ids
  // are case-sensitive: "timeout" is one, "TIMEOUT" is not.
  for (const char* s : {"no_such_id", "", "The device said no.", "TIMEOUT"}) EXPECT_EQ(Localize(s), s);
}

TEST_F(CatalogueTest, FormatTextsComeBackWithPlaceholders) {
  ASSERT_TRUE(SetUiLanguage("en-US"));
  EXPECT_EQ(Localize("restore_serial_mismatch"),
            "Can't restore: this backup belongs to device %s, but the connected device is %s. Connect the matching "
            "device before restoring.");
}

TEST_F(CatalogueTest, ShellIdsExistInBothLanguages) {
  std::vector<std::string_view> ids = {"application_title", "config_incomplete", "dirveInstalled"};
  // The notice ids are taken from the constant that the start-up code uses, so an id added there
  // is checked here without a change.
  for (auto id : kDaemonNoticeIds) ids.push_back(id);
  for (auto id : ids) {
    EXPECT_TRUE(catalogueHas("en-US", id)) << id;
    EXPECT_TRUE(catalogueHas("zh-CN", id)) << id;
  }
}

TEST_F(CatalogueTest, LookupsDuringALanguageSwitchSeeOneLanguageOrTheOther) {
  const std::string en = "Nothing to export", zh = "没有可导出的数据";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // Readers only count mismatches. The verdict is given on the main thread after the joins,
      // when the counter can no longer change.
      while (!stop) {
        std::string s = Localize("export_no_data");
        if (s != en && s != zh) ++bad;
      }
    });
  // Even steps select Chinese and odd ones English, so step 1999 leaves English set until the
  // fixture's clean-up.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(SetUiLanguage(i % 2 ? "en-US" : "zh-CN"));
  // The readers loop until they see this flag, so it must be set before the joins or they would
  // wait for ever.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

TEST(LanguageTag, NormalizesToOneOfTheTwoLanguages) {
  // Only a leading "zh", in either case, leads to Chinese, whatever region or script follows.
  // Everything else ends in English, including other languages, the lone "z" and the empty tag.
  const std::map<std::string, std::string> cases = {
      {"zh", "zh-CN"},    {"Zh", "zh-CN"},    {"zh-Hans-CN", "zh-CN"}, {"zh-TW", "zh-CN"}, {"ZH_hk", "zh-CN"},
      {"en", "en-US"},    {"en-GB", "en-US"}, {"fr-FR", "en-US"},      {"ja-JP", "en-US"}, {"z", "en-US"},
      {"", "en-US"},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(normalizeLanguageTag(tag), want) << tag;
}

TEST(LanguageTag, PreferredLocaleFollowsLcAllThenLcMessagesThenLang) {
  // The first variable that is set and not empty decides. Encoding and modifier are cut off and
  // the underscore becomes a hyphen, so "zh_TW.Big5@x" gives "zh-TW"; "C" and "POSIX" count as
  // en-US. With nothing set there is no answer rather than a default.
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  } cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "zh_CN"}, {"LANG", "zh_CN"}}, "en-GB"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "zh_TW.Big5@x"}, {"LANG", "en_US"}}, "zh-TW"},
      {{{"LANG", "C"}}, "en-US"},
      {{{"LANG", "POSIX"}}, "en-US"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // Null stands for an unset variable, as with getenv, which keeps it apart from one that is
      // set but empty.
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(preferredLocale(env), c.want);
  }
}

TEST_F(CatalogueTest, DetectionSetsTheLanguageOrKeepsItWithoutALocale) {
  auto env = [](std::map<std::string, std::string> m) {
    // The map is captured by copy because the returned pointers refer to strings inside it; they
    // stay valid as long as the closure does.
    return [m](const char* name) -> const char* {
      auto it = m.find(name);
      return it == m.end() ? nullptr : it->second.c_str();
    };
  };
  detectUiLanguage(env({{"LANG", "en_US.UTF-8"}}));
  EXPECT_TRUE(IsEnglish());
  // Without a locale the current language stays. English is active here, so a reset to zh-CN would
  // show.
  detectUiLanguage(env({}));
  EXPECT_TRUE(IsEnglish());
  detectUiLanguage(env({{"LC_ALL", "zh_CN.UTF-8"}}));
  EXPECT_FALSE(IsEnglish());
}

}  // namespace
}  // namespace tovrax::app
