#include "powerlog/multi.h"

#include <cctype>
#include <set>

#include "base/text.h"
#include "powerlog/query_names.h"
#include "tables/device.h"
#include "workbench/appstore.h"

namespace tovrax::powerlog {

namespace {

bool isUnwindowed(const std::string& table) { return tables::powerLogUnwindowedTables().contains(table); }

// What both queries share: the names checked first, then each table's rows read through the name
// the file's catalogue holds (a table no file has gives no rows).
struct DayNames {
  const PowerLogDB& day;
  NameMap archive;
  NameMap names;  // the user's apps, completed with the archive's
  std::optional<NameMap> placeholders;
  const NameMap& placeholderMap() {
    if (!placeholders) placeholders = placeholderNameMap(day);
    return *placeholders;
  }
};

DayNames namesOf(const PowerLogDB& day, const NameMap& userApps) {
  DayNames d{day, archiveAppNames(day), userApps, std::nullopt};
  for (const auto& [k, v] : d.archive) d.names.emplace(k, v);
  return d;
}

Status checkNames(const std::vector<std::string>& tables) {
  for (const auto& t : tables)
    if (!isPlainTableName(t)) return fail(std::string(kInvalidTableId));
  return ok();
}

Rows readTable(PowerLogDB& day, const std::string& table) {
  auto confirmed = checkedTableName(day, table);
  if (!confirmed || !*confirmed) return {};
  return queryTableRows(day, **confirmed, !isUnwindowed(table));
}

}  // namespace

void attachAppNames(Rows& rows, const NameMap& appNames, const NameMap& archiveNames, const NameMap& placeholders) {
  fillPlaceholderNames(rows, placeholders);
  NameMap names = appNames;
  for (const auto& [k, v] : archiveNames) names.emplace(k, v);
  for (auto& row : rows) {
    std::string name;
    if (auto r = row.find(std::string(kResolvedNameField)); r != row.end()) name = anyToString(r->second);
    if (trimSpace(name).empty()) {
      auto n = row.find(std::string(kNameField));
      name = n == row.end() ? "" : trimSpace(anyToString(n->second));
    }
    if (matchesPlaceholderName(name)) row[std::string(kPlaceholderFlagField)] = true;
    if (name.empty()) continue;
    RowMap probe{{std::string(kAppKeyColumns[0]), name}};
    if (!isUserAppRow(probe, names, archiveNames)) continue;
    row[std::string(kAppFlagField)] = true;
    if (auto n = appNameFor(name, names); !n.empty()) row[std::string(kAppNameField)] = n;
  }
}

Result<TableRows> queryMultiRaw(PowerLogDB& day, const std::vector<std::string>& tables, const NameMap& userApps) {
  TRY(checkNames(tables));
  DayNames d = namesOf(day, userApps);
  TableRows out;
  for (const auto& t : tables) {
    Rows rows = readTable(day, t);
    if (t != kAppListTable) rows = renameAndDedupeRows(std::move(rows), d.placeholderMap());
    for (auto& r : rows) setRowAppName(r, d.names);
    if (t == kAppAttachTable) attachAppNames(rows, d.names, d.archive, d.placeholderMap());
    out.emplace_back(t, std::move(rows));
  }
  return out;
}

Result<TableRows> queryMultiRawUserApps(PowerLogDB& day, const std::vector<std::string>& tables,
                                        const NameMap& userApps) {
  TRY(checkNames(tables));
  DayNames d = namesOf(day, userApps);
  std::set<std::string> known = processNames(day);
  for (const auto& [k, _] : userApps)
    if (k.find('.') != std::string::npos) known.insert(k);
  TableRows out;
  for (const auto& t : tables) {
    Rows rows = readTable(day, t);
    if (t == kAppListTable) attachAppNames(rows, d.names, d.archive, d.placeholderMap());
    else rows = renameAndDedupeRows(std::move(rows), d.placeholderMap());
    bool perApp = isPerAppTable(t);
    Rows kept;
    for (auto& r : rows) {
      if (auto k = lowerAscii(appKeyOfRow(r)); !k.empty() && known.contains(k)) r[std::string(kKnownProcessField)] = true;
      setRowAppName(r, d.names);
      bool accepted = isUserAppRow(r, d.names, d.archive);
      if (perApp && !accepted) continue;
      if (accepted) r[std::string(kUserAppField)] = true;
      kept.push_back(std::move(r));
    }
    out.emplace_back(t, std::move(kept));
  }
  std::string country = storeCountryForOffset(day.offsetSeconds, day.timezoneFound);
  if (!country.empty()) workbench::setAppStoreCountry(country);
  lookupUserAppNames(out, country);
  return out;
}

std::optional<std::string> needsStoreName(const RowMap& row) {
  std::string id = rowAppIdentity(row);
  if (id.empty() || lowerAscii(id).starts_with(kStoreExcludedPrefix) || matchesPlaceholderName(id)) return std::nullopt;
  auto it = row.find(std::string(kAppNameField));
  if (it == row.end()) return id;
  auto* name = std::get_if<std::string>(&it->second);
  if (!name || trimSpace(*name).empty() || lowerAscii(trimSpace(*name)) == lowerAscii(id)) return id;
  return std::nullopt;
}

void lookupUserAppNames(TableRows& tables, const std::string& country) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& [_, rows] : tables)
    for (const auto& r : rows)
      if (auto id = needsStoreName(r); id && seen.insert(*id).second) ids.push_back(*id);
  if (ids.empty()) return;
  auto meta = workbench::lookupAppStoreMeta(ids, false, country);
  if (meta.empty()) return;
  for (auto& [_, rows] : tables)
    for (auto& r : rows) {
      auto id = needsStoreName(r);
      if (!id) continue;
      auto m = meta.find(*id);
      if (m == meta.end()) m = meta.find(lowerAscii(*id));
      if (m != meta.end() && !trimSpace(m->second.Name).empty()) r[std::string(kAppNameField)] = m->second.Name;
    }
}

Json tableRowsJson(const TableRows& tables) {
  Json out = Json::object();
  for (const auto& [name, rows] : tables) out[toValidUtf8(name)] = rowsJson(rows);
  return out;
}

}  // namespace tovrax::powerlog
