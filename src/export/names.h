// Names and small file services shared by every export writer: the media folder beside an export
// file, free and clean file names, the copy of one file, time texts and translated headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace tovrax::exporter {

// Lower-case file names already given out within one export.
using TakenNames = std::set<std::string>;

// The folder beside an export file named like the file without its extension:
// "/d/sms_export.xlsx" -> "/d/sms_export"; a path without an extension gives the path itself.
std::string exportSiblingDir(std::string_view path);

// A name free in folder: sanitizeMediaName of wanted, with "_1", "_2", ... before its extension
// while the name is taken in `taken` (ignoring case) or exists in the folder. Adds it to taken.
std::string uniqueFileName(const std::filesystem::path& folder, std::string_view wanted, TakenNames& taken);
// The same without the cleaning: for a name that is already a valid file name.
std::string freeFileName(const std::filesystem::path& folder, std::string_view wanted, TakenNames& taken);

// A file name safe inside a media folder: control characters and "*/:<>?\| become "_", spaces and
// dots are trimmed at both ends; nothing left gives kDefaultMediaName.
inline constexpr std::string_view kDefaultMediaName = "file";
std::string sanitizeMediaName(std::string_view name);

// A name taken from user data made acceptable to the file system, at most 120 code points (the
// extension kept when it is short); nothing left gives the fallback.
std::string cleanExportFileName(std::string_view name, std::string_view fallback);

// Copies a regular file to dst through a temporary name, so that a failure leaves no file (or the
// earlier one) under the user's name. A folder or other non-regular source is refused.
Status copyExportFile(const std::filesystem::path& treeRoot, const std::filesystem::path& src,
                      const std::filesystem::path& dst);
// The same for a tree file already open.
Status copyExportFile(TreeFile& src, const std::filesystem::path& dst);

// Local time texts of Unix seconds; 0 or less gives "". Date-time "2006-01-02 15:04:05",
// timestamp "2006-01-02T15:04:05+08:00".
std::string formatDateTime(int64_t seconds);
std::string formatTimestamp(int64_t seconds);

// The current local time for default export file names: "20060102_150405".
std::string fileStamp();

// The translated texts of catalogue ids, same length and order.
std::vector<std::string> localizedHeaders(const std::vector<std::string>& ids);

// Splits a file name at its extension: the part from the last "." after the last "/", dot
// included; empty when there is none.
std::string_view fileExtension(std::string_view path);

// Code-point helpers the writers share: count, first n, and trimming ASCII white space.
size_t codePointCount(std::string_view s);
std::string_view firstCodePoints(std::string_view s, size_t n);
std::string_view trimSpace(std::string_view s);

}  // namespace tovrax::exporter
