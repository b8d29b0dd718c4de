// Rows of a named table over all files of an open day: read inside the day's window (with the
// rows in force at its start), made free of duplicates across files and sorted by time; the
// archive's own name tables and the passes that give rows readable app names; and the rows' JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "powerlog/day.h"

namespace tovrax::powerlog {

// A value as the database gives it, or a flag the name passes set.
using RowValue = std::variant<std::monostate, int64_t, double, std::string, Bytes, bool>;
using RowMap = std::map<std::string, RowValue>;
using Rows = std::vector<RowMap>;

std::string anyToString(const RowValue& v);
double anyToFloat(const RowValue& v);
std::string rowIdTimeKey(const RowMap& row);
// ASCII lower case (identifiers and table keys of the power log).
std::string lowerAscii(std::string_view s);

// A table name as the page may give it: [A-Za-z0-9_]+.
bool isPlainTableName(std::string_view name);
// The name as some source's catalogue holds it (a bound lookup); none when no source has it.
std::optional<std::string> confirmTableName(const PowerLogDB& day, std::string_view name);
// Both checks: an error for a name of other characters, none when no file has the table.
Result<std::optional<std::string>> checkedTableName(const PowerLogDB& day, std::string_view name);

struct RowDedupeState {
  std::unordered_set<std::string> rowKeys;
  std::unordered_map<std::string, size_t> idTimeIndex;
  std::vector<size_t> rowSource;
};

// Reads the table from every source; an empty list when none has rows. `table` must be a name
// the catalogue confirmed.
Rows queryTableRows(PowerLogDB& day, const std::string& table, bool windowed);
double latestTimeOfSource(PowerLogDB& day, size_t i);
RowMap mergeDuplicateRow(RowMap primary, const RowMap& secondary);

bool matchesPlaceholderName(std::string_view name);
std::map<std::string, std::string> archiveAppNames(const PowerLogDB& day);
std::map<std::string, std::string> placeholderNameMap(const PowerLogDB& day);
std::set<std::string> processNames(const PowerLogDB& day);
void fillPlaceholderNames(Rows& rows, const std::map<std::string, std::string>& nameMap);
bool applyNameMap(RowMap& row, const std::map<std::string, std::string>& nameMap);
Rows renameAndDedupeRows(Rows rows, const std::map<std::string, std::string>& nameMap);

// JSON of a value: texts with invalid UTF-8 replaced, byte strings as base64, NaN and
// infinities as null.
Json rowValueJson(const RowValue& v);
Json rowsJson(const Rows& rows);

}  // namespace tovrax::powerlog
