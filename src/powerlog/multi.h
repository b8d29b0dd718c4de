// The rows of several tables of one day for the analysis pages, with readable app names; the
// user-app form keeps only the user's apps in the per-app tables and asks the App Store for the
// names the device and the archive do not give.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "powerlog/app_names.h"
#include "powerlog/day.h"
#include "powerlog/rows.h"

namespace tovrax::powerlog {

// The tables of one answer, in the order asked.
using TableRows = std::vector<std::pair<std::string, Rows>>;

// Fails (with the invalid-table message id) when any name is not [A-Za-z0-9_]+.
Result<TableRows> queryMultiRaw(PowerLogDB& day, const std::vector<std::string>& tables, const NameMap& userApps);
Result<TableRows> queryMultiRawUserApps(PowerLogDB& day, const std::vector<std::string>& tables,
                                        const NameMap& userApps);

// Marks placeholder rows and app rows of the table and names the apps (placeholders: the day's
// placeholder-name map; appNames are completed with archiveNames).
void attachAppNames(Rows& rows, const NameMap& appNames, const NameMap& archiveNames, const NameMap& placeholders);
// The identifier a row needs an App Store name for.
std::optional<std::string> needsStoreName(const RowMap& row);
void lookupUserAppNames(TableRows& tables, const std::string& country);

// The answer's Data: one member per table (values made JSON-safe).
Json tableRowsJson(const TableRows& tables);

}  // namespace tovrax::powerlog
