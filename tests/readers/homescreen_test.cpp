// The installed-apps list and the home-screen layout: item kinds and positions, names, the device
// class from the record's lists, and the wallpaper search with HEIC decoding.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "plist/plist.h"
#include "plist/shared_plist.h"
#include "readers/apps/homescreen.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/media.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::readers::apps {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using plist::Value;

void put(const fs::path& p, ByteView b) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(writeFileAtomic(p, b));
}
void putPlist(const fs::path& p, const plist::ValuePtr& v) { put(p, *plist::EncodePlistBytes(v)); }

TEST(HomeScreen, ItemsAndPositions) {
  AppNames names{{"com.example.a", "Alpha"}};
  // A dock of five texts wraps at four columns.
  std::vector<std::pair<int64_t, int64_t>> pos;
  for (int i = 0; i < 5; i++) {
    auto it = parseHomeScreenItem(Value::string("com.example.a"), names, -1, i);
    pos.push_back({it.Row, it.Column});
    EXPECT_EQ(it.Name, "Alpha");
    EXPECT_EQ(it.Page, -1);
  }
  EXPECT_EQ(pos, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}}));

  auto folder = parseHomeScreenItem(
      Value::dict({{"displayName", "Tools"},
                   {"iconLists", Value::array({Value::array({"a.b.c", "d.e.f", "g.h.i"}), Value::array({"j.k.l"})})}}),
      names, 2, 5);
  EXPECT_EQ(folder.Type, "folder");
  EXPECT_EQ(folder.Name, "Tools");
  EXPECT_EQ(folder.Row, 1);
  EXPECT_EQ(folder.Column, 1);
  ASSERT_EQ(folder.Items.size(), 4u);
  EXPECT_EQ(folder.Items[3].Name, "l");
  EXPECT_EQ(folder.Items[3].Page, 2);
  EXPECT_EQ(folder.Items[3].Row, 1);
  EXPECT_EQ(folder.Items[3].Column, 0);

  auto stack = parseHomeScreenItem(
      Value::dict({{"elementType", "widget"}, {"gridSize", "large"},
                   {"elements", Value::array({Value::dict({{"containerBundleIdentifier", "com.apple.weather"},
                                                            {"widgetIdentifier", "w1"}}),
                                              Value::dict({{"widgetIdentifier", "w2"}})})}}),
      names, 1, 0);
  EXPECT_EQ(stack.Type, "widget");
  EXPECT_EQ(stack.BundleID, "com.apple.weather");
  EXPECT_EQ(stack.ContainerBundleID, "com.apple.weather");
  EXPECT_EQ(stack.WidgetID, "w1");
  EXPECT_EQ(stack.Name, "天气");
  EXPECT_EQ(stack.SpanColumns, 4);
  EXPECT_EQ(stack.SpanRows, 4);
  ASSERT_EQ(stack.Items.size(), 2u);
  EXPECT_EQ(stack.Items[1].Page, 0);
  EXPECT_EQ(stack.Items[1].Column, 1);

  auto medium = parseHomeScreenItem(Value::dict({{"gridSize", "medium"}}), names, 1, 0);
  EXPECT_EQ(medium.Type, "widget");
  EXPECT_EQ(medium.SpanColumns, 4);
  EXPECT_EQ(medium.SpanRows, 2);
  auto bare = parseHomeScreenItem(Value::dict({{"widgetIdentifier", "x"}}), names, 1, 0);
  EXPECT_EQ(bare.SpanColumns, 2);
  EXPECT_EQ(bare.SpanRows, 2);
  Json bareJson = json::encode(bare);
  EXPECT_FALSE(bareJson.contains("GridSize"));

  auto unknown = parseHomeScreenItem(Value::dict({{"other", 1}}), names, 1, 0);
  EXPECT_EQ(unknown.Type, "unknown");
  EXPECT_EQ(unknown.ID, "");
  EXPECT_EQ(parseHomeScreenItem(Value::dict({{"bundleIdentifier", "com.apple.webclip.1"}}), names, 1, 0).Type, "webclip");
  EXPECT_EQ(parseHomeScreenItem(Value::integer(7), names, 1, 0).Type, "unknown");
}

TEST(HomeScreen, DatesBeyondTheClockAreNoText) {
  for (double seconds : plist::testing::kDatesBeyondTheClock)
    EXPECT_EQ(parseHomeScreenItem(plist::testing::binaryDate(seconds), {}, 1, 0).ID, "item-1-0") << seconds;
  EXPECT_NE(parseHomeScreenItem(plist::testing::binaryDate(0), {}, 1, 0).ID, "item-1-0");  // a local time
}

TEST(HomeScreen, SystemAppNames) {
  struct Case {
    std::string in, out;
  } cases[] = {{"com.apple.mobilesafari", "Safari"}, {"COM.APPLE.Maps", "地图"}, {"com.apple.DocumentsApp.x", "文件"},
               {"org.Example.Thing", "Thing"},        {"org.example.", "org.example."}, {"plain", "plain"},
               {"  ", ""},                            {"findmy", "查找"}};
  for (const auto& c : cases) EXPECT_EQ(systemAppName(c.in), c.out) << c.in;
}

TEST(HomeScreen, LayoutPagesAndDeviceClass) {
  TempDir tmp;
  fs::path root = fs::path(tmp.path()) / "rec_unback";
  fs::path layout = root / "var/mobile/Library/SpringBoard/IconState.plist";
  auto r = readHomeScreen(root, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::encode(*r)["Dock"], Json::array());
  putPlist(layout, Value::dict({{"iconLists", Value::array({Value::array({"a.b"}), "text", Value::array({"c.d"})})}}));
  putPlist(fs::path(tmp.path()) / "rec/Manifest.plist", Value::dict({{"Lockdown", Value::dict({{"ProductType", "iPad13,4"}})}}));
  r = readHomeScreen(root, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Source, "var/mobile/Library/SpringBoard/IconState.plist");
  ASSERT_EQ(r->Pages.size(), 2u);
  EXPECT_EQ(r->Pages[0].Index, 1);
  EXPECT_EQ(r->Pages[1].Index, 3);
  EXPECT_EQ(r->DeviceClass, "iPad");
  EXPECT_EQ(r->ProductType, "iPad13,4");
  // Without the "_unback" ending the lists are read from the root itself.
  fs::path plain = fs::path(tmp.path()) / "plain";
  putPlist(plain / "Info.plist", Value::dict({{"Product Type", "iPhone13,2"}}));
  EXPECT_EQ(readDeviceClass(plain), (std::pair<std::string, std::string>{"iPhone", "iPhone13,2"}));
  // An undecodable layout is an error.
  put(layout, toBytes("not a list"));
  EXPECT_FALSE(readHomeScreen(root, {}));
}

TEST(HomeScreen, Wallpaper) {
  TempDir tmp;
  fs::path root = tmp.path();
  fs::path dir = root / "Apps/com.apple.PosterBoard";
  Bytes small = sampletree::jpegImage(8, 8, 1), big = sampletree::jpegImage(64, 64, 2);
  put(dir / "a/one.jpg", small);
  put(dir / "b/two.jpg", big);  // same score, larger file
  auto [url, source] = findWallpaperFile(root);
  EXPECT_EQ(source, "Apps/com.apple.PosterBoard/b/two.jpg");
  EXPECT_EQ(url, "data:image/jpeg;base64," + base64Encode(big));
  // A better-scored HEIC that does not decode falls back to the best other picture.
  put(dir / "wallpaper/home.heic", toBytes("not a picture"));
  EXPECT_EQ(findWallpaperFile(root).second, "Apps/com.apple.PosterBoard/b/two.jpg");
  // A file over 8 MiB is never considered, and links are not followed.
  Bytes huge((8u << 20) + 1, 0xFF);
  put(dir / "wallpaper/huge.jpg", huge);
  TempDir outside;
  put(fs::path(outside.path()) / "wallpaper.jpg", big);
  fs::create_symlink(outside.path(), dir / "wallpaper/link");
  EXPECT_EQ(findWallpaperFile(root).second, "Apps/com.apple.PosterBoard/b/two.jpg");
}

TEST(HomeScreen, SampleTreeWallpaperDecodesAtItsSize) {
  TempDir tmp;
  fs::path root = fs::path(tmp.path()) / "rec_unback";
  ASSERT_TRUE(sampletree::writeUnbackTree(sampletree::buildPhone(), root));
  auto r = readHomeScreen(root, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Dock.size(), 4u);
  ASSERT_EQ(r->Pages.size(), 2u);
  ASSERT_TRUE(r->WallpaperDataURL.starts_with("data:image/jpeg;base64,"));
  auto jpeg = base64Decode(std::string_view(r->WallpaperDataURL).substr(23));
  ASSERT_TRUE(jpeg);
  fs::path out = fs::path(tmp.path()) / "wallpaper.jpg";
  put(out, *jpeg);
  std::string cmd = "identify -format '%m %wx%h' '" + out.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(f);
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  EXPECT_EQ(std::string(buf, n), "JPEG 96x64");
  auto apps = readInstalledApps(root, {});
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->size(), 3u);
}

TEST(HomeScreen, OversizeHeicIsNotDecoded) {
  // A picture past the pixel limit is refused before its pixels are decoded.
  Bytes heic = sampletree::heicImage(64, 64, 1);
  EXPECT_FALSE(heicToJPEG(heic, 64 * 63));
  EXPECT_TRUE(heicToJPEG(heic, 64 * 64));
  EXPECT_FALSE(heicToJPEG(toBytes("not a picture")));
}

}  // namespace
}  // namespace tovrax::readers::apps
