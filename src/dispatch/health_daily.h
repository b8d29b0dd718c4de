// The health export: each selected data type day by day, with weekly and monthly totals or
// weighted averages, as a workbook of three sheets or the day table alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"

namespace tovrax::dispatch {

struct HealthDailyTables {
  std::vector<std::string> dailyLabels;
  std::vector<std::string> dailyKeys;
  std::vector<std::vector<std::string>> dailyRows;
  std::vector<std::string> summaryLabels;
  std::vector<std::vector<std::string>> weeklyRows;
  std::vector<std::vector<std::string>> monthlyRows;
};

// items: the JSON array of the selected summary rows (DataType, Category and Table are read).
Result<HealthDailyTables> healthDailyRows(const std::filesystem::path& unbackPath, std::string_view items);

// A real number as plain decimal with the fewest digits that read back the same, no exponent.
std::string healthNumberText(double v);

// The three-sheet workbook through the save dialog.
app::ResultEnvelope exportHealthDailyExcel(const std::filesystem::path& unbackPath, std::string_view items);
// The day table as "csv", "txt", "json" or "sql" through the save dialog.
app::ResultEnvelope exportHealthDailyTable(const std::filesystem::path& unbackPath, std::string_view items,
                                           std::string_view format);

// The bound method (under the backup service; no state).
class HealthExport {
 public:
  app::ResultEnvelope ExportUnbackHealthDailyExcel(std::string unbackPath, std::string items);
};

}  // namespace tovrax::dispatch
