// Readable app names for power-log rows: which column of a row names its app, the built-in names
// of the vendor's apps and processes in the UI language, the user's apps, and the test of whether
// a row belongs to an app the user installed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "powerlog/rows.h"

namespace tovrax::powerlog {

using NameMap = std::map<std::string, std::string>;

// The trimmed first app-key column that is neither empty nor "unknown"; "" when none.
std::string appKeyOfRow(const RowMap& row);
// appKeyOfRow, else the fallback column under the same rule.
std::string rowAppIdentity(const RowMap& row);

std::string localizedAppName(std::string_view s);
// The built-in name of one of the vendor's own apps ("" for other identifiers).
std::string systemAppDisplayName(std::string_view s);
bool isSystemStyleName(std::string_view s);
std::string resolveAppName(std::string_view s);
// A name for an identifier from the built-in names and `names` (lower-cased keys), trying the
// identifier without its last part too ("com.example.notes.widget").
std::string appNameFor(std::string_view text, const NameMap& names);

// Sets "appName" from the row's identity.
void setRowAppName(RowMap& row, const NameMap& names);
// At least two "." and no excluded fragment.
bool isBundleIdLike(std::string_view k);
bool isPerAppTable(std::string_view table);
// A row of a user app: a known name, a part of one ("<user app>.<more>"), or bundle-like.
bool isUserAppRow(const RowMap& row, const NameMap& names, const NameMap& archiveNames);

// The App Store country the device's time zone suggests ("" without a recorded zone).
std::string storeCountryForOffset(int64_t offsetSeconds, bool found);

}  // namespace tovrax::powerlog
