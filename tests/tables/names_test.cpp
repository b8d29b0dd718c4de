#include <gtest/gtest.h>

#include "tables/names.h"

namespace tovrax::tables {
namespace {

TEST(AppNames, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  LOGD \t", "logd"},
      {"com.apple.MobileSafari", "mobilesafari"},
      {"Com.Apple.Find My", "findmy"},
      {"com.apple.Weather.WidgetExtension", "weather.widgetextension"},
      {"com.example.app", "com.example.app"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAppName(c.in), c.out) << c.in;
}

TEST(AppNames, ProcessAndAppLookups) {
  EXPECT_NE(find(processDisplayNames(), normalizeAppName(" LOGD ")), nullptr);
  EXPECT_EQ(processDisplayName("siri", true), "Siri");
  EXPECT_EQ(processDisplayName("MAILD", false), "邮件");  // second table
  EXPECT_EQ(processDisplayName("wifid", true), "Wi-Fi");
  EXPECT_EQ(processDisplayName("nosuchdaemond", true), "");
  EXPECT_EQ(appDisplayName("com.apple.Bridge", true), "Watch");
  EXPECT_EQ(appDisplayName("com.apple.Bridge", false), "Watch");
  EXPECT_EQ(appDisplayName("com.apple.findmy", true), "Find My");
  EXPECT_EQ(appDisplayName("com.apple.findmy", false), "查找");
  EXPECT_EQ(appDisplayName("com.apple.mobilesafari", true), "Safari");
  EXPECT_EQ(appDisplayName("com.example.unknown", true), "");
}

TEST(AppNames, TablesHoldTheGivenKeys) {
  EXPECT_EQ(appDisplayNames().size(), 43u);
  for (const char* k : {"ibooks", "music", "maps", "weather", "camera", "fitness", "health", "findmy", "stocks",
                        "tips", "home", "bridge", "journal", "invites", "videos", "tv", "compass", "measure", "news"})
    EXPECT_NE(find(appDisplayNames(), k), nullptr) << k;
  for (const char* k : {"siri", "webapp", "chronod", "kbd", "logd", "lsd", "trustd", "timed", "powerd", "aned",
                        "dasd", "biomed", "searchd", "triald", "assetsd", "wifid", "misd", "hotspot", "apsd",
                        "imagent", "geod", "cloudd", "akd", "passd", "tipsd", "healthd", "dmd", "afcd", "fitcore",
                        "asd", "bcmwlan", "bootpd", "dhcp6d", "configd", "gpsd", "homed", "idcredd", "inputui",
                        "linkd", "lskdd", "lskdp7d", "mlhostd", "musicd", "nearbyd", "notifyd", "ptpd", "shazamd",
                        "swcd", "tccd"})
    EXPECT_NE(find(processDisplayNames(), k), nullptr) << k;
  for (const char* k : {"mail", "maild", "atc", "backupd", "bird", "budd", "heard", "authkit", "parsecd", "gamed",
                        "willowd", "sbd", "memoji", "iap2d", "iapd", "remindd", "tzd", "keybagd", "remoted", "seputil"})
    EXPECT_NE(find(processDisplayNames2(), k), nullptr) << k;
  for (const auto& [k, v] : processDisplayNames()) {
    EXPECT_EQ(normalizeAppName(k), k) << "key not normalised: " << k;
    EXPECT_FALSE(v.zh.empty() || v.en.empty()) << k;
  }
}

TEST(AppNames, PrefixFallback) {
  EXPECT_EQ(prefixDisplayName("com.apple.siri.SiriUIService", true, false), "Siri");
  EXPECT_EQ(prefixDisplayName("com.apple.WebKit.WebContent", true, false), "Web Content");
  // Records whose prefix is a nano name apply only to system-style names.
  ASSERT_NE(find(nanoNames(), "nano"), nullptr);
  EXPECT_EQ(prefixDisplayName("com.apple.NanoWeather", true, false), "");
  EXPECT_EQ(prefixDisplayName("com.apple.NanoWeather", true, true), "Apple Watch");
  EXPECT_EQ(prefixDisplayName("com.example.thing", true, true), "");
  const auto& p = appNamePrefixes();
  auto siri = std::find_if(p.begin(), p.end(), [](const AppNamePrefix& r) { return r.prefix == "siri."; });
  ASSERT_NE(siri, p.end());
  EXPECT_EQ(siri->nameZh, "Siri");
  EXPECT_EQ(siri - p.begin(), 8);
}

}  // namespace
}  // namespace tovrax::tables
