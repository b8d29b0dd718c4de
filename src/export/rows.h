// One exported table as a JSON document or as an SQL script (PostgreSQL, also loadable by
// SQLite), and the small text helpers other writers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/json.h"
#include "export/table_file.h"

namespace tovrax::exporter {

// Writes the document ("json") or the script (any other key) atomically (0644, or the mode given).
app::ResultEnvelope exportRows(std::string_view path, std::string_view format, std::string_view dataType,
                               const std::vector<std::string>& ids, const std::vector<std::string>& labels,
                               const TableRows& rows, mode_t mode = 0644);

// {"dataType","exportedAt","count","columns":[{"key","label"}],"rows":[{name: text}]}, two-space
// indentation, HTML characters escaped, no final line feed. Row members in byte order of names.
Result<std::string> writeRowsJSON(std::string_view dataType, const std::vector<std::string>& ids,
                                  const std::vector<std::string>& labels, const TableRows& rows);
// CREATE TABLE with one TEXT column per label, then INSERTs of at most 200 rows; names
// double-quoted, empty cells NULL.
std::string writeRowsSQL(std::string_view dataType, const std::vector<std::string>& ids,
                         const std::vector<std::string>& labels, const TableRows& rows);

// "export_send_time" -> "send_time"; empty or digit-led names become "col<position>" (from 1).
std::string columnName(std::string_view id, size_t position);
// One name per label; repeats become "<name>_2", "<name>_3", ... per base name.
std::vector<std::string> uniqueColumnNames(const std::vector<std::string>& ids, const std::vector<std::string>& labels);
// "tovrax_" + the cleaned data-type key, or "tovrax_data".
std::string sqlTableName(std::string_view dataType);

// Line breaks become one space, NUL characters go: comment texts stay on their line.
std::string escapeExportText(std::string_view text);
// 'text' with quotes doubled and NULs removed; NULL when nothing is left.
std::string sqlQuote(std::string_view text);
// The same, but '' for an empty text.
std::string sqlQuoteString(std::string_view text);
// NULL for 0 or less, else the local time 'YYYY-MM-DD HH:MM:SS'.
std::string sqlTimeLiteral(int64_t seconds);
// "" for 0 or less, "%d B" below 1024, else "%.1f KB" .. "%.1f PB".
std::string formatExportSize(int64_t bytes);
// Two-space indentation, HTML characters as they are, a final line feed.
Result<std::string> encodeJSONNoEscape(const Json& value);

}  // namespace tovrax::exporter
