// The icon cache's files and the middleware that serves them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/entry.h"
#include "app/settings.h"
#include "base/json.h"
#include "workbench/appstore.h"
#include "workbench/icon_cache.h"
#include "workbench/registry.h"

namespace tovrax::workbench {
namespace {

namespace fs = std::filesystem;

// Counts the icon events the background App Store fetch sends, so that a case can wait for that
// worker instead of leaving it running while the test process exits.
class IconEvents : public app::WindowContext {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json&) override {
    if (event != kIconUpdateEvent) return;
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_all();
  }
  void setShellLogLevel(log::Level) override {}
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
};

class IconCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovrax-icons-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    app::settings().set(app::kDataDirKey, dir_.string());
    resetIconCacheForTest();
    resetSelectionForTest();
    // Icons the cache cannot find go to the App Store path; keep it off the network.
    ::setenv(kAppStoreUrlEnv, "http://127.0.0.1:9/lookup", 1);
    // Outside the test folder: an App Store worker of an earlier case may still write it.
    resetAppStoreForTest(storeCache());
  }
  void TearDown() override {
    ::unsetenv(kAppStoreUrlEnv);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove(storeCache(), ec);
  }
  static std::string storeCache() {
    return (fs::temp_directory_path() / ("tovrax-icons-appstore-" + std::to_string(::getpid()) + ".json")).string();
  }
  fs::path dir_;
};

TEST_F(IconCache, StoredOnceUnderItsDigestWithNothingHalfWritten) {
  Bytes png{0x89, 'P', 'N', 'G', 1, 2, 3};
  std::string name = storeIconPng(png);
  ASSERT_EQ(name.size(), 20u);  // 16 hex characters and ".png"
  EXPECT_EQ(name, iconFileName(png));
  EXPECT_EQ(storeIconPng(png), name);  // equal images share one file
  fs::path files = fs::path(iconCacheDir()) / "files";
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(files)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, (std::vector<std::string>{name}));  // no temporary file left behind
  struct stat st {};
  ASSERT_EQ(::stat((files / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(files / name), png.size());
}

TEST_F(IconCache, MiddlewareServesOnlyCacheFiles) {
  Bytes png{0x89, 'P', 'N', 'G', 9};
  std::string name = storeIconPng(png);
  auto ok = iconFileResponse(iconUrl(name));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->contentType, "image/png");
  EXPECT_EQ(ok->body, std::string(png.begin(), png.end()));

  // A link inside the cache folder that leads out of it.
  fs::path outside = dir_ / "secret.png";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, fs::path(iconCacheDir()) / "files" / "link.png");
  for (std::string path : std::vector<std::string>{"/_appicon/..", "/_appicon/../secret.png", "/_appicon/%2e%2e.png",
                           "/_appicon/sub/x.png", "/_appicon/" + name.substr(0, 16), "/_appicon/missing.png",
                           "/_appicon/link.png", "/_appicon/", "/_appicon/a b.png"}) {
    auto r = iconFileResponse(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found") << path;
  }
  EXPECT_FALSE(iconFileResponse("/index.html"));
  EXPECT_FALSE(iconFileResponse("/assets/appicon.png"));
}

TEST_F(IconCache, AnswersWithoutADevice) {
  // Lives for the process: the fetch below reports to it from its own thread.
  static IconEvents& events = *new IconEvents;
  app::setAppContext(&events);
  size_t before;
  {
    std::lock_guard lock(events.mu);
    before = events.count;
  }
  auto empty = getAppIcons({"", ""}, false);
  EXPECT_TRUE(empty.icons.empty());
  EXPECT_FALSE(empty.pending);
  EXPECT_EQ(json::encode(empty).dump(), R"({"icons":{},"pending":null})");

  // Another device's index knows the app; nothing is asked of any device.
  std::string name = storeIconPng(Bytes{1, 2, 3, 4});
  fs::create_directories(fs::path(iconCacheDir()) / "devices");
  std::ofstream(fs::path(iconCacheDir()) / "devices" / "OTHER.json")
      << R"({"com.example.app":{"f":")" << name << R"(","v":"1.0/1","ts":1}})";
  auto r = getAppIcons({"com.Example.App", "com.Example.App", "com.unknown"}, false);
  ASSERT_EQ(r.icons.size(), 1u);
  EXPECT_EQ(r.icons["com.Example.App"], iconUrl(name));  // keyed as asked
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(*r.pending, (std::vector<std::string>{"com.unknown"}));
  // The unknown id went to the App Store path (a closed port): its worker settles the id.
  EXPECT_TRUE(events.waitFor(before + 1));
}

TEST_F(IconCache, DataUrlsBecomeCacheFiles) {
  EXPECT_EQ(dataUrlToIconUrl("data:image/png;base64,AQID"), iconUrl(iconFileName(Bytes{1, 2, 3})));
  EXPECT_EQ(dataUrlToIconUrl("data:image/png,plain"), "");
  EXPECT_EQ(dataUrlToIconUrl("data:image/png;base64,!!!"), "");
  EXPECT_EQ(dataUrlToIconUrl("data:image/png;base64,"), "");
}

TEST(IconCacheNames, Rule) {
  for (const char* good : {"00008030-001A2B3C4D5E6F70", "a.b_c-d", "x.png"}) EXPECT_TRUE(isValidCacheName(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a b", "\xC3\xA9"}) EXPECT_FALSE(isValidCacheName(bad)) << bad;
}

}  // namespace
}  // namespace tovrax::workbench

namespace tovrax::workbench {
namespace {

TEST(IconCacheWithoutDataDir, WritesNothing) {
  app::settings().set(app::kDataDirKey, "");
  resetIconCacheForTest();
  EXPECT_EQ(iconCacheDir(), "");
  EXPECT_EQ(storeIconPng(Bytes{7, 7, 7}), "");
  auto r = iconFileResponse("/_appicon/" + iconFileName(Bytes{7, 7, 7}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(std::filesystem::exists("temp"));
}

}  // namespace
}  // namespace tovrax::workbench
