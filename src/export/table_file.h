// One table (header labels and rows of cell texts) as a CSV or a tab-separated TXT file, both
// UTF-8 with a byte-order mark.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"

namespace tovrax::exporter {

using TableRows = std::vector<std::vector<std::string>>;

// The file's bytes. CSV: "," between fields, "\n" after each record, a field quoted when it holds
// , " CR or LF, starts with white space, or is exactly "\."; quotes doubled inside. TXT: tab
// between cells (tabs and line breaks in cells become spaces), "\r\n" after each line.
std::string encodeCSV(const std::vector<std::string>& header, const TableRows& rows);
std::string encodeTXT(const std::vector<std::string>& header, const TableRows& rows);

// Writes the table atomically (0644, or the mode given: secrets go out 0600); success carries the
// path. "txt" writes TXT, any other key CSV.
app::ResultEnvelope writeTableFile(std::string_view path, std::string_view format,
                                   const std::vector<std::string>& header, const TableRows& rows, mode_t mode = 0644);
app::ResultEnvelope writeCSV(std::string_view path, const std::vector<std::string>& header, const TableRows& rows,
                             mode_t mode = 0644);
app::ResultEnvelope writeTXT(std::string_view path, const std::vector<std::string>& header, const TableRows& rows,
                             mode_t mode = 0644);

// Asks for the path first (cancel: the empty success).
app::ResultEnvelope exportCSVWithDialog(std::string_view defaultName, const std::vector<std::string>& header,
                                        const TableRows& rows);
app::ResultEnvelope exportTXTWithDialog(std::string_view defaultName, const std::vector<std::string>& header,
                                        const TableRows& rows);

}  // namespace tovrax::exporter
