// App icons fetched from the selected device's simulated springboard: the generic icon marks an app
// iconless until its version changes, and the background refresh of a device.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/entry.h"
#include "workbench/appstore.h"
#include "workbench/icon_cache.h"
#include "workbench/selected_device.h"

namespace tovrax::workbench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The page as the icon cache sees it: the icon events, and a fault on the first one when asked.
class IconPage : public app::WindowContext {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& value) override {
    if (event != kIconUpdateEvent) return;
    {
      std::lock_guard lock(mu);
      if (failNext) {
        failNext = false;
        throw std::runtime_error("page went away");
      }
      events.push_back(value);
    }
    cv.notify_all();
  }
  void setShellLogLevel(log::Level) override {}
  bool waitEvents(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return events.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::ordered_json> events;
  bool failNext = false;
};

class DeviceIcons : public SelectedDevice {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(page.mu);
      page.events.clear();
      page.failNext = false;
    }
    attach();
    resetIconCacheForTest();
    // Icons the device cannot give go to the App Store path; keep it on a closed loopback port.
    ::setenv(kAppStoreUrlEnv, "http://127.0.0.1:9/lookup", 1);
    resetAppStoreForTest(dir / "appstore.json");
    app::setAppContext(&page);
  }
  void TearDown() override {
    app::setAppContext(nullptr);
    ::unsetenv(kAppStoreUrlEnv);
    SelectedDevice::TearDown();
  }
  int asked(const std::string& id) {
    std::lock_guard lock(state->mu);
    return state->iconRequests[id];
  }
  // Adds n user apps, each with an icon of its own.
  void addApps(int n) {
    std::lock_guard lock(state->mu);
    for (int i = 0; i < n; ++i)
      state->apps.push_back({"com.example.extra" + std::to_string(i), "Extra" + std::to_string(i), "", "1", "1", "User",
                             1, false, false, fakes::makePng(4, 4, uint8_t(i), uint8_t(255 - i), 7)});
  }
  std::vector<AppRecord> listed() {
    std::vector<AppRecord> out;
    std::lock_guard lock(state->mu);
    for (const auto& a : state->apps) out.push_back(appRecordFromDict(state->appDict(a)).value());
    return out;
  }
  // App Store workers of a finished case may still report to the page: it lives for the process.
  static inline IconPage& page = *new IconPage;
};

TEST_F(DeviceIcons, TheGenericIconMarksAnAppIconlessUntilItsVersionChanges) {
  rememberAppVersions(device->udid(), listed());
  auto r = getAppIcons({"com.example.notes", "com.example.devtool"}, false);
  ASSERT_EQ(r.icons.count("com.example.notes"), 1u);
  EXPECT_EQ(r.icons.count("com.example.devtool"), 0u);
  std::string name = r.icons["com.example.notes"].substr(kIconUrlPrefix.size());
  std::ifstream in(iconFilePath(name), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, std::string(state->apps[0].icon.begin(), state->apps[0].icon.end()));
  EXPECT_EQ(asked("com.example.devtool"), 1);

  // Asked again: the device is not, as long as the version stays.
  getAppIcons({"com.example.devtool"}, false);
  EXPECT_EQ(asked("com.example.devtool"), 1);
  {
    std::lock_guard lock(state->mu);
    for (auto& a : state->apps)
      if (a.bundleId == "com.example.devtool") a.shortVersion = "1.0";
  }
  rememberAppVersions(device->udid(), listed());
  getAppIcons({"com.example.devtool"}, false);
  EXPECT_EQ(asked("com.example.devtool"), 2);
  // force asks in any case.
  getAppIcons({"com.example.devtool"}, true);
  EXPECT_EQ(asked("com.example.devtool"), 3);
}

TEST_F(DeviceIcons, RefreshFetchesInBatchesOfThirtyAndTellsThePageWhatChanged) {
  addApps(65);  // 70 apps, one of them without an icon
  refreshAppIcons(device->udid());
  refreshAppIcons(device->udid());  // already running: nothing more
  ASSERT_TRUE(page.waitEvents(3));
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(page.mu);
  EXPECT_EQ(page.events.size(), 3u);
  size_t icons = 0;
  for (const auto& e : page.events) {
    EXPECT_EQ(e["hot"], true);
    EXPECT_LE(e["icons"].size(), 30u);
    icons += e["icons"].size();
  }
  EXPECT_EQ(icons, 69u);
  EXPECT_EQ(asked("com.example.notes"), 1);
}

TEST_F(DeviceIcons, RefreshStopsWhenAnotherDeviceIsSelected) {
  addApps(65);
  {
    std::lock_guard lock(state->mu);
    state->iconDelay = 5ms;
  }
  refreshAppIcons(device->udid());
  ASSERT_TRUE(page.waitEvents(1));
  resetSelectionForTest();
  std::this_thread::sleep_for(600ms);
  // The batch under way when the selection changed may still finish; the last one is never asked.
  std::lock_guard lock(page.mu);
  EXPECT_LT(page.events.size(), 3u);
  EXPECT_EQ(asked("com.example.extra64"), 0);
}

TEST_F(DeviceIcons, AFaultInARefreshStillClearsItsMark) {
  addApps(40);
  page.failNext = true;  // the first batch's event throws inside the worker
  refreshAppIcons(device->udid());
  // Once the failed run has ended, a new one runs and reaches the page.
  bool reached = false;
  for (int i = 0; i < 50 && !reached; ++i) {
    std::this_thread::sleep_for(100ms);
    refreshAppIcons(device->udid());
    reached = page.waitEvents(1, 100ms);
  }
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace tovrax::workbench
