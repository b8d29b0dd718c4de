// The apps that were installed on the device and the layout of its home screen (dock, pages,
// folders, widgets, web clips) with a picture of its wallpaper, from an extracted tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "base/record.h"
#include "plist/value.h"

namespace tovrax::readers::apps {

struct InstalledApp {
  std::string BundleID, DisplayName, Version, AppType;
  static constexpr auto fields() {
    return std::tuple{rec::field("BundleID", &InstalledApp::BundleID), rec::field("DisplayName", &InstalledApp::DisplayName),
                      rec::field("Version", &InstalledApp::Version), rec::field("AppType", &InstalledApp::AppType)};
  }
};

struct HomeScreenItem {
  std::string ID, BundleID, ContainerBundleID, WidgetID, Name, Type, GridSize;
  int64_t SpanRows = 0, SpanColumns = 0, Page = 0, Row = 0, Column = 0;
  std::vector<HomeScreenItem> Items;
  static constexpr auto fields() {
    constexpr rec::Opts omit{.omitEmpty = true};
    return std::tuple{rec::field("ID", &HomeScreenItem::ID), rec::field("BundleID", &HomeScreenItem::BundleID),
                      rec::field("ContainerBundleID", &HomeScreenItem::ContainerBundleID, omit),
                      rec::field("WidgetID", &HomeScreenItem::WidgetID, omit), rec::field("Name", &HomeScreenItem::Name),
                      rec::field("Type", &HomeScreenItem::Type), rec::field("GridSize", &HomeScreenItem::GridSize, omit),
                      rec::field("SpanRows", &HomeScreenItem::SpanRows, omit),
                      rec::field("SpanColumns", &HomeScreenItem::SpanColumns, omit),
                      rec::field("Page", &HomeScreenItem::Page), rec::field("Row", &HomeScreenItem::Row),
                      rec::field("Column", &HomeScreenItem::Column), rec::field("Items", &HomeScreenItem::Items, omit)};
  }
};

struct HomeScreenPage {
  int64_t Index = 0;
  std::vector<HomeScreenItem> Items;
  static constexpr auto fields() {
    return std::tuple{rec::field("Index", &HomeScreenPage::Index), rec::field("Items", &HomeScreenPage::Items)};
  }
};

struct HomeScreenLayout {
  std::string Source, DeviceClass, ProductType, WallpaperDataURL, WallpaperSource;
  std::vector<HomeScreenItem> Dock;
  std::vector<HomeScreenPage> Pages;
  static constexpr auto fields() {
    constexpr rec::Opts omit{.omitEmpty = true};
    return std::tuple{rec::field("Source", &HomeScreenLayout::Source), rec::field("DeviceClass", &HomeScreenLayout::DeviceClass),
                      rec::field("ProductType", &HomeScreenLayout::ProductType),
                      rec::field("WallpaperDataURL", &HomeScreenLayout::WallpaperDataURL, omit),
                      rec::field("WallpaperSource", &HomeScreenLayout::WallpaperSource, omit),
                      rec::field("Dock", &HomeScreenLayout::Dock), rec::field("Pages", &HomeScreenLayout::Pages)};
  }
};

using AppNames = std::map<std::string, std::string>;

Result<std::vector<InstalledApp>> readInstalledApps(const std::filesystem::path& root, const AppNames& known);
Result<HomeScreenLayout> readHomeScreen(const std::filesystem::path& root, const AppNames& known);

// Helpers the tests reach.
std::string systemAppName(std::string_view identifier);
std::pair<int64_t, int64_t> widgetSpan(std::string_view size);  // (columns, rows)
HomeScreenItem parseHomeScreenItem(const plist::ValuePtr& v, const AppNames& names, int64_t page, int64_t index);
std::pair<std::string, std::string> readDeviceClass(const std::filesystem::path& root);  // (class, product type)
// (data URL, path relative to root); both empty when no wallpaper is found.
std::pair<std::string, std::string> findWallpaperFile(const std::filesystem::path& root);
// HEIC pictures larger than this many pixels are not decoded.
inline constexpr int64_t kMaxHeicPixels = int64_t{8192} * 8192;
// A JPEG (quality 85) of a HEIC picture; an error when it cannot be decoded or is too large.
Result<Bytes> heicToJPEG(ByteView heic, int64_t maxPixels = kMaxHeicPixels);

// The bound methods (under the backup service); the names come from the service's installed-app map.
class HomeScreenReader {
 public:
  HomeScreenReader() = default;
  explicit HomeScreenReader(std::function<AppNames()> names) : names_(std::move(names)) {}
  app::ResultEnvelope ReadUnbackInstalledApps(const std::string& unbackPath);
  app::ResultEnvelope ReadUnbackHomeScreen(const std::string& unbackPath);

 private:
  std::function<AppNames()> names_;
};

}  // namespace tovrax::readers::apps
