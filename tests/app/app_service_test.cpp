/*
 * Checks AppService and Updater with GoogleTest, using lambdas in place of the network, the window
 * and the event log. Most tests set the fields of a Fixture, take a service from it and compare
 * the returned envelope or the calls the fixture recorded. The interface language is state shared
 * by the whole process, so tests that compare translated texts set it first.
 */
#include "app/app_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/catalogue.h"
#include "test_util.h"

namespace tovrax::app {
namespace {

// The lambdas capture `this`, so a Fixture must stay where it was built and outlive the services
// taken from it; a copy's updater would still read the first object's fields.
struct Fixture {
  RemoteConfig cfg;
  bool loaded = true;
  bool stale = false;
  bool refreshResult = false;
  int refreshes = 0;
  std::vector<std::pair<std::string, std::string>> events;
  std::string title;
  // The fields are read when the updater asks, not now, so a test may change cfg after
  // construction. The executable path lies outside a bundle, which makes self-update unavailable.
  Updater updater{UpdaterDeps{.updateInfo = [this] { return UpdateInfoResult{cfg, stale, loaded}; },
                              .bundlePath = [] { return bundleOfExecutable("/usr/bin/tovrax"); },
                              .requiredPrefix = "https://download.tovrax.app/"}};

  // Builds a new service on each call, while counters, events and title stay in the fixture and
  // add up across calls.
  AppService service() {
    AppServiceDeps d;
    d.updateInfo = [this] { return UpdateInfoResult{cfg, stale, loaded}; };
    d.refreshNow = [this] {
      ++refreshes;
      return refreshResult;
    };
    // Answers at once, so no test waits for a refresh.
    d.waitFirstRefresh = [](std::chrono::milliseconds) { return true; };
    d.logEvent = [this](std::string_view c, std::string_view a) { events.emplace_back(c, a); };
    d.updater = &updater;
    d.setWindowTitle = [this](const std::string& t) {
      title = t;
      return true;
    };
    return AppService(d);
  }
};

// The running build is 20261106. The same number as latest asks for nothing, 20261107 offers an
// update, and a minimum of 20261107 forces one without setting needUpdate. The dotted "2026.11.07"
// and empty texts lead to neither.
TEST(AppService, VersionDecisions) {
  struct Case {
    const char* latest;
    const char* min;
    bool need;
    bool force;
  } cases[] = {
      {"20261106", "", false, false},
      {"20261107", "", true, false},
      {"20261106", "20261107", false, true},
      {"2026.11.07", "", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cfg.latest = c.latest;
    f.cfg.min = c.min;
    VersionInfo v = f.service().buildVersionInfo();
    EXPECT_EQ(v.needUpdate, c.need) << c.latest;
    EXPECT_EQ(v.forceUpdate, c.force) << c.min;
    EXPECT_TRUE(v.loaded);
  }
}

TEST(AppService, VersionRecordHasEveryMemberInOrder) {
  Fixture f;
  f.loaded = false;
  ResultEnvelope r = f.service().GetVersionInfo();
  // Compares the dumped text rather than parsed values, so a renamed, missing or reordered member
  // fails the test.
  EXPECT_EQ(r.dump(),
            R"({"Status":0,"Data":{"currentVersion":20261106,"latest":"","min":"","url":"","notes":"","notesEn":"",)"
            R"("pkgUrl":"","canSelfUpdate":false,"needUpdate":false,"forceUpdate":false,"stale":false,"loaded":false,)"
            R"("online":false},"Error":""})");
}

TEST(AppService, PackageAddressIsTrimmedAndThisBuildCannotUpdateItself) {
  Fixture f;
  f.cfg.macUrl = "  https://download.tovrax.app/x.zip ";
  f.cfg.macSha256 = "AB";
  f.cfg.latest = "20261107";
  f.stale = true;
  VersionInfo v = f.service().buildVersionInfo();
  EXPECT_EQ(v.pkgUrl, "https://download.tovrax.app/x.zip");
  EXPECT_FALSE(v.canSelfUpdate);  // not running from a bundle
  EXPECT_TRUE(v.stale);
  // The refusal arrives as a translated text in `data`; looking it up with Localize keeps the
  // check independent of the current language.
  EXPECT_EQ(f.service().StartUpdate().data, Localize("update_unsupported_here"));
}

TEST(AppService, SelfUpdateNeedsAddressDigestPrefixAndAWritableFolder) {
  testing::TempDir dir;
  // Only the path is made up here, no bundle is created: the first case must succeed because the
  // folder around it exists and can be written.
  std::string bundle = dir / "Tovrax.app";
  // Each refused row changes one thing in the accepted first row: no digest, another host, or a
  // scheme in capitals, which shows that the prefix is compared with case.
  struct Case {
    const char* url;
    const char* digest;
    bool want;
  } cases[] = {
      {"https://download.tovrax.app/x.zip", "ab", true},
      {"https://download.tovrax.app/x.zip", "", false},
      {"https://elsewhere.example/x.zip", "ab", false},
      {"HTTPS://download.tovrax.app/x.zip", "ab", false},
  };
  for (const auto& c : cases) {
    RemoteConfig cfg;
    cfg.macUrl = c.url;
    cfg.macSha256 = c.digest;
    Updater u(UpdaterDeps{.bundlePath = [&]() -> Result<std::string> { return bundle; },
                          .requiredPrefix = "https://download.tovrax.app/"});
    EXPECT_EQ(u.canSelfUpdate(cfg), c.want) << c.url << " " << c.digest;
  }
  // Address and digest are good here; the folder "gone" that should hold the bundle does not
  // exist, and that alone must refuse.
  Updater missing(UpdaterDeps{.bundlePath = [&]() -> Result<std::string> { return dir / "gone/Tovrax.app"; },
                              .requiredPrefix = "https://download.tovrax.app/"});
  RemoteConfig cfg;
  cfg.macUrl = "https://download.tovrax.app/x.zip";
  cfg.macSha256 = "ab";
  EXPECT_FALSE(missing.canSelfUpdate(cfg));
}

// A failed refresh is still status 0: it shows as online false, while loaded keeps reporting the
// configuration already held. The final count proves one refresh per call.
TEST(AppService, CheckUpdateReportsTheForcedRefresh) {
  Fixture f;
  f.refreshResult = true;
  auto on = f.service().CheckUpdate();
  EXPECT_EQ(on.status, 0);
  EXPECT_TRUE(on.data["online"].get<bool>());
  f.refreshResult = false;
  auto off = f.service().CheckUpdate();
  EXPECT_EQ(off.status, 0);
  EXPECT_FALSE(off.data["online"].get<bool>());
  EXPECT_TRUE(off.data["loaded"].get<bool>());
  EXPECT_EQ(f.refreshes, 2);
}

TEST(AppService, LogEventKeepsTextsAndListsAndRefusesTheRest) {
  ASSERT_TRUE(SetUiLanguage("en-US"));
  Fixture f;
  auto s = f.service();
  EXPECT_EQ(s.LogEvent("all-monitor", Json("choose-process")).status, 0);
  // A list reaches the log as one text joined with "-", here "system-gpu"; the null below becomes
  // an empty text.
  EXPECT_EQ(s.LogEvent("all-monitor-start", Json::array({"system", "gpu"})).status, 0);
  EXPECT_EQ(s.LogEvent("all-monitor-stop", Json()).status, 0);
  // One wrong element refuses the whole list: {"system", 5} must not be logged as "system".
  for (const Json& bad : {Json(5), Json::object(), Json(true), Json::array({"system", 5}), Json::array({Json::array()})}) {
    auto r = s.LogEvent("x", bad);
    EXPECT_EQ(r.status, 1) << bad.dump();
    EXPECT_EQ(r.data, "A usage event's details must be a text or a list of texts") << bad.dump();
  }
  // Exactly the three accepted events, so none of the refused calls reached the log.
  EXPECT_EQ(f.events, (std::vector<std::pair<std::string, std::string>>{
                          {"all-monitor", "choose-process"}, {"all-monitor-start", "system-gpu"}, {"all-monitor-stop", ""}}));
  // The same service must answer in the new language, so the message is looked up at each call.
  // English is put back afterwards for the tests that follow.
  ASSERT_TRUE(SetUiLanguage("zh-CN"));
  EXPECT_EQ(s.LogEvent("x", Json(5)).data, "使用事件的详情必须是文本或文本列表");
  ASSERT_TRUE(SetUiLanguage("en-US"));
}

TEST(AppService, SetLanguageChangesTheTitleOrFails) {
  Fixture f;
  auto s = f.service();
  ASSERT_EQ(s.SetLanguage("en-US").status, 0);
  EXPECT_EQ(f.title, "Tovrax Dev Tools");
  // Cleared so that a title set by the refused switch would show.
  f.title.clear();
  ResultEnvelope bad = s.SetLanguage("fr-FR");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(f.title.empty());
  EXPECT_EQ(currentUiLanguage(), "en-US");
}

// The page may switch the language twice at once (the switch and a page that re-sends it): the title
// set last must be the one of the language set last, not a title made before the other switch.
TEST(AppService, TwoLanguageSwitchesAtOnceLeaveTheTitleOfTheLanguageSetLast) {
  ASSERT_TRUE(SetUiLanguage("zh-CN"));
  const std::string chineseTitle = Localize("application_title");
  // Starting from English makes the second thread's wait for "zh-CN" a real wait for the first
  // switch.
  ASSERT_TRUE(SetUiLanguage("en-US"));
  std::mutex mu;
  std::vector<std::string> titles;
  AppServiceDeps d;
  // The wait ends after 100 rounds of 5 ms, about half a second. A service that holds the second
  // switch back until the first is done therefore still finishes, as the language cannot turn
  // English during the wait.
  d.setWindowTitle = [&](const std::string& t) {
    // The Chinese switch is slow to set its title: the English one, if it may, gets in between.
    if (t == chineseTitle)
      for (int i = 0; i < 100 && currentUiLanguage() != "en-US"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken after the wait: held during it, the lock would keep the English title from being
    // recorded first, and the order this test looks for could not occur.
    std::lock_guard lock(mu);
    titles.push_back(t);
    return true;
  };
  AppService s(d);
  std::thread chinese([&] { EXPECT_EQ(s.SetLanguage("zh-CN").status, 0); });
  // Spins until the Chinese switch has set its language, so English is always the language set
  // last.
  std::thread english([&] {
    while (currentUiLanguage() != "zh-CN") std::this_thread::yield();
    EXPECT_EQ(s.SetLanguage("en-US").status, 0);
  });
  chinese.join();
  english.join();
  EXPECT_EQ(currentUiLanguage(), "en-US");
  // Stops the test here unless both titles were recorded, since back() on an empty vector is
  // undefined.
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles.back(), "Tovrax Dev Tools") << "the window kept the Chinese title";
}

// The fixture supplies no siteUrl function, which must give an empty text rather than an error; a
// supplied address is passed on unchanged, with its trailing slash.
TEST(AppService, EndpointsNameTheRemoteServicesSiteOrNothing) {
  Fixture f;
  EXPECT_EQ(f.service().GetEndpoints().data, (Json{{"siteUrl", ""}}));
  AppServiceDeps d;
  d.siteUrl = [] { return std::string("http://127.0.0.1:8080/"); };
  EXPECT_EQ(AppService(d).GetEndpoints().data, (Json{{"siteUrl", "http://127.0.0.1:8080/"}}));
}

}  // namespace
}  // namespace tovrax::app
