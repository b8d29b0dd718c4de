// A power-log database opened read-only with one connection, and the few query shapes the archive
// needs (one row of numbers, with at most one bound argument).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace tovrax::powerlog {

// A bound argument of a query.
using SqlArg = std::variant<std::monostate, double, std::string>;

class ReadOnlyDb {
 public:
  // "file:" + the path (URI-escaped) + the read-only option; nothing is created or written.
  static Result<ReadOnlyDb> open(const std::string& path);
  ReadOnlyDb(ReadOnlyDb&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  ReadOnlyDb& operator=(ReadOnlyDb&& o) noexcept;
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;
  ~ReadOnlyDb();

  // The first row's columns as numbers (none for SQL NULL); an error when the query fails or
  // gives no row.
  Result<std::vector<std::optional<double>>> row(std::string_view sql, const SqlArg& arg = {}) const;
  // The first column of the first row as a count (NULL counts 0).
  Result<int64_t> count(std::string_view sql, const SqlArg& arg = {}) const;

  sqlite3* handle() const { return db_; }

 private:
  explicit ReadOnlyDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The data source of a path: "file:" + escaped path + "?mode=ro".
std::string readOnlyUri(const std::string& path);
// An identifier quoted for SQL ("a""b").
std::string quoteIdentifier(std::string_view name);

}  // namespace tovrax::powerlog
