// The device's own file names and property-list keys the installed-apps and home-screen readers
// read. The lists are tried in order: layouts from different system versions carry different keys.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace tovrax::readers::apps {

using Keys = std::span<const std::string_view>;

// Below var/mobile/Library of the tree.
inline constexpr std::string_view kInstalledAppsFile = "Caches/com.apple.mobile.installation.plist";
inline constexpr std::string_view kAppListFile = "MobileInstallation/LastLaunchServicesMap.plist";
inline constexpr std::array<std::string_view, 4> kIconStateFiles = {
    "SpringBoard/IconState.plist", "SpringBoard/DesiredIconState.plist", "SpringBoard/IconState~ipad.plist",
    "SpringBoard/DesiredIconState~ipad.plist"};

// The backup record's own property lists, beside the extracted tree.
inline constexpr std::array<std::string_view, 2> kRecordPlists = {"Info.plist", "Manifest.plist"};
inline constexpr std::string_view kProductTypeKeys[] = {"Product Type", "ProductType"};
inline constexpr std::string_view kLockdownKey = "Lockdown";
inline constexpr std::string_view kDeviceClassKey = "DeviceClass";
inline constexpr std::string_view kLockdownProductTypeKey = "ProductType";

// App records.
inline constexpr std::string_view kAppNameKeys[] = {"CFBundleDisplayName", "CFBundleName", "itemName", "displayName", "DisplayName",
                                      "bundleDisplayName", "CFBundleExecutable", "name", "Name", "title"};
inline constexpr std::string_view kAppNestedKeys[] = {"iTunesMetadata", "Info", "InfoPlist", "Metadata"};
inline constexpr std::string_view kVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view kAppTypeKey = "ApplicationType";

// The layout.
inline constexpr std::string_view kArrayRootKey = "iconLists";
inline constexpr std::string_view kDockKeys[] = {"buttonBar", "ButtonBar", "dock", "Dock"};
inline constexpr std::string_view kPagesKeys[] = {"iconLists", "IconLists", "pages", "Pages"};
inline constexpr std::string_view kIdentifierKeys[] = {"displayIdentifier", "bundleIdentifier", "bundleID", "applicationIdentifier",
                                         "uniqueIdentifier", "iconIdentifier", "identifier", "webClipIdentifier",
                                         "UID"};
inline constexpr std::string_view kTitleKeys[] = {"displayName", "DisplayName", "name", "Name", "label", "Label", "title", "Title"};
inline constexpr std::string_view kKindKeys[] = {"type", "Type", "iconType", "elementType"};
inline constexpr std::string_view kClassKeys[] = {"elementType", "iconClass"};
inline constexpr std::string_view kSizeKeys[] = {"gridSize", "size"};
inline constexpr std::string_view kWidgetIDKeys[] = {"widgetIdentifier", "widgetKind"};
inline constexpr std::string_view kContainerKeys[] = {"containerBundleIdentifier", "containerIdentifier"};
inline constexpr std::string_view kStackKeys[] = {"elements", "widgets"};
inline constexpr std::string_view kWidgetIdentifierFallbackKeys[] = {"widgetIdentifier", "extensionBundleIdentifier", "kind"};
inline constexpr std::string_view kWidgetBundleKeys[] = {"extensionBundleIdentifier", "appBundleIdentifier", "hostBundleIdentifier"};
inline constexpr std::string_view kChildKeys[] = {"iconLists", "IconLists", "icons", "Icons", "items", "Items"};
inline constexpr std::string_view kFolderNameKeys[] = {"listName", "folderName", "defaultDisplayName"};
inline constexpr std::string_view kLeafKeys[] = {"leafIdentifier", "leafID", "id"};
// Sizes of four columns by four rows besides "large".
inline constexpr std::string_view kLargeSizes[] = {"large", "extralarge", "extra-large"};

// The wallpaper: app containers below the tree's "Apps" folder, scored path fragments.
inline constexpr std::array<std::string_view, 3> kWallpaperContainers = {
    "com.apple.PosterBoard", "group.com.apple.PosterBoard", "com.apple.springboard"};
inline constexpr std::array<std::string_view, 2> kExcludedWallpaperFragments = {"thumbnail", "snapshot"};

}  // namespace tovrax::readers::apps
