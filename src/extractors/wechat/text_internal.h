// Code-point helpers of the WeChat text rules (ICU's character properties).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/sqlite.h"

namespace tovrax::extractors::wechat::text {

bool isHan(char32_t c);
bool isWhite(char32_t c);
bool isDigit(char32_t c);  // general category Nd
// Letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrintable(char32_t c);
// The text's code points; invalid bytes are dropped.
std::u32string codePoints(std::string_view s);
std::string utf8(std::u32string_view s);

// ASCII letters lower-cased (user names compare that way).
std::string lower(std::string_view s);

// A query over one database of the account: nothing when the file is not there (no error), the
// open or prepare error, or the statement with the connection it runs on.
struct OpenQuery {
  db::Database database;
  db::Statement statement;
};
Result<std::optional<OpenQuery>> openQuery(const std::filesystem::path& accountDir, const std::filesystem::path& path,
                                           std::string_view sql);

}  // namespace tovrax::extractors::wechat::text
