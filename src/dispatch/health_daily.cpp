#include "dispatch/health_daily.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "app/catalogue.h"
#include "base/json.h"
#include "base/record.h"
#include "export/dialogs.h"
#include "export/names.h"
#include "export/rows.h"
#include "export/table_file.h"
#include "export/xlsx.h"
#include "readers/health/health.h"
#include "tables/health.h"
#include "readers/frame.h"

namespace tovrax::dispatch {
namespace {

using readers::health::HealthDailyPoint;

// The fields of a summary row that the export reads.
struct SelectedType {
  int64_t dataType = 0;
  std::string category;
  std::string table;
  static constexpr auto fields() {
    return std::tuple{rec::field("DataType", &SelectedType::dataType),
                      rec::field("Category", &SelectedType::category),
                      rec::field("Table", &SelectedType::table)};
  }
};

const std::vector<std::string> kDailyKeys = {"export_health_metric", "export_type_id", "export_health_date",
                                             "export_value",         "export_unit",    "export_health_aggregation",
                                             "export_record_count"};
const std::vector<std::string> kMinMaxKeys = {"export_health_min", "export_health_max"};
const std::vector<std::string> kSummaryKeys = {"export_health_metric", "export_type_id", "export_health_period",
                                               "export_value",         "export_unit",    "export_health_aggregation",
                                               "export_record_count"};
// The data-type name of the JSON document and the SQL table.
constexpr std::string_view kExportDataType = "health_daily";

std::string aggregationLabel(std::string_view mode) {
  if (mode == "sum") return app::Localize("export_health_agg_total");
  if (mode == tables::healthDurationMode) return app::Localize("export_health_agg_duration");
  return app::Localize("export_health_agg_avg");
}

struct Group {
  std::string metric, identifier, period, unit, mode;
  int64_t records = 0;
  double sum = 0, weighted = 0, weight = 0;
  double value() const {
    if (mode != "avg") return sum;
    return weight > 0 ? weighted / weight : 0;
  }
};

struct Groups {
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
  std::vector<Group> list;
  void add(const std::string& metric, const std::string& id, const std::string& period, const std::string& unit,
           const std::string& mode, const HealthDailyPoint& p, double dayValue) {
    auto [it, fresh] = index.try_emplace({metric, id, period}, list.size());
    if (fresh) list.push_back(Group{metric, id, period, unit, mode});
    Group& g = list[it->second];
    g.records += p.count;
    if (g.mode == "avg") {
      double w = p.count > 0 ? double(p.count) : 1.0;
      g.weighted += dayValue * w;
      g.weight += w;
    } else {
      g.sum += dayValue;
    }
  }
  std::vector<std::vector<std::string>> rows() {
    std::stable_sort(list.begin(), list.end(), [](const Group& a, const Group& b) {
      return std::tie(a.metric, a.period) < std::tie(b.metric, b.period);
    });
    std::vector<std::vector<std::string>> out;
    for (const auto& g : list)
      out.push_back({g.metric, g.identifier, g.period, healthNumberText(g.value()), g.unit, aggregationLabel(g.mode),
                     std::to_string(g.records)});
    return out;
  }
};

}  // namespace

std::string healthNumberText(double v) {
  if (!std::isfinite(v)) return "0";
  if (v == 0) return "0";  // also -0
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

Result<HealthDailyTables> healthDailyRows(const std::filesystem::path& root, std::string_view items) {
  auto selected = TRY(json::decodeText<std::vector<SelectedType>>(items));
  if (selected.empty()) return fail(Error("export_no_data"));
  HealthDailyTables t;
  std::vector<std::string> keys = kDailyKeys;
  Groups weeks, months;
  bool minMax = false;
  std::set<int64_t> done;
  for (const auto& s : selected) {
    if (s.dataType < 0 || !done.insert(s.dataType).second) continue;
    auto built = readers::health::buildHealthDaily(root, s.dataType);
    if (!built.status) return fail(std::move(built.status).error());
    const auto& series = built.series;
    std::string metric = series.name.empty() ? s.category : series.name;
    std::string id = series.identifier.empty() ? s.table : series.identifier;
    double scale = series.scale == 0 ? 1 : series.scale;
    const bool avg = series.mode == "avg";
    for (const auto& p : series.points) {
      if (p.date.size() < 7) continue;
      double value = series.mode == "sum"                        ? p.sum * scale
                     : series.mode == tables::healthDurationMode ? p.durationSec / 3600.0
                                                                 : p.avg * scale;
      t.dailyRows.push_back({metric, id, p.date, healthNumberText(value), series.unit, aggregationLabel(series.mode),
                             std::to_string(p.count), avg ? healthNumberText(p.min * scale) : "",
                             avg ? healthNumberText(p.max * scale) : ""});
      minMax = minMax || avg;
      weeks.add(metric, id, readers::health::healthWeekOf(p.date).value_or(p.date), series.unit, series.mode, p, value);
      months.add(metric, id, p.date.substr(0, 7), series.unit, series.mode, p, value);
    }
  }
  if (minMax) {
    keys.insert(keys.end(), kMinMaxKeys.begin(), kMinMaxKeys.end());
  } else {
    for (auto& r : t.dailyRows) r.resize(7);
  }
  std::stable_sort(t.dailyRows.begin(), t.dailyRows.end(), [](const auto& a, const auto& b) {
    return std::tie(a[0], a[2]) < std::tie(b[0], b[2]);
  });
  t.dailyKeys = keys;
  t.dailyLabels = exporter::localizedHeaders(keys);
  t.summaryLabels = exporter::localizedHeaders(kSummaryKeys);
  t.weeklyRows = weeks.rows();
  t.monthlyRows = months.rows();
  return t;
}

app::ResultEnvelope exportHealthDailyExcel(const std::filesystem::path& root, std::string_view items) {
  auto t = healthDailyRows(root, items);
  if (!t) return app::TranslateError(t.error());
  std::vector<exporter::XlsxSheet> sheets(3);
  sheets[0] = {app::Localize("export_health_sheet_day"), t->dailyLabels, std::move(t->dailyRows), {}, {}};
  sheets[1] = {app::Localize("export_health_sheet_week"), t->summaryLabels, std::move(t->weeklyRows), {}, {}};
  sheets[2] = {app::Localize("export_health_sheet_month"), t->summaryLabels, std::move(t->monthlyRows), {}, {}};
  return exporter::saveSpreadsheetWithDialog("health_daily_" + exporter::fileStamp() + ".xlsx", sheets);
}

app::ResultEnvelope exportHealthDailyTable(const std::filesystem::path& root, std::string_view items,
                                           std::string_view format) {
  auto t = healthDailyRows(root, items);
  if (!t) return app::TranslateError(t.error());
  std::string name = "health_daily_" + exporter::fileStamp() + "." + std::string(format);
  if (format == "json" || format == "sql") {
    auto path = exporter::chooseExportPath(name, format);
    if (!path) return app::TranslateError(path.error());
    if (path->empty()) return app::success();
    return exporter::exportRows(*path, format, kExportDataType, t->dailyKeys, t->dailyLabels, t->dailyRows);
  }
  if (format == "csv") return exporter::exportCSVWithDialog(name, t->dailyLabels, t->dailyRows);
  return exporter::exportTXTWithDialog(name, t->dailyLabels, t->dailyRows);
}

app::ResultEnvelope HealthExport::ExportUnbackHealthDailyExcel(std::string unbackPath, std::string items) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return exportHealthDailyExcel(unbackPath, items);
}

}  // namespace tovrax::dispatch
