#include "readers/apps/homescreen.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/numbers.h"
#include "db/sqlite.h"
#include "plist/plist.h"
#include "readers/apps/homescreen_names.h"
#include "readers/frame.h"

namespace tovrax::readers::apps {
namespace fs = std::filesystem;
using plist::ValuePtr;

namespace {

constexpr size_t kPlistCap = 64u << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// A decoded value as display text, the way column values are shown.
std::string valueText(const ValuePtr& v) {
  if (!v) return "";
  db::SqlValue s;
  switch (v->kind()) {
    case plist::Kind::String: s = v->str(); break;
    case plist::Kind::Integer:
      if (v->isSigned()) s = static_cast<int64_t>(v->bits());
      else return std::to_string(v->bits());
      break;
    case plist::Kind::Real: s = v->realValue(); break;
    case plist::Kind::Boolean: s = v->boolValue(); break;
    case plist::Kind::Data: s = v->bytes(); break;
    case plist::Kind::Date:
      if (auto t = unixTime(v->dateValue().seconds)) s = *t;  // else no time: an empty text
      break;
    case plist::Kind::Uid: return std::to_string(v->bits());
    default: return "";
  }
  return db::sqlValueToText(s);
}

// The first key of the list that the dictionary holds, as text (even when empty).
std::string firstPresent(const ValuePtr& d, Keys keys) {
  for (auto k : keys)
    if (auto v = d->get(k)) return valueText(v);
  return "";
}
ValuePtr firstPresentValue(const ValuePtr& d, Keys keys) {
  for (auto k : keys)
    if (auto v = d->get(k)) return v;
  return nullptr;
}

Result<ValuePtr> readPlist(const fs::path& root, const fs::path& path) {
  Bytes b = TRY(readTreeFile(root, path, kPlistCap));
  return plist::DecodePlistTree(b);
}

std::string appRecordDisplayName(const ValuePtr& d) {
  if (!d || !d->isDict()) return "";
  for (auto k : kAppNameKeys) {
    std::string t = valueText(d->get(k));
    if (!t.empty()) return t;
  }
  for (auto k : kAppNestedKeys) {
    auto v = d->get(k);
    if (v && v->isDict()) {
      std::string t = appRecordDisplayName(v);
      if (!t.empty()) return t;
    }
  }
  return "";
}

fs::path libraryFile(const fs::path& root, std::string_view rel) { return root / "var" / "mobile" / "Library" / rel; }

AppNames homeScreenAppNames(const fs::path& root, const AppNames& known) {
  AppNames names;
  auto tree = readPlist(root, libraryFile(root, kAppListFile));
  if (tree && (*tree)->isDict()) {
    const auto& keys = (*tree)->keys();
    const auto& vals = (*tree)->values();
    for (size_t i = 0; i < keys.size(); i++) {
      if (!vals[i]->isDict()) continue;
      std::string n = appRecordDisplayName(vals[i]);
      if (!n.empty()) names[keys[i]] = n;
    }
  }
  for (const auto& [k, v] : known)
    if (names[k].empty()) names[k] = v;
  return names;
}

std::string lookup(const AppNames& names, const std::string& key) {
  auto it = names.find(key);
  return it == names.end() ? "" : it->second;
}

struct SystemName {
  std::string_view id, name;
};
// System apps by bundle identifier (and a few short names), lower case.
constexpr SystemName kSystemAppNames[] = {
    {"findmy", "查找"}, {"home", "家庭"}, {"compass", "指南针"},
    {"com.apple.findmy", "查找"}, {"com.apple.home", "家庭"}, {"com.apple.compass", "指南针"},
    {"com.apple.batterycenter", "电池"}, {"com.apple.bridge", "Watch"}, {"com.apple.camera", "相机"},
    {"com.apple.thermostat", "温控"}, {"com.apple.documentsapp", "文件"}, {"com.apple.fitness", "健身"},
    {"com.apple.gamecenter", "游戏"}, {"com.apple.health", "健康"}, {"com.apple.maps", "地图"},
    {"com.apple.mobilecal", "日历"}, {"com.apple.mobilemail", "邮件"}, {"com.apple.mobilephone", "电话"},
    {"com.apple.mobilesafari", "Safari"}, {"com.apple.mobileslideshow", "照片"}, {"com.apple.mobiletimer", "时钟"},
    {"com.apple.mobilesms", "信息"}, {"com.apple.music", "音乐"}, {"com.apple.passbook", "钱包"},
    {"com.apple.passwords", "密码"}, {"com.apple.preferences", "设置"}, {"com.apple.stickers", "贴纸"},
    {"com.apple.stocks", "股市"}, {"com.apple.translate", "翻译"}, {"com.apple.tv", "TV"},
    {"com.apple.weather", "天气"}, {"com.apple.mobilenotes", "备忘录"}, {"com.apple.reminders", "提醒事项"},
    {"com.apple.calculator", "计算器"}, {"com.apple.appstore", "App Store"}, {"com.apple.facetime", "FaceTime 通话"},
    {"com.apple.podcasts", "播客"}, {"com.apple.ibooks", "图书"}, {"com.apple.news", "新闻"},
    {"com.apple.voicememos", "语音备忘录"}, {"com.apple.mobileaddressbook", "通讯录"}, {"com.apple.shortcuts", "快捷指令"},
    {"com.apple.tips", "提示"}, {"com.apple.measure", "测距仪"}, {"com.apple.magnifier", "放大器"},
    {"com.apple.freeform", "无边记"}, {"com.apple.journal", "手记"}, {"com.apple.itunesstore", "iTunes Store"},
    {"com.apple.mobileme.fmip1", "查找"}, {"com.apple.nanotimekit", "Watch"}, {"com.apple.weather.widget", "天气"},
    {"com.apple.health.widget", "健康"}, {"com.apple.mobiletimer.widget", "时钟"}, {"com.apple.camera.widget", "相机"},
    {"com.apple.mobilecal.widget", "日历"}, {"com.apple.batterycenter.widget", "电池"},
};
constexpr SystemName kSystemAppParentNames[] = {
    {"com.apple.documentsapp", "文件"}, {"com.apple.findmy", "查找"}, {"com.apple.home", "家庭"},
    {"com.apple.mobileslideshow", "照片"},
};

std::string fill(const char* fmt, int64_t a, int64_t b, std::string_view c = {}) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(a), static_cast<long long>(b), std::string(c).c_str());
  return buf;
}

std::vector<HomeScreenItem> parseChildItems(const ValuePtr& v, const AppNames& names) {
  std::vector<HomeScreenItem> out;
  if (!v || !v->isArray()) return out;
  for (const auto& e : v->items()) {
    if (e->isArray()) {
      const auto& inner = e->items();
      for (size_t j = 0; j < inner.size(); j++) out.push_back(parseHomeScreenItem(inner[j], names, 0, static_cast<int64_t>(j)));
    } else {
      out.push_back(parseHomeScreenItem(e, names, 0, static_cast<int64_t>(out.size())));
    }
  }
  return out;
}

std::string fileExt(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return lower(name.substr(dot));
}

bool isExcludedWallpaperPath(std::string_view path) {
  std::string p = lower(path);
  if (p.find(".ca/") != std::string::npos) return true;
  for (auto f : kExcludedWallpaperFragments)
    if (p.find(f) != std::string::npos) return true;
  return false;
}

int64_t wallpaperScore(std::string_view path, uint64_t size, std::string_view name) {
  std::string p = lower(path), n = lower(name), ext = fileExt(n);
  int64_t s = 0;
  if (ext == ".jpg" || ext == ".jpeg") s = 80;
  else if (ext == ".heic" || ext == ".heif") s = 74;
  else if (ext == ".png" || ext == ".webp") s = 70;
  else if (ext == ".gif") s = 40;
  auto has = [&](std::string_view f) { return p.find(f) != std::string::npos; };
  if (has("wallpaper")) s += 28;
  if (n.find("background") != std::string::npos) s += 24;
  if (has("home") || has("springboard")) s += 18;
  if (has("poster")) s += 16;
  if (has("original")) s += 12;
  if (has("proxy") || has("preview")) s -= 18;
  if (size > 0) s += std::min<int64_t>(static_cast<int64_t>(size / 65536), 18);
  return s;
}

std::string_view imageMimeType(std::string_view path, ByteView b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
  if (b.size() >= 8 && std::equal(b.begin(), b.begin() + 8, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() >= 12 && asText(b.subspan(0, 4)) == "RIFF" && asText(b.subspan(8, 4)) == "WEBP") return "image/webp";
  if (b.size() >= 6 && (asText(b.subspan(0, 6)) == "GIF87a" || asText(b.subspan(0, 6)) == "GIF89a")) return "image/gif";
  std::string ext = fileExt(path);
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "";
}

std::string relativeTo(const fs::path& root, const fs::path& p) {
  std::string r = root.string(), s = p.string();
  if (s.starts_with(r + "/")) return s.substr(r.size() + 1);
  return s;
}

bool isHeic(std::string_view path, ByteView b) {
  if (b.size() >= 12 && asText(b.subspan(4, 4)) == "ftyp") {
    std::string_view brand = asText(b.subspan(8, 4));
    for (auto x : {"heic", "hevc", "mif1", "msf1", "heim", "heis", "heix", "hevx"})
      if (brand == x) return true;
  }
  std::string ext = fileExt(path);
  return ext == ".heic" || ext == ".heif";
}

std::string loadWallpaperDataURL(const fs::path& root, const fs::path& path) {
  auto b = readTreeFile(root, path, 8u << 20);
  if (!b) return "";
  if (isHeic(path.string(), *b)) {
    auto jpeg = heicToJPEG(*b);
    if (!jpeg) return "";
    return "data:image/jpeg;base64," + base64Encode(*jpeg);
  }
  std::string_view type = imageMimeType(path.string(), *b);
  if (type.empty()) return "";
  return "data:" + std::string(type) + ";base64," + base64Encode(*b);
}

}  // namespace

std::string systemAppName(std::string_view identifier) {
  std::string_view t = trim(identifier);
  if (t.empty()) return "";
  std::string l = lower(t);
  for (const auto& e : kSystemAppNames)
    if (e.id == l && !e.name.empty()) return std::string(e.name);
  std::string cut = l;
  while (true) {
    auto dot = cut.rfind('.');
    if (dot == std::string::npos) break;
    cut.resize(dot);
    for (const auto& e : kSystemAppParentNames)
      if (e.id == cut && !e.name.empty()) return std::string(e.name);
  }
  auto dot = t.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == t.size()) return std::string(t);
  return std::string(t.substr(dot + 1));
}

std::pair<int64_t, int64_t> widgetSpan(std::string_view size) {
  std::string w = lower(trim(size));
  for (auto l : kLargeSizes)
    if (w == l) return {4, 4};
  if (w == "medium") return {4, 2};
  return {2, 2};
}

HomeScreenItem parseHomeScreenItem(const ValuePtr& v, const AppNames& names, int64_t page, int64_t index) {
  HomeScreenItem it;
  it.Page = page;
  it.Row = index / 4;
  it.Column = index % 4;
  if (!v) {
    it.ID = it.Name = fill("item-%lld-%lld", page, index);
    it.Type = "unknown";
    return it;
  }
  if (v->isString()) {
    it.ID = it.BundleID = v->str();
    it.Name = lookup(names, v->str());
    if (it.Name.empty()) it.Name = systemAppName(v->str());
    it.Type = "app";
    return it;
  }
  if (!v->isDict()) {
    std::string t = valueText(v);
    if (t.empty()) t = fill("item-%lld-%lld", page, index);
    it.ID = it.Name = t;
    it.Type = "unknown";
    return it;
  }
  std::string identifier = firstPresent(v, kIdentifierKeys);
  std::string title = firstPresent(v, kTitleKeys);
  std::string kind = firstPresent(v, kKindKeys);
  std::string classWord = lower(firstPresent(v, kClassKeys));
  std::string size = firstPresent(v, kSizeKeys);
  std::string widgetID = firstPresent(v, kWidgetIDKeys);
  std::string container = firstPresent(v, kContainerKeys);
  bool widget = classWord == "widget" || !widgetID.empty() || lower(kind).find("widget") != std::string::npos;
  if (widget || !size.empty()) {
    auto inner = parseChildItems(firstPresentValue(v, kStackKeys), names);
    if (identifier.empty()) identifier = firstPresent(v, kWidgetIdentifierFallbackKeys);
    it.WidgetID = widgetID;
    if (!container.empty()) {
      it.BundleID = it.ContainerBundleID = container;
    } else {
      it.BundleID = firstPresent(v, kWidgetBundleKeys);
      if (it.BundleID.empty() && !inner.empty()) {
        it.BundleID = inner[0].BundleID;
        it.ContainerBundleID = inner[0].ContainerBundleID;
        it.WidgetID = inner[0].WidgetID;
      }
    }
    it.Name = title;
    if (it.Name.empty()) it.Name = lookup(names, it.BundleID);
    if (it.Name.empty()) it.Name = systemAppName(it.BundleID);
    if (it.Name.empty() && !inner.empty()) it.Name = inner[0].Name;
    if (it.Name.empty()) it.Name = systemAppName(it.WidgetID);
    if (it.Name.empty()) it.Name = "Widget";
    std::tie(it.SpanColumns, it.SpanRows) = widgetSpan(size);
    it.GridSize = size;
    it.Type = "widget";
    it.ID = identifier;
    it.Items = std::move(inner);
    return it;
  }
  auto children = parseChildItems(firstPresentValue(v, kChildKeys), names);
  if (!children.empty()) {
    for (size_t k = 0; k < children.size(); k++) {
      children[k].Page = page;
      children[k].Row = static_cast<int64_t>(k / 3);
      children[k].Column = static_cast<int64_t>(k % 3);
    }
    it.Name = title;
    if (it.Name.empty()) it.Name = firstPresent(v, kFolderNameKeys);
    if (it.Name.empty()) it.Name = "Folder";
    it.ID = identifier.empty() ? fill("folder-%lld-%lld-%s", page, index, it.Name) : identifier;
    it.Type = "folder";
    it.Items = std::move(children);
    return it;
  }
  if (identifier.empty()) identifier = firstPresent(v, kLeafKeys);
  it.Name = title;
  if (it.Name.empty()) it.Name = lookup(names, identifier);
  if (it.Name.empty()) it.Name = systemAppName(identifier);
  std::string probe = lower(kind + " " + identifier);
  it.Type = probe.find("widget") != std::string::npos    ? "widget"
            : probe.find("webclip") != std::string::npos ? "webclip"
            : !identifier.empty()                        ? "app"
                                                         : "unknown";
  it.ID = it.BundleID = identifier;
  return it;
}

std::pair<std::string, std::string> readDeviceClass(const fs::path& root) {
  std::string r = root.string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  fs::path record = r.ends_with("_unback") ? fs::path(r.substr(0, r.size() - 7)) : fs::path(r);
  std::string cls, product;
  for (auto name : kRecordPlists) {
    auto tree = readPlist(record, record / name);
    if (!tree || !(*tree)->isDict()) continue;
    if (product.empty()) product = firstPresent(*tree, kProductTypeKeys);
    auto lockdown = (*tree)->get(kLockdownKey);
    if (lockdown && lockdown->isDict()) {
      if (cls.empty()) cls = valueText(lockdown->get(kDeviceClassKey));
      if (product.empty()) product = valueText(lockdown->get(kLockdownProductTypeKey));
    }
  }
  if (cls.empty() && !product.empty()) cls = lower(product).find("ipad") != std::string::npos ? "iPad" : "iPhone";
  return {cls, product};
}

std::pair<std::string, std::string> findWallpaperFile(const fs::path& root) {
  struct Best {
    fs::path path;
    int64_t score = 0;
    uint64_t size = 0;
    bool empty() const { return path.empty(); }
  } all, plain;
  auto offer = [](Best& b, const fs::path& p, int64_t score, uint64_t size) {
    if (b.empty() || score > b.score || (score == b.score && size > b.size)) b = {p, score, size};
  };
  for (auto c : kWallpaperContainers) {
    fs::path dir = root / "Apps" / c;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    // Links are not followed: a link in the tree must not lead the walk out of it.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      auto st = it->symlink_status(e);
      if (e || !fs::is_regular_file(st)) continue;
      uint64_t size = it->file_size(e);
      if (e || size == 0 || size > (8u << 20)) continue;
      std::string p = it->path().string(), name = it->path().filename().string(), ext = fileExt(name);
      static const std::string_view kExt[] = {".gif", ".jpg", ".png", ".heic", ".heif", ".jpeg", ".webp"};
      if (std::find(std::begin(kExt), std::end(kExt), ext) == std::end(kExt)) continue;
      if (isExcludedWallpaperPath(p)) continue;
      int64_t score = wallpaperScore(p, size, name);
      offer(all, it->path(), score, size);
      if (ext != ".heic" && ext != ".heif") offer(plain, it->path(), score, size);
    }
  }
  if (!all.empty()) {
    if (auto url = loadWallpaperDataURL(root, all.path); !url.empty()) return {url, relativeTo(root, all.path)};
  }
  if (!plain.empty() && plain.path != all.path) {
    if (auto url = loadWallpaperDataURL(root, plain.path); !url.empty()) return {url, relativeTo(root, plain.path)};
  }
  return {};
}

Result<std::vector<InstalledApp>> readInstalledApps(const fs::path& root, const AppNames& known) {
  fs::path path = libraryFile(root, kInstalledAppsFile);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::vector<InstalledApp>{};
  ValuePtr tree = TRY(readPlist(root, path));
  if (!tree->isDict()) return fail(Error("installed apps: the list is not a dictionary"));
  std::vector<InstalledApp> out;
  const auto& keys = tree->keys();
  const auto& vals = tree->values();
  for (size_t i = 0; i < keys.size(); i++) {
    if (!vals[i]->isDict()) continue;
    InstalledApp a;
    a.BundleID = keys[i];
    a.DisplayName = appRecordDisplayName(vals[i]);
    if (a.DisplayName.empty()) a.DisplayName = lookup(known, keys[i]);
    if (a.DisplayName.empty()) a.DisplayName = keys[i];
    if (auto v = vals[i]->get(kVersionKey); v && v->isString()) a.Version = v->str();
    if (auto v = vals[i]->get(kAppTypeKey); v && v->isString()) a.AppType = v->str();
    out.push_back(std::move(a));
  }
  return out;
}

Result<HomeScreenLayout> readHomeScreen(const fs::path& root, const AppNames& known) {
  HomeScreenLayout layout;
  fs::path file;
  for (auto c : kIconStateFiles) {
    std::error_code ec;
    fs::path p = libraryFile(root, c);
    if (fs::exists(p, ec)) {
      file = p;
      break;
    }
  }
  if (file.empty()) return layout;
  ValuePtr tree = TRY(readPlist(root, file));
  AppNames names = homeScreenAppNames(root, known);
  std::tie(layout.DeviceClass, layout.ProductType) = readDeviceClass(root);
  layout.Source = relativeTo(root, file);
  std::tie(layout.WallpaperDataURL, layout.WallpaperSource) = findWallpaperFile(root);
  if (tree->isArray()) tree = plist::Value::dict({{kArrayRootKey, tree}});
  if (!tree->isDict()) return layout;
  if (auto dock = firstPresentValue(tree, kDockKeys); dock && dock->isArray()) {
    const auto& items = dock->items();
    for (size_t i = 0; i < items.size(); i++) layout.Dock.push_back(parseHomeScreenItem(items[i], names, -1, static_cast<int64_t>(i)));
  }
  if (auto pages = firstPresentValue(tree, kPagesKeys); pages && pages->isArray()) {
    const auto& list = pages->items();
    for (size_t p = 0; p < list.size(); p++) {
      if (!list[p]->isArray()) continue;
      HomeScreenPage page;
      page.Index = static_cast<int64_t>(p) + 1;
      const auto& items = list[p]->items();
      for (size_t j = 0; j < items.size(); j++)
        page.Items.push_back(parseHomeScreenItem(items[j], names, page.Index, static_cast<int64_t>(j)));
      layout.Pages.push_back(std::move(page));
    }
  }
  return layout;
}

app::ResultEnvelope HomeScreenReader::ReadUnbackInstalledApps(const std::string& unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto r = readInstalledApps(unbackPath, names_ ? names_() : AppNames{});
  if (!r) return app::TranslateError(r.error());
  return app::success(r->empty() ? Json::array() : json::encode(*r));
}

app::ResultEnvelope HomeScreenReader::ReadUnbackHomeScreen(const std::string& unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto r = readHomeScreen(unbackPath, names_ ? names_() : AppNames{});
  if (!r) return app::TranslateError(r.error());
  return app::success(json::encode(*r));
}

}  // namespace tovrax::readers::apps
