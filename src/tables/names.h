// Display names of the device's system apps and background processes, in Chinese and English.
// Keys are normalised short names (see normalizeAppName).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tables/types.h"

namespace re2 { class RE2; }

namespace tovrax::tables {

struct AppNamePrefix {
  std::string prefix;
  std::string nameZh;
  std::string nameEn;
  const std::string& name(bool english) const { return english ? nameEn : nameZh; }
};

// The leading text removed from a name while normalising it.
inline constexpr std::string_view appNameVendorPrefix = "com.apple.";

const TextMap<DisplayName>& appDisplayNames();
const TextMap<DisplayName>& processDisplayNames();
const TextMap<DisplayName>& processDisplayNames2();
const TextMap<bool>& nanoNames();
const std::vector<AppNamePrefix>& appNamePrefixes();
// Every match is deleted from a name while normalising it.
const re2::RE2& appNameCleanPattern();

// Trimmed, lower-cased, without the vendor prefix, without any match of appNameCleanPattern.
std::string normalizeAppName(std::string_view name);
// processDisplayNames, then processDisplayNames2; empty when neither has the name.
std::string processDisplayName(std::string_view name, bool english);
// appDisplayNames; empty when absent.
std::string appDisplayName(std::string_view name, bool english);
// The first appNamePrefixes record whose prefix starts the normalised name; a record whose prefix
// is in nanoNames applies only when `systemStyleName` (the caller's test of the name) holds.
std::string prefixDisplayName(std::string_view name, bool english, bool systemStyleName);

namespace detail {
Status buildNameTables();
}

}  // namespace tovrax::tables
