// Workbooks of text cells with pictures anchored in cells: an Office Open XML spreadsheet package
// (a ZIP file of SpreadsheetML parts) written with libzip, every entry deflated and dated zero.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tovrax::exporter {

struct SheetImage {
  int64_t Row = 0;  // 1-based sheet row of the cell
  int64_t Col = 0;  // 0-based column
  std::string Ext;  // the picture's extension as the caller knows it
  Bytes Data;
  // When set, the picture is read from this file while its part is written, so a workbook of many
  // pictures is never held in memory; Data is then not used. The file is opened only the way a
  // tree's file is (base/files.h TreeFile): a regular file whose real place lies inside FileRoot
  // (its own folder when FileRoot is empty), never through a link, a FIFO or a device. A file that
  // cannot be opened so, or is larger than kMaxFilePicture, gives an empty picture.
  std::string FilePath;
  std::string FileRoot;
};

// The largest picture file a workbook embeds.
inline constexpr uint64_t kMaxFilePicture = 5u << 20;

struct XlsxSheet {
  std::string Name;
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Rows;
  std::vector<SheetImage> Images;
  std::map<int64_t, double> RowHeights;  // by 1-based sheet row
};

// Writes the workbook; the file appears only when complete (a temporary name beside it is
// renamed at the end). Sheet names are made valid and unique ignoring case. The file gets mode
// (before the creation mask); the temporary file has it from the start.
Status writeXLSX(const std::string& path, const std::vector<XlsxSheet>& sheets, mode_t mode = 0644);

// "*/:?[\]" become "_", then the first 31 code points; "" gives "Sheet".
std::string sanitizeSheetName(std::string_view name);
// The names the workbook uses: "Sheet<k>" for empty ones, sanitized, bad UTF-8 replaced, and a
// name equal to an earlier one ignoring case gets " (2)", " (3)", ... within 31 code points.
std::vector<std::string> workbookSheetNames(const std::vector<XlsxSheet>& sheets);
// & < > " ' as entities.
std::string xmlEscapeText(std::string_view text);
// Code points XML cannot hold removed (controls other than tab, LF, CR; U+FFFE, U+FFFF).
std::string stripInvalidXMLChars(std::string_view text);
// The stored text of a cell: bad UTF-8 as U+FFFD, invalid XML characters removed, cut to the
// 32,767 UTF-16 units a cell can hold, escaped.
std::string xmlCellText(std::string_view text);
inline constexpr size_t kMaxCellUnits = 32767;
// 1 -> "A", 27 -> "AA", 703 -> "AAA".
std::string columnLetters(uint64_t position);
// One width per column of the widest line: display length (wide characters twice) + 2 within
// [8, 60]; picture columns at least 18.
std::vector<double> sheetColumnWidths(const XlsxSheet& sheet);
// "png", "jpg" or "gif" for a caller's extension.
std::string xlsxImageExt(std::string_view ext);

}  // namespace tovrax::exporter
