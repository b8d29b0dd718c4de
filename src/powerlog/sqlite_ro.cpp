#include "powerlog/sqlite_ro.h"

#include <sqlite3.h>

#include "powerlog/powerlog_names.h"

namespace tovrax::powerlog {

std::string readOnlyUri(const std::string& path) {
  // Characters that a URI would read as its query, fragment or an escape must be escaped.
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += kOpenOptions;
  return out;
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<ReadOnlyDb> ReadOnlyDb::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(readOnlyUri(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail("open power log " + path + ": " + msg);
  }
  return ReadOnlyDb(db);
}

ReadOnlyDb& ReadOnlyDb::operator=(ReadOnlyDb&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

ReadOnlyDb::~ReadOnlyDb() {
  if (db_) sqlite3_close(db_);
}

Result<std::vector<std::optional<double>>> ReadOnlyDb::row(std::string_view sql, const SqlArg& arg) const {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return fail("query: " + msg);
  }
  if (auto* d = std::get_if<double>(&arg)) sqlite3_bind_double(st, 1, *d);
  if (auto* s = std::get_if<std::string>(&arg))
    sqlite3_bind_text(st, 1, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    std::string msg = rc == SQLITE_DONE ? "no rows" : sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return fail("query: " + msg);
  }
  std::vector<std::optional<double>> out;
  int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) out.emplace_back();
    else out.emplace_back(sqlite3_column_double(st, i));
  }
  sqlite3_finalize(st);
  return out;
}

Result<int64_t> ReadOnlyDb::count(std::string_view sql, const SqlArg& arg) const {
  auto r = TRY(row(sql, arg));
  if (r.empty() || !r[0]) return 0;
  return static_cast<int64_t>(*r[0]);
}

}  // namespace tovrax::powerlog
