// The device tools against simulated devices: coordinates and their routing by system version,
// the address lookups on the loopback HTTPS server, developer mode and images, screenshot series,
// restart, the Wi-Fi setting and the device name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "app/catalogue.h"
#include "base/files.h"
#include "fakes/comma_locale.h"
#include "fakes/http/http_server.h"
#include "workbench/device_system.h"
#include "workbench/tools_rig.h"

namespace tovrax::workbench {
namespace {
namespace fs = std::filesystem;

TEST(Coordinates, Bounds) {
  struct Case {
    std::string lat, lon;
    bool ok;
  } cases[] = {{" 39.9 ", "\t116.4\n", true}, {"90", "-180", true},     {"-90", "180", true},
               {"91", "0", false},            {"0", "-180.5", false},     {"nan", "0", false},
               {"0", "NaN", false},           {"north", "0", false},      {"", "0", false},
               {"1e400", "0", false},         {"12abc", "0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lat + " / " + c.lon);
    auto r = parseCoordinates(c.lat, c.lon);
    EXPECT_EQ(bool(r), c.ok);
    if (!r) EXPECT_TRUE(r.error().is(errLocationInvalid));
  }
  EXPECT_DOUBLE_EQ(parseCoordinates(" 39.9 ", "116.4")->latitude, 39.9);
}

TEST(Coordinates, ReadInTheirCFormUnderACommaLocale) {
  fakes::CommaLocale comma;
  SKIP_WITHOUT_COMMA_LOCALE(comma);
  auto r = parseCoordinates("39.9042", " 116.4074 ");
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->latitude, 39.9042);
  EXPECT_DOUBLE_EQ(r->longitude, 116.4074);
  EXPECT_FALSE(parseCoordinates("39,9042", "116,4074"));
}

TEST(SemanticMajor, DeviceVersions) {
  EXPECT_EQ(semanticMajor("16.7.2").value(), 16);
  EXPECT_EQ(semanticMajor("17.0").value(), 17);
  EXPECT_EQ(semanticMajor("15.8").value(), 15);
  EXPECT_EQ(semanticMajor("18").value(), 18);
  for (const char* bad : {"", "seventeen", "17.0.1.2", "17..0", " 17.0", "17.0-"}) EXPECT_FALSE(semanticMajor(bad)) << bad;
}

TEST(RetryableMounterErrors, DeviceAndTransportTexts) {
  EXPECT_TRUE(isRetryableMounterError(Error("image mounter: read reply: EOF")));
  EXPECT_TRUE(isRetryableMounterError(Error("write: Connection reset by peer")));
  EXPECT_TRUE(isRetryableMounterError(Error("Operation aborted")));
  EXPECT_FALSE(isRetryableMounterError(Error("image mounter: ImageMountFailed")));
}

TEST(ScreenshotNames, MillisecondsAndASuffixWhenTaken) {
  fakes::TempDir dir;
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  std::string first = screenshotFileName(dir.path(), t);
  EXPECT_NE(first.find(".123.png"), std::string::npos) << first;
  std::ofstream(dir / first) << "x";
  std::string second = screenshotFileName(dir.path(), t);
  EXPECT_EQ(second, first.substr(0, first.size() - 4) + "-1.png");
}

class DeviceTools : public ToolsRig {
 protected:
  DeviceSystemService svc_;
};

TEST_F(DeviceTools, LocationRoutesByVersion) {
  auto& old = add({.udid = "OLD", .name = "Old", .productVersion = "16.7.2"});
  auto& fresh = add({.udid = "NEW", .name = "New", .productVersion = "17.0"});
  select("OLD");
  auto r = svc_.SetLocation("39.9", "116.4");
  ASSERT_EQ(r.status, 0) << r.error;
  // The legacy service never answers: wait until it has read the position.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(old.services->mu);
      if (!old.services->locations.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard l(old.services->mu);
    ASSERT_EQ(old.services->locations.size(), 1u);
    EXPECT_NEAR(old.services->locations[0].first, 39.9, 1e-6);
  }
  EXPECT_TRUE(old.dtxPositions().empty());
  select("NEW");
  r = svc_.SetLocation("-33.5", "151.25");
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_EQ(fresh.dtxPositions().size(), 1u);
  EXPECT_EQ(fresh.dtxPositions()[0], std::make_pair(-33.5, 151.25));
  EXPECT_EQ(svc_.StopSimulation().status, 0);
}

TEST_F(DeviceTools, BadInputFailsBeforeTheDevice) {
  auto& bad = add({.udid = "BAD", .name = "Bad", .productVersion = "seventeen"});
  select("BAD");
  auto r = svc_.SetLocation("10", "20");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("semantic version"), std::string::npos) << r.error;
  r = svc_.SetLocation("91", "0");
  EXPECT_NE(r.error.find("location_invalid"), std::string::npos) << r.error;
  std::lock_guard l(bad.services->mu);
  EXPECT_TRUE(bad.services->locations.empty());
}

// The two lookups on the loopback HTTPS server, as the user would set them up.
class AddressLookup : public DeviceTools {
 protected:
  void SetUp() override {
    DeviceTools::SetUp();
    server_ = fakes::HttpServer::start(&ca_).value();
    cfg_.caFile = ca_.caFile(dir_.path());
    cfg_.primary.prefix = server_->url("/primary?key={key}&address=");
    cfg_.primary.key = "k 1";
    cfg_.primary.referer = "https://tovrax.invalid/";
    cfg_.fallback.prefix = server_->url("/fallback?address=");
    svc_.geocoder = [this] { return cfg_; };
  }
  fakes::TestCa ca_ = fakes::TestCa::generate();
  std::unique_ptr<fakes::HttpServer> server_;
  GeocoderConfig cfg_;
};

TEST_F(AddressLookup, PrimaryAnswerMovesTheDevice) {
  auto& phone = add({.udid = "NEW", .name = "New", .productVersion = "17.0"});
  select("NEW");
  server_->route("/primary", {200, R"({"result":{"location":{"lng":116.40717,"lat":39.90469}}})"});
  auto r = svc_.Adddress2GPS("Tian an men #1");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data, "116.40717,39.90469");
  ASSERT_EQ(phone.dtxPositions().size(), 1u);
  EXPECT_EQ(phone.dtxPositions()[0], std::make_pair(39.90469, 116.40717));
  auto got = server_->received().at(0);
  EXPECT_EQ(got.target, "/primary?key=k+1&address=Tian+an+men+%231");
  EXPECT_EQ(got.headers["referer"], "https://tovrax.invalid/");
  EXPECT_EQ(server_->requests(), 1);
}

// Lookup services compress their JSON, asked or not; an answer that cannot be undone is told in
// the page's words.
TEST_F(AddressLookup, CompressedAnswersMoveTheDevice) {
  auto& phone = add({.udid = "NEW", .name = "New", .productVersion = "17.0"});
  select("NEW");
  for (const char* encoding : fakes::kContentEncodings) {
    SCOPED_TRACE(encoding);
    fakes::HttpAnswer a{200, R"({"result":{"location":{"lng":116.4074,"lat":39.9042}}})"};
    a.encoding = encoding;
    server_->route("/primary", a);
    auto r = svc_.Adddress2GPS("Beijing");
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.data, "116.4074,39.9042");
    EXPECT_EQ(phone.dtxPositions().back(), std::make_pair(39.9042, 116.4074));
  }
  EXPECT_NE(server_->received().at(0).headers["accept-encoding"].find("gzip"), std::string::npos);

  cfg_.fallback.prefix.clear();
  server_->route("/primary", {200, "not compressed at all", {{"Content-Encoding", "gzip"}}});
  auto r = svc_.Adddress2GPS("Beijing");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("geocode_unusable"), std::string::npos) << r.error;
  EXPECT_EQ(r.data, app::Localize("geocode_unusable"));
}

TEST_F(AddressLookup, FallbackAfterThePrimaryFails) {
  add({.udid = "OLD", .name = "Old", .productVersion = "16.7.2"});
  select("OLD");
  server_->route("/primary", {500, "busy"});
  server_->route("/fallback", {200, R"({"geocodes":[{"location":"121.5,31.2"}]})"});
  auto r = svc_.Adddress2GPS("Shanghai");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data, "121.5,31.2");
  auto got = server_->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].headers.count("referer"), 0u);  // none set, none sent
}

TEST_F(AddressLookup, UnusableAnswersAndNoService) {
  add({.udid = "OLD", .name = "Old", .productVersion = "16.7.2"});
  select("OLD");
  server_->route("/primary", {200, R"({"result":{"location":{"lng":1}}})"});
  server_->route("/fallback", {200, R"({"geocodes":[{"location":"121.5"}]})"});
  auto r = svc_.Adddress2GPS("nowhere");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("geocode_unusable"), std::string::npos) << r.error;

  cfg_.primary.key.clear();  // a service that needs a key is not used without one
  cfg_.fallback.prefix.clear();
  int before = server_->requests();
  r = svc_.Adddress2GPS("nowhere");
  EXPECT_NE(r.error.find("geocoder_not_set"), std::string::npos) << r.error;
  EXPECT_EQ(server_->requests(), before);

  cfg_.fallback.prefix = "http://example.invalid/geo?q=";  // plain http that would leave the computer
  r = svc_.Adddress2GPS("nowhere");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("https"), std::string::npos) << r.error;
}

TEST_F(DeviceTools, MounterRetriesWithGrowingPauses) {
  add({.udid = "A", .name = "A", .productVersion = "16.7"});
  select("A");
  std::vector<Duration> pauses;
  int opens = 0;
  svc_.mounterSleep = [&](const Context&, Duration d) {
    pauses.push_back(d);
    return true;
  };
  svc_.mounterOpener = [&](const Context&, DeviceHandle&) -> Result<std::unique_ptr<ImageMounterClient>> {
    ++opens;
    return fail("image mounter: read: connection reset by peer");
  };
  auto st = svc_.withImageMounter(Context::background(), [](ImageMounterClient&, const DeviceHandle&) { return ok(); });
  EXPECT_FALSE(st);
  EXPECT_EQ(opens, 4);
  using std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<Duration>{milliseconds(600), milliseconds(1200), milliseconds(1800)}));

  opens = 0;
  svc_.mounterOpener = [&](const Context&, DeviceHandle&) -> Result<std::unique_ptr<ImageMounterClient>> {
    ++opens;
    return fail("image mounter: ImageMountFailed");
  };
  EXPECT_FALSE(svc_.withImageMounter(Context::background(), [](ImageMounterClient&, const DeviceHandle&) { return ok(); }));
  EXPECT_EQ(opens, 1);  // not retried
}

TEST_F(DeviceTools, DeveloperModeByVersion) {
  add({.udid = "OLD", .name = "Old", .productVersion = "15.8"}, /*bare=*/true);  // no services at all
  select("OLD");
  EXPECT_EQ(svc_.CheckDevMode().status, 0);
  EXPECT_EQ(svc_.RevealDevMode().status, 0);

  auto& off = add({.udid = "OFF", .name = "Off", .productVersion = "16.7"});
  off.images->devMode = false;
  select("OFF");
  auto r = svc_.CheckDevMode();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error, "dev_mode");
  EXPECT_EQ(svc_.RevealDevMode().status, 0);
  std::lock_guard l(off.services->mu);
  EXPECT_EQ(off.services->devModeReveals, 1);
}

TEST_F(DeviceTools, MountedImagesByType) {
  auto& old = add({.udid = "OLD", .name = "Old", .productVersion = "16.7"});
  auto& fresh = add({.udid = "NEW", .name = "New", .productVersion = "17.0"});
  old.images->developer.push_back(Bytes{1, 2});
  fresh.images->personalized.push_back(Bytes{3});
  fresh.images->personalized.push_back(Bytes{4});
  select("OLD");
  auto r = svc_.GetMountedImages();
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data.size(), 1u);
  select("NEW");
  r = svc_.GetMountedImages();
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data.size(), 2u);
}

TEST_F(DeviceTools, DeveloperImageMountsFromTheStore) {
  auto& phone = add({.udid = "OLD", .name = "Old", .productVersion = "16.7"});
  select("OLD");
  auto server = fakes::HttpServer::start().value();  // plain http on loopback
  std::string image(4096, 'I'), signature(128, 'S');
  for (const auto& v : supportedImageVersions()) {
    if (v.find("16.7") == std::string_view::npos) continue;
    std::string base = "/" + std::string(v.substr(0, v.find(' ')));
    server->route(base + "/DeveloperDiskImage.dmg", {200, image});
    server->route(base + "/DeveloperDiskImage.dmg.signature", {200, signature});
  }
  svc_.imageStore.imageBaseUrl = svc_.imageStore.signatureBaseUrl = server->url("/");
  auto r = svc_.MountedImages();
  ASSERT_EQ(r.status, 0) << r.error;
  std::lock_guard l(phone.images->mu);
  ASSERT_EQ(phone.images->developer.size(), 1u);
  EXPECT_EQ(phone.images->developer[0], Bytes(signature.begin(), signature.end()));
}

TEST_F(DeviceTools, PersonalizedMountNeedsTheChipId) {
  auto& phone = add({.udid = "NEW", .name = "New", .productVersion = "17.0"});
  phone.device->setValue("", "UniqueChipID", plist::Value::unsignedInteger(0));
  select("NEW");
  auto server = fakes::HttpServer::start().value();
  svc_.imageStore.bundleBaseUrl = server->url("/bundle/");
  auto r = svc_.MountedImages();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("chip_id_unknown"), std::string::npos) << r.error;
  EXPECT_EQ(server->requests(), 0);  // nothing fetched for a mount that cannot happen
}

TEST_F(DeviceTools, RestartWifiAndName) {
  auto& phone = add({.udid = "A", .name = "Alpha", .productVersion = "16.7"});
  select("A");
  EXPECT_EQ(svc_.Reboot().status, 0);
  {
    std::lock_guard l(phone.services->mu);
    EXPECT_EQ(phone.services->actions, std::vector<std::string>{"Restart"});
  }
  auto w = svc_.WirelessGetting();
  ASSERT_EQ(w.status, 0) << w.error;
  EXPECT_EQ(w.data, false);  // never stored: false, not a failure
  ASSERT_EQ(svc_.WirelessSetting(true).status, 0);
  EXPECT_EQ(svc_.WirelessGetting().data, true);

  for (const char* name : {"Beta", "Beta"}) {  // the same name again still drops the cache
    propertyCachePut("A", DeviceProperties{.Name = "stale"});
    auto r = svc_.SetDeviceName(name);
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_FALSE(propertyCacheGet("A"));
    auto v = phone.device->value("", "DeviceName");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->str(), "Beta");
  }
}

class ScreenshotSeries : public DeviceTools {
 protected:
  void SetUp() override {
    DeviceTools::SetUp();
    svc_.emit = [this](std::string_view, const Json& v) {
      std::lock_guard l(mu_);
      events_.push_back(v);
      if (onEvent_) onEvent_();
    };
  }
  std::string folder(const std::string& udid) { return dir_ / ("data/screenshots/" + udid); }
  size_t pngs(const std::string& udid) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder(udid))) n += e.path().extension() == ".png";
    return n;
  }
  std::mutex mu_;
  std::vector<Json> events_;
  std::function<void()> onEvent_;
};

TEST_F(ScreenshotSeries, CountZeroMakesOnlyTheFolder) {
  add({.udid = "A", .name = "A", .productVersion = "16.7"});
  select("A");
  ASSERT_EQ(svc_.SaveScreenshot(0, 1000).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(folder("A").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(pngs("A"), 0u);
}

TEST_F(ScreenshotSeries, FastSeriesKeepsEveryShot) {
  add({.udid = "A", .name = "A", .productVersion = "16.7"});
  select("A");
  ASSERT_EQ(svc_.SaveScreenshot(3, 1).status, 0);
  EXPECT_EQ(pngs("A"), 3u);
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0]["UDID"], "A");
  struct stat st {};
  ASSERT_EQ(::stat(events_[2]["Path"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto png = readFile(events_[2]["Path"].get<std::string>(), 1 << 20);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ((*png)[1], 'P');
  EXPECT_FALSE(svc_.GetScreenshotFlagClose());
}

TEST_F(ScreenshotSeries, StopDuringTheWaitEndsAtOnce) {
  add({.udid = "A", .name = "A", .productVersion = "16.7"});
  select("A");
  onEvent_ = [this] { std::thread([this] { svc_.ScreenshotListenerClose(); }).detach(); };
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(svc_.SaveScreenshot(5, 60'000).status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(pngs("A"), 1u);
}

TEST_F(ScreenshotSeries, AStopWithoutASeriesOnlySetsTheFlag) {
  add({.udid = "A", .name = "A", .productVersion = "16.7"});
  select("A");
  ASSERT_EQ(svc_.ScreenshotListenerClose().status, 0);
  EXPECT_TRUE(svc_.GetScreenshotFlagClose());
  // The next series clears it at its start and runs whole.
  ASSERT_EQ(svc_.SaveScreenshot(2, 1).status, 0);
  EXPECT_EQ(pngs("A"), 2u);
  EXPECT_FALSE(svc_.GetScreenshotFlagClose());
  svc_.SetScreenshotFlagClose(true);
  EXPECT_TRUE(svc_.GetScreenshotFlagClose());
}

TEST_F(ScreenshotSeries, ASecondSeriesIsRefusedAndSelectionChangeEnds) {
  add({.udid = "A", .name = "A", .productVersion = "16.7"});
  add({.udid = "B", .name = "B", .productVersion = "16.7"});
  select("A");
  std::atomic<int> busy{-1};
  onEvent_ = [&] {
    if (busy >= 0) return;
    busy = svc_.SaveScreenshot(1, 1).status;
    select("B");
  };
  ASSERT_EQ(svc_.SaveScreenshot(5, 1).status, 0);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(pngs("A"), 1u);
}

}  // namespace
}  // namespace tovrax::workbench
