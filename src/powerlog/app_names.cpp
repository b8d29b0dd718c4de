#include "powerlog/app_names.h"

#include <algorithm>
#include <cctype>

#include "app/catalogue.h"
#include "base/text.h"
#include "powerlog/query_names.h"
#include "tables/device.h"
#include "tables/names.h"

namespace tovrax::powerlog {

namespace {

// The trimmed text of the column when it is usable as an identity.
std::string usableText(const RowMap& row, std::string_view column) {
  auto it = row.find(std::string(column));
  if (it == row.end()) return "";
  std::string t = trimSpace(anyToString(it->second));
  if (t.empty() || lowerAscii(t) == "unknown") return "";
  return t;
}

std::string lookup(const NameMap& names, const std::string& key) {
  auto it = names.find(key);
  return it == names.end() ? std::string() : trimSpace(it->second);
}

}  // namespace

std::string appKeyOfRow(const RowMap& row) {
  for (auto col : kAppKeyColumns)
    if (auto t = usableText(row, col); !t.empty()) return t;
  return "";
}

std::string rowAppIdentity(const RowMap& row) {
  if (auto k = appKeyOfRow(row); !k.empty()) return k;
  return usableText(row, kAppFallbackColumn);
}

std::string localizedAppName(std::string_view s) { return tables::processDisplayName(s, app::IsEnglish()); }

std::string systemAppDisplayName(std::string_view s) {
  if (!lowerAscii(trimSpace(s)).starts_with(kSystemAppPrefix)) return "";
  return tables::appDisplayName(s, app::IsEnglish());
}

bool isSystemStyleName(std::string_view s) {
  std::string t = trimSpace(s);
  if (lowerAscii(t).starts_with(kSystemStylePrefix)) return true;
  if (t.empty() || t.find('.') != std::string::npos) return false;
  return t == lowerAscii(t);
}

std::string resolveAppName(std::string_view s) {
  std::string t = trimSpace(s);
  if (t.starts_with(kExtensionPrefix)) {
    std::string r = t.substr(kExtensionPrefix.size());
    std::string base = resolveAppName(r);
    if (base.empty()) base = systemAppDisplayName(r);
    if (base.empty()) {
      size_t dot = r.rfind('.');
      base = dot == std::string::npos ? r : r.substr(dot + 1);
    }
    return std::string(app::IsEnglish() ? kExtensionLabelEn : kExtensionLabelZh) + base;
  }
  if (auto n = localizedAppName(t); !n.empty()) return n;
  return tables::prefixDisplayName(t, app::IsEnglish(), isSystemStyleName(t));
}

std::string appNameFor(std::string_view text, const NameMap& names) {
  std::string t = trimSpace(text);
  if (t.empty()) return "";
  if (size_t colon = t.find(':'); colon != std::string::npos && colon > 0) t = t.substr(0, colon);
  std::string l = lowerAscii(t);
  if (auto n = systemAppDisplayName(l); !n.empty()) return n;
  if (auto n = lookup(names, l); !n.empty()) return n;
  if (l.find('.', 1) != std::string::npos) {
    std::string shorter = trimSpace(l.substr(0, l.rfind('.')));
    if (auto n = systemAppDisplayName(shorter); !n.empty()) return n;
    if (auto n = lookup(names, shorter); !n.empty()) return n;
  }
  return "";
}

void setRowAppName(RowMap& row, const NameMap& names) {
  const std::string key(kAppNameField);
  std::string id = rowAppIdentity(row);
  if (id.empty()) {
    auto it = row.find(std::string(kNameField));
    if (it == row.end()) return;
    if (auto n = resolveAppName(anyToString(it->second)); !n.empty()) row[key] = n;
    return;
  }
  if (auto n = trimSpace(appNameFor(id, names)); !n.empty()) row[key] = n;
  else if (auto r = resolveAppName(id); !r.empty()) row[key] = r;
  else if (matchesPlaceholderName(id)) row[key] = app::Localize(kPlaceholderMessageId);
  else row[key] = id;
}

bool isBundleIdLike(std::string_view k) { return tables::isBundleIdLike(k); }

bool isPerAppTable(std::string_view table) {
  return std::find(kPerAppTables.begin(), kPerAppTables.end(), table) != kPerAppTables.end();
}

bool isUserAppRow(const RowMap& row, const NameMap& names, const NameMap& archiveNames) {
  std::string k = appKeyOfRow(row);
  if (k.empty() || matchesPlaceholderName(trimSpace(k))) return false;
  k = lowerAscii(trimSpace(k));
  if (archiveNames.contains(k) || names.contains(k)) return true;
  // A part of a user app: some key of names followed by ".".
  for (size_t dot = k.find('.'); dot != std::string::npos; dot = k.find('.', dot + 1))
    if (names.contains(k.substr(0, dot))) return true;
  return isBundleIdLike(k);
}

std::string storeCountryForOffset(int64_t offsetSeconds, bool found) {
  if (!found) return "";
  int64_t hours = offsetSeconds / 3600;  // toward zero
  if (hours == 8) return "cn";
  if (hours == 9) return "jp";
  if (hours == 5 || hours == 6) return "in";
  if (hours == 0) return "gb";
  if (hours >= 1 && hours <= 3) return "de";
  return "us";
}

}  // namespace tovrax::powerlog
