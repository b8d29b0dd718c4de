// Rows of several tables of a day with app names, the user-app filter and the App Store names,
// through the bound methods on the selected device's archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "app/catalogue.h"
#include "archive_env.h"
#include "fakes/http/http_server.h"
#include "powerlog/app_names.h"
#include "powerlog/service.h"
#include "powerlog/user_apps.h"
#include "workbench/appstore.h"
#include "workbench/registry.h"

namespace tovrax::powerlog {
namespace {

constexpr const char* kRunTime = "PLAppTimeService_Aggregate_AppRunTime";
constexpr const char* kNodes = "PLAccountingOperator_EventNone_Nodes";
constexpr const char* kEnergy = "PLAccountingOperator_Aggregate_RootNodeEnergy";

AppRecord userApp(std::string id, std::string name, std::string display) {
  AppRecord a;
  a.bundleIdentifier = std::move(id);
  a.bundleName = name;
  a.executableName = name;
  a.displayName = std::move(display);
  return a;
}

// The rows of one table of an answer, keyed by their app identity.
std::map<std::string, Json> byApp(const Json& rows, const char* column) {
  std::map<std::string, Json> out;
  for (const auto& r : rows) out[r[column].get<std::string>()] = r;
  return out;
}

class MultiQueryTest : public SelectedArchiveTest {
 protected:
  void SetUp() override {
    SelectedArchiveTest::SetUp();
    resetUserAppCache();
    userAppLister() = [this]() -> Result<std::vector<AppRecord>> {
      ++listed_;
      if (deviceDown_) return fail("installation proxy: no answer");
      return std::vector<AppRecord>{userApp("com.example.notes", "Notes Plus", "Notes+"),
                                    userApp("com.example.weather", "Weather Now", "")};
    };
    // The App Store of this test knows the one app the device does not list.
    store_ = fakes::HttpServer::start([this](const fakes::HttpRequestIn& r) {
               storeAsked_.push_back(r.target);
               fakes::HttpAnswer a;
               a.body = R"({"resultCount":1,"results":[{"bundleId":"com.example.chat","trackName":"Chat Pro"}]})";
               return a;
             }).value();
    ::setenv(workbench::kAppStoreUrlEnv, store_->url("/lookup").c_str(), 1);
    workbench::resetAppStoreForTest((std::filesystem::path(tmp_.path()) / "appstore.json").string());
    (void)app::SetUiLanguage(app::kLanguageEnglish);
  }
  void TearDown() override {
    store_->stop();
    ::unsetenv(workbench::kAppStoreUrlEnv);
    resetUserAppLister();
    resetUserAppCache();
    SelectedArchiveTest::TearDown();
  }
  void writeDay(std::vector<std::string> extra = {}, int64_t tz = 28800) {
    auto spec = dayOf(kMay1, tz);
    spec.appTables = true;
    spec.extraSql = std::move(extra);
    writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);
  }

  PowerLogService service_;
  std::unique_ptr<fakes::HttpServer> store_;
  std::vector<std::string> storeAsked_;
  int listed_ = 0;
  bool deviceDown_ = false;
};

TEST_F(MultiQueryTest, AnswersEveryTableWithAppNames) {
  writeDay({"INSERT INTO PLAccountingOperator_EventNone_Nodes VALUES (300, '(null)', 0)"});
  auto env = service_.QueryMultiRaw("2024-05-01", {kNodes, kEnergy, "PLApplicationAgent_EventNone_AllApps",
                                                   "PLNoSuch_Table"});
  ASSERT_EQ(env.status, 0) << env.error;
  std::vector<std::string> keys;
  for (auto& [k, _] : env.data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{kNodes, kEnergy, "PLApplicationAgent_EventNone_AllApps",
                                            "PLNoSuch_Table"}));
  EXPECT_EQ(env.data["PLNoSuch_Table"], Json::array());
  auto nodes = byApp(env.data[kNodes], "Name");
  // The installation proxy names the user's app, the app list the vendor's; the pass marks apps.
  EXPECT_EQ(nodes["com.example.notes"]["appName"], "Notes+");
  EXPECT_EQ(nodes["com.example.notes"]["isApp"], true);
  EXPECT_EQ(nodes["com.apple.mobilesafari"]["appName"], "Safari");
  EXPECT_FALSE(nodes["CPU"].contains("isApp"));
  EXPECT_EQ(nodes["(null)"]["isPlaceholder"], true);
  // A day of hourly energy: 24 hours of every app on every component.
  EXPECT_EQ(env.data[kEnergy].size(), 24u * fakes::kPowerLogApps.size() * 4);
  // The plain query asks no App Store.
  EXPECT_TRUE(storeAsked_.empty());
  ASSERT_TRUE(powerLogArchiveLock().try_lock());
  powerLogArchiveLock().unlock();
}

TEST_F(MultiQueryTest, UserAppQueryKeepsOnlyTheUsersAppsInPerAppTables) {
  writeDay({"INSERT INTO PLAppTimeService_Aggregate_AppRunTime (ID, timestamp, timeInterval, BundleID, ScreenOnTime, "
            "BackgroundTime) VALUES (1, 1714521600, 3600, 'com.example.notes.xpc', 5, 5), "
            "(2, 1714521600, 3600, 'com.example.agent.sync', 5, 5), (3, 1714521600, 3600, 'Unknown', 5, 5)"});
  auto all = service_.QueryMultiRaw("2024-05-01", {kRunTime});
  auto users = service_.QueryMultiRawUserApps("2024-05-01", {kRunTime, kNodes});
  ASSERT_EQ(all.status, 0) << all.error;
  ASSERT_EQ(users.status, 0) << users.error;
  auto kept = byApp(users.data[kRunTime], "BundleID");
  auto every = byApp(all.data[kRunTime], "BundleID");
  struct Case {
    const char* id;
    bool user;
  } cases[] = {
      {"com.example.notes", true},        // listed by the device
      {"com.example.weather", true},
      {"com.example.devtool", true},      // in the archive's app list
      {"com.example.chat", true},         // unknown, but shaped like an app's identifier
      {"com.example.notes.xpc", true},    // a part of a user app
      {"com.example.agent.sync", false},  // ".agent." is no app
      {"com.apple.camera", false},        // the vendor's own
      {"backboardd", false},              // a daemon
      {"Unknown", false},                 // no identifier at all
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(every.contains(c.id)) << c.id;
    EXPECT_EQ(kept.contains(c.id), c.user) << c.id;
    if (c.user) EXPECT_EQ(kept[c.id]["isUserApp"], true) << c.id;
  }
  EXPECT_EQ(kept["com.example.notes"]["appName"], "Notes+");
  EXPECT_EQ(kept["com.example.notes.xpc"]["appName"], "Notes+");
  // Unnamed identifiers go to the App Store in the device zone's country; the user's apps and the
  // vendor's never do.
  EXPECT_EQ(kept["com.example.chat"]["appName"], "Chat Pro");
  bool chatAsked = false;
  for (const auto& t : storeAsked_) {
    chatAsked |= t.find("com.example.chat") != std::string::npos && t.find("country=cn") != std::string::npos;
    EXPECT_EQ(t.find("com.apple"), std::string::npos) << t;
    EXPECT_EQ(t.find("com.example.notes"), std::string::npos) << t;
  }
  EXPECT_TRUE(chatAsked);
  EXPECT_EQ(workbench::appStoreCountry(), "cn");
  // Tables other than the per-app ones keep every row.
  EXPECT_EQ(users.data[kNodes].size(), 4u + fakes::kPowerLogApps.size());
}

TEST_F(MultiQueryTest, KnownProcessesAreMarkedAndRowsWithoutAnAppAreNot) {
  writeDay({"CREATE TABLE PLProcessMonitorAgent_EventNone_ProcessID (ID INTEGER PRIMARY KEY, ProcessName TEXT, "
            "BundleID TEXT)",
            "INSERT INTO PLProcessMonitorAgent_EventNone_ProcessID (ProcessName) VALUES ('backboardd'), ('')",
            "INSERT INTO PLProcessNetworkAgent_EventPoint_Connection VALUES (1, 1714530000, '', 'en0', 443)"});
  const char* connections = "PLProcessNetworkAgent_EventPoint_Connection";
  auto env = service_.QueryMultiRawUserApps("2024-05-01", {connections});
  ASSERT_EQ(env.status, 0) << env.error;
  int unnamed = 0;
  for (const auto& r : env.data[connections]) {
    std::string p = r["ProcessName"];
    bool known = r.value("isKnownProcess", false);
    if (p.empty()) ++unnamed;
    // The daemon and the user's bundle ids are known processes; a row naming no process is not.
    EXPECT_EQ(known, p == "backboardd" || p == "com.example.notes" || p == "com.example.weather") << p;
  }
  EXPECT_EQ(unnamed, 1);
}

TEST_F(MultiQueryTest, BadTableNamesFailTheWholeCall) {
  writeDay();
  for (const char* bad : {"a b", "a-b", "电池"}) {
    for (auto env : {service_.QueryMultiRaw("2024-05-01", {kNodes, bad}),
                     service_.QueryMultiRawUserApps("2024-05-01", {kNodes, bad})}) {
      EXPECT_EQ(env.status, 1) << bad;
      EXPECT_EQ(env.error, "powerlog_table_invalid") << bad;
      EXPECT_EQ(env.data, "This power-log table cannot be read") << bad;
    }
  }
  // No tables asked: an empty object, before anything is opened.
  workbench::resetSelectionForTest();
  auto none = service_.QueryMultiRaw("2024-05-01", {});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.data, Json::object());
  EXPECT_EQ(service_.QueryMultiRawUserApps("2024-05-01", {kNodes}).error, workbench::errNoDeviceSelected.text);
}

TEST_F(MultiQueryTest, NonFiniteValuesBecomeNull) {
  writeDay({"CREATE TABLE PLTest_Values (ID INTEGER PRIMARY KEY, timestamp REAL, v REAL)",
            "INSERT INTO PLTest_Values VALUES (1, 1714530000, 9e999), (2, 1714530001, -9e999), (3, 1714530002, 2.5)"});
  auto env = service_.QueryMultiRaw("2024-05-01", {"PLTest_Values"});
  ASSERT_EQ(env.status, 0) << env.error;
  const auto& rows = env.data["PLTest_Values"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0]["v"].is_null());
  EXPECT_TRUE(rows[1]["v"].is_null());
  EXPECT_EQ(rows[2]["v"], 2.5);
}

TEST_F(MultiQueryTest, UserAppsAreCachedPerDeviceAndADownDeviceLeavesTheArchiveNames) {
  writeDay();
  deviceDown_ = true;
  auto env = service_.QueryMultiRaw("2024-05-01", {kNodes});
  ASSERT_EQ(env.status, 0) << env.error;
  // Without the device's list the archive's own name stands.
  EXPECT_EQ(byApp(env.data[kNodes], "Name")["com.example.notes"]["appName"], "Notes");
  deviceDown_ = false;
  (void)service_.QueryMultiRaw("2024-05-01", {kNodes});
  (void)service_.QueryMultiRaw("2024-05-01", {kNodes});
  EXPECT_EQ(listed_, 2);  // the failure was not cached; the list was
  resetUserAppCache();
  (void)service_.QueryMultiRaw("2024-05-01", {kNodes});
  EXPECT_EQ(listed_, 3);
}

TEST(AppIdentity, UnknownCountsAsNoIdentifier) {
  struct Case {
    RowMap row;
    const char* key;
    const char* identity;
  } cases[] = {
      {{{"BundleID", std::string("Unknown")}, {"procName", std::string(" com.example.notes ")}},
       "com.example.notes", "com.example.notes"},
      {{{"BundleID", std::string("unknown")}, {"Name", std::string("CPU")}}, "", "CPU"},
      {{{"identifier", std::string("")}, {"Name", std::string("UNKNOWN")}}, "", ""},
      {{{"Name", std::string("backboardd")}}, "", "backboardd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appKeyOfRow(c.row), c.key);
    EXPECT_EQ(rowAppIdentity(c.row), c.identity);
  }
  // Texts stay texts in a row (a flag type beside them must not take them).
  EXPECT_TRUE(std::holds_alternative<std::string>(RowValue("x")));
}

TEST(AppIdentity, BundleLikeNamesAndStoreCountry) {
  ASSERT_TRUE(tables::initAll(""));
  EXPECT_TRUE(isBundleIdLike("com.example.notes"));
  EXPECT_FALSE(isBundleIdLike("com.example"));
  EXPECT_FALSE(isBundleIdLike("com.example.agent.sync"));
  struct Case {
    int64_t offset;
    bool found;
    const char* country;
  } cases[] = {
      {-5 * 3600, true, "us"}, {5 * 3600 + 1800, true, "in"}, {8 * 3600, true, "cn"}, {-1800, true, "gb"},
      {9 * 3600, true, "jp"},  {2 * 3600, true, "de"},        {8 * 3600, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(storeCountryForOffset(c.offset, c.found), c.country) << c.offset;
}

TEST(AppIdentity, NamesForIdentifiers) {
  ASSERT_TRUE(tables::initAll(""));
  (void)app::SetUiLanguage(app::kLanguageEnglish);
  NameMap names{{"com.example.notes", "Notes+"}};
  EXPECT_EQ(appNameFor("com.example.notes:extra", names), "Notes+");  // cut at the colon
  EXPECT_EQ(appNameFor("COM.EXAMPLE.NOTES.widget", names), "Notes+");  // without the last part
  EXPECT_EQ(appNameFor("com.apple.mobilesafari", {}), "Safari");
  EXPECT_EQ(appNameFor("com.example.other", names), "");
  RowMap placeholder{{"BundleID", std::string("(null)")}};
  setRowAppName(placeholder, names);
  EXPECT_EQ(placeholder["appName"], RowValue(std::string("Unknown app")));
  RowMap plain{{"BundleID", std::string("com.example.other")}};
  setRowAppName(plain, names);
  EXPECT_EQ(plain["appName"], RowValue(std::string("com.example.other")));
  EXPECT_EQ(resolveAppName("extension:com.example.notes.share"), "Extension: share");
}

}  // namespace
}  // namespace tovrax::powerlog
