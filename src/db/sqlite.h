// SQLite for the data of a backup's extracted tree: a read-only opener that leaves the tree as it
// is, an owning database and statement pair, the display text of any column value, and a row
// counter that tells a missing table from an empty one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "base/files.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovrax::db {

struct PrivateCopy;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : st_(std::exchange(o.st_, nullptr)), db_(o.db_) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the ith parameter (from 1).
  Status bind(int i, std::string_view text);
  Status bind(int i, int64_t v);
  // Moves to the next row: true with a row, false at the end; a failed step is an error (the
  // rows read before it stay valid for the caller to drop or keep).
  Result<bool> step();

  int columnCount() const;
  bool isNull(int i) const;
  // NULL reads as 0, 0.0, empty text and no bytes: optional columns are NULL in most rows.
  int64_t int64(int i) const;
  double real(int i) const;
  std::string text(int i) const;
  Bytes blob(int i) const;

  sqlite3_stmt* handle() const { return st_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// One connection. A database with a write-ahead log is read from a private copy that the
// connection keeps alive (see openSQLiteReadOnly).
class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { close(); }

  // Opens a database for reading and writing by plain path (manifest rewriting, test fixtures).
  static Result<Database> open(const std::filesystem::path& path);
  // Opens an existing database of our own (a record's manifest) read-only with SQLite's usual
  // locking, so a writer's unfinished transaction is never read: a transaction a killed writer left
  // behind (its hot journal) is rolled back first, and while a live writer holds the file the read
  // waits up to `busy`, then fails.
  static Result<Database> openForReading(const std::filesystem::path& path, std::chrono::milliseconds busy);

  Result<Statement> prepare(std::string_view sql);
  Status exec(std::string_view sql);
  void close();
  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  friend Result<Database> openSQLiteReadOnly(const std::filesystem::path& path);
  friend Result<Database> openSQLiteReadOnly(const std::filesystem::path& path, const std::filesystem::path& root);
  // A read-only connection that reads the open regular file fd itself, never a file found again by
  // name (path only names it in errors); root, when given, is the tree its -wal must lie in too.
  static Result<Database> readDescriptor(int fd, const std::filesystem::path& path, const std::filesystem::path* root);
  sqlite3* db_ = nullptr;
  std::shared_ptr<const PrivateCopy> privateCopy_;  // the copy read, when there is one
};

// A tree's file that is not a regular file inside it: base's one refusal (base/files.h).
using tovrax::errNotTreeFile;

// Opens a database of an extracted tree read-only and without writing anything beside it (no
// journal, -shm or -wal appears in the tree). Only a regular file is opened: a symbolic link, a
// FIFO (whose open would wait for ever), a folder or a device is errNotTreeFile. The path goes into
// the SQLite URI percent-encoded, so "?", "#" or "%" in a folder name cannot select another file or
// add options.
// A database whose -wal file holds rows is read, with those rows, from a private copy of the two
// files (0600, in a 0700 temporary folder), made by streaming (or a file-system clone) once per
// database and change of either file (size, modification time) for the life of the run, folded
// into one file, and removed at exit; later opens of the same unchanged database reuse it. A copy
// whose database has gone (or been replaced) is dropped at the next open of any database.
Result<Database> openSQLiteReadOnly(const std::filesystem::path& path);
// Where private copies are made: the folder the function answers (the program gives its per-run
// scratch folder, whose owner file lets the next start remove what a crashed run left). Without
// one, or when it fails, the system's temporary folder.
void setPrivateCopyFolder(std::function<Result<std::filesystem::path>()> folder);
// The same for a database of the tree at root: its real path must also lie inside root's real
// path (no link in the tree leads out of it), else errNotTreeFile.
Result<Database> openSQLiteReadOnly(const std::filesystem::path& path, const std::filesystem::path& root);

// "file:" + the percent-encoded path (only unreserved characters and "/" stay).
std::string sqliteFileURI(const std::filesystem::path& path);

// A value as a query gives it, or as a caller has it.
using SysTime = std::chrono::system_clock::time_point;
using SqlValue = std::variant<std::monostate, int64_t, double, bool, std::string, Bytes, SysTime>;

// The ith column's value of the current row by its storage class.
SqlValue columnValue(const Statement& st, int i);

// The display text of a value: NULL empty; text trimmed; integers in decimal; reals in their
// shortest form (exponent form below 1e-4 and from 1e6); booleans "true"/"false"; times in local
// time "YYYY-MM-DD HH:MM:SS"; bytes as text with invalid UTF-8 dropped and trimmed, or, when that
// holds control characters other than tab, line feed and carriage return, "[binary data, N bytes]".
std::string sqlValueToText(const SqlValue& v);

// The row count of a table. exists is false (and status fine) when there is no such table; a
// failed probe answers exists false with the error, a failed count exists true with the error.
struct TableRows {
  int64_t count = 0;
  bool exists = false;
  Status status;
};
TableRows countTableRows(Database& db, std::string_view table);

// The name as a double-quoted SQL identifier, each double quote doubled.
std::string quoteIdentifier(std::string_view name);

}  // namespace tovrax::db
