#include "export/rows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "app/catalogue.h"
#include "base/files.h"
#include "db/sqlite.h"
#include "export/names.h"

namespace tovrax::exporter {

namespace {

constexpr size_t kInsertBatch = 200;
constexpr std::string_view kScriptHead = "-- tovrax export: PostgreSQL script\n";
constexpr std::string_view kColumnType = "TEXT";

std::string nowText() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return formatDateTime(static_cast<int64_t>(now));
}

std::string trimUnderscores(std::string s) {
  size_t a = s.find_first_not_of('_');
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of('_');
  return s.substr(a, b - a + 1);
}

std::string cell(const std::vector<std::string>& row, size_t i) { return i < row.size() ? row[i] : std::string(); }

}  // namespace

std::string columnName(std::string_view id, size_t position) {
  std::string_view t = trimSpace(id);
  if (t.starts_with("export_")) t.remove_prefix(7);
  std::string out;
  for (char c : t) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out.push_back(c);
    else if (c >= 'A' && c <= 'Z') out.push_back(char(c - 'A' + 'a'));
    else out.push_back('_');
  }
  out = trimUnderscores(out);
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) return "col" + std::to_string(position);
  return out;
}

std::vector<std::string> uniqueColumnNames(const std::vector<std::string>& ids, const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  std::map<std::string, int> seen;
  for (size_t i = 0; i < labels.size(); i++) {
    std::string base = columnName(i < ids.size() ? ids[i] : std::string(), i + 1);
    int n = ++seen[base];
    out.push_back(n == 1 ? base : base + "_" + std::to_string(n));
  }
  return out;
}

std::string sqlTableName(std::string_view dataType) {
  std::string out;
  for (char c : dataType) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    out.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ? c : '_');
  }
  out = trimUnderscores(out);
  return "tovrax_" + (out.empty() ? std::string("data") : out);
}

std::string escapeExportText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\0') continue;
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
      out.push_back(' ');
    } else if (c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string sqlQuoteString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

std::string sqlQuote(std::string_view text) {
  if (text.find_first_not_of('\0') == std::string_view::npos) return "NULL";
  return sqlQuoteString(text);
}

std::string sqlTimeLiteral(int64_t seconds) {
  if (seconds <= 0) return "NULL";
  return sqlQuoteString(formatDateTime(seconds));
}

std::string formatExportSize(int64_t bytes) {
  if (bytes <= 0) return {};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = double(bytes);
  char buf[64];
  for (const char* u : units) {
    v /= 1024;
    if (v < 1024) {
      std::snprintf(buf, sizeof buf, "%.1f %s", v, u);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%.1f PB", v / 1024);
  return buf;
}

Result<std::string> encodeJSONNoEscape(const Json& value) {
  try {
    return json::dumps(value, {.indent = 2, .escapeHtml = false}) + "\n";
  } catch (const std::exception& e) {
    return fail(Error(std::string("encode JSON: ") + e.what()));
  }
}

Result<std::string> writeRowsJSON(std::string_view dataType, const std::vector<std::string>& ids,
                                  const std::vector<std::string>& labels, const TableRows& rows) {
  std::vector<std::string> names = uniqueColumnNames(ids, labels);
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  Json doc = Json::object();
  doc["dataType"] = std::string(dataType);
  doc["exportedAt"] = nowText();
  doc["count"] = rows.size();
  Json cols = Json::array();
  for (size_t i = 0; i < names.size(); i++) cols.push_back(Json{{"key", names[i]}, {"label", labels[i]}});
  doc["columns"] = std::move(cols);
  Json out = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    for (size_t i : order) o[names[i]] = cell(r, i);
    out.push_back(std::move(o));
  }
  doc["rows"] = std::move(out);
  try {
    return json::dumps(doc, {.indent = 2, .escapeHtml = true});
  } catch (const std::exception& e) {
    return fail(Error(std::string("encode JSON: ") + e.what()));
  }
}

std::string writeRowsSQL(std::string_view dataType, const std::vector<std::string>& ids,
                         const std::vector<std::string>& labels, const TableRows& rows) {
  std::vector<std::string> names = uniqueColumnNames(ids, labels);
  std::string table = sqlTableName(dataType);
  std::string out(kScriptHead);
  out += "-- " + app::Localize("export_sql_data_type") + ": " + escapeExportText(dataType) + "\n";
  out += "-- " + app::Localize("export_sql_exported_at") + ": " + nowText() + "\n";
  for (size_t i = 0; i < names.size(); i++) out += "-- " + names[i] + ": " + escapeExportText(labels[i]) + "\n";
  out += "\n";
  out += "CREATE TABLE IF NOT EXISTS " + db::quoteIdentifier(table) + " (\n";
  for (size_t i = 0; i < names.size(); i++)
    out += "  " + db::quoteIdentifier(names[i]) + " " + std::string(kColumnType) + (i + 1 < names.size() ? "," : "") + "\n";
  out += ");\n\n";
  // A table without columns has nothing to insert.
  if (rows.empty() || names.empty()) return out;
  std::string columnList;
  for (size_t i = 0; i < names.size(); i++) columnList += (i ? ", " : "") + db::quoteIdentifier(names[i]);
  for (size_t start = 0; start < rows.size(); start += kInsertBatch) {
    size_t end = std::min(rows.size(), start + kInsertBatch);
    out += "INSERT INTO " + db::quoteIdentifier(table) + " (" + columnList + ") VALUES\n";
    for (size_t r = start; r < end; r++) {
      out += "  (";
      for (size_t i = 0; i < names.size(); i++) {
        if (i) out += ", ";
        out += sqlQuote(cell(rows[r], i));
      }
      out += r + 1 < end ? "),\n" : ")";
    }
    out += ";\n\n";
  }
  return out;
}

app::ResultEnvelope exportRows(std::string_view path, std::string_view format, std::string_view dataType,
                               const std::vector<std::string>& ids, const std::vector<std::string>& labels,
                               const TableRows& rows, mode_t mode) {
  std::string text;
  if (format == "json") {
    auto doc = writeRowsJSON(dataType, ids, labels, rows);
    if (!doc) return app::TranslateError(doc.error());
    text = std::move(*doc) + "\n";
  } else {
    text = writeRowsSQL(dataType, ids, labels, rows);
  }
  if (auto st = writeFileAtomic(std::string(path), text, mode); !st) return app::TranslateError(st.error());
  return app::success(std::string(path));
}

}  // namespace tovrax::exporter
