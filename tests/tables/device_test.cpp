#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tables/device.h"
#include "tables/tables.h"

namespace tovrax::tables {
namespace {

TEST(MonitorTables, RecordSizeLimit) {
  EXPECT_EQ(recordSizeLimit(), 4160749568);
  EXPECT_EQ(maxDropFileSize - recordSizeLimit(), 134217728);
  EXPECT_FALSE(recordSizeReached(4160749567));
  EXPECT_TRUE(recordSizeReached(4160749568));
  EXPECT_TRUE(recordSizeReached(maxDropFileSize));
}

TEST(MonitorTables, RecordAndProcessKeys) {
  ASSERT_EQ(monitorRecordKeys().size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& [kind, keys] : monitorRecordKeys()) sizes.push_back(keys.size());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 5, 9}));
  for (const auto& [kind, keys] : monitorRecordKeys()) {
    if (keys.size() == 5) {
      EXPECT_EQ(keys[3], "readOps");
    }
  }
  ASSERT_EQ(pidKeys().size(), 6u);
  EXPECT_EQ(pidKeys()[0], "pid");
  EXPECT_EQ(pidKeys()[1], "Pid");
  ASSERT_EQ(pidNameKeys().size(), 6u);
  EXPECT_EQ((std::vector<std::string>(pidNameKeys().begin(), pidNameKeys().begin() + 4)),
            (std::vector<std::string>{"pid", "Pid", "name", "Name"}));
  for (const auto& k : pidKeys()) EXPECT_FALSE(k.empty());
  for (const auto& k : pidNameKeys()) EXPECT_FALSE(k.empty());
}

TEST(PowerLogTables, BundleIdentifierRule) {
  struct Case {
    const char* name;
    bool bundleId;
  };
  const Case cases[] = {
      {"com.tencent.xin", true},
      {"com.example.app.pro", true},
      {"com.example", false},
      {"example", false},
      {"com.example.webkit.helper", false},
      {"org.webkit.content.x", false},
      {"com.example.agent.x", false},
      {"com.example.prewarm.x", false},
      {"com.apple.mobilesafari", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBundleIdLike(c.name), c.bundleId) << c.name;
  ASSERT_EQ(bundleIdExclusions().size(), 13u);
  EXPECT_EQ(bundleIdExclusions()[1], "webkit");
  EXPECT_EQ(bundleIdExclusions()[5], ".agent.");
  EXPECT_EQ(bundleIdExclusions()[8], "prewarm");
  for (const auto& e : bundleIdExclusions()) EXPECT_FALSE(e.empty());
}

TEST(PowerLogTables, FileNamePartsAndPlaceholders) {
  EXPECT_TRUE(RE2::PartialMatch("2024-03-09", powerLogNamePattern()));
  EXPECT_FALSE(RE2::PartialMatch("2024-3-9", powerLogNamePattern()));
  EXPECT_FALSE(RE2::PartialMatch("x2024-03-09", powerLogNamePattern()));
  EXPECT_TRUE(RE2::PartialMatch("14-05", powerLogNamePattern2()));
  EXPECT_TRUE(RE2::PartialMatch("14-05-33", powerLogNamePattern2()));
  EXPECT_FALSE(RE2::PartialMatch("2024-03-09", powerLogNamePattern2()));
  std::string date;
  ASSERT_EQ(powerLogDatePattern().NumberOfCapturingGroups(), 1);
  EXPECT_TRUE(RE2::FullMatch("2024-03-09T14-05-33", powerLogDatePattern(), &date));
  EXPECT_EQ(date, "2024-03-09");
  EXPECT_TRUE(RE2::FullMatch("2024-03-09", powerLogDatePattern(), &date));
  EXPECT_FALSE(RE2::PartialMatch("5E3B6F1A", powerLogDatePattern()));

  for (const char* p : {"<private>", "12345", "(null)", "Unknown", "6F9619FF-8B86-D011-B42D-00C04FC964FF"})
    EXPECT_TRUE(RE2::PartialMatch(p, bundleIdPattern())) << p;
  for (const char* p : {"com.tencent.xin", "MobileSafari", "backboardd", "unknownapp"})
    EXPECT_FALSE(RE2::PartialMatch(p, bundleIdPattern())) << p;

  EXPECT_EQ(powerLogTimeColumns().size(), 4u);
  EXPECT_EQ(powerLogTimestampColumns().size(), 6u);
  EXPECT_EQ(powerLogTextColumns().size(), 15u);
  EXPECT_EQ(powerLogUnwindowedTables().size(), 2u);
}

TEST(DeviceTables, ProductionCodesAndProfiles) {
  int year = 0, week = 0, day = 0;
  EXPECT_TRUE(RE2::PartialMatch("F8Y8217XYZ1234", productionDatePattern(), &year, &week, &day));
  EXPECT_EQ(year, 8);
  EXPECT_EQ(week, 21);
  EXPECT_EQ(day, 7);
  EXPECT_FALSE(RE2::PartialMatch("F8Y", productionDatePattern()));
  EXPECT_FALSE(RE2::PartialMatch("F8Y8218XYZ", productionDatePattern()));  // weekday 8
  ASSERT_EQ(profileInstallTable().size(), 1u);
  EXPECT_NE(find(profileInstallTable(), "BatteryLife"), nullptr);
}

TEST(TablesInit, RunsOnceAndKeepsItsResult) {
  EXPECT_TRUE(initAll("/nonexistent").has_value());
  EXPECT_EQ(recordSizeLimit(), 4160749568);
  auto dir = defaultResourceDir();
  EXPECT_EQ(dir.filename(), "resources");
  EXPECT_EQ(zstdDictionaryDir(dir).filename(), "zstd");
}

}  // namespace
}  // namespace tovrax::tables
