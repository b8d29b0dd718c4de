#include "db/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/files.h"
#include "base/text.h"

namespace tovrax::db {

namespace fs = std::filesystem;

namespace {

// Read-only, and immutable: SQLite then takes no locks and creates no -shm or journal beside the
// file, so reading a tree never changes it.
constexpr std::string_view kReadOnlyOptions = "?mode=ro&immutable=1";
constexpr std::string_view kTableProbe = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr std::string_view kCountRows = "SELECT count(*) FROM ";

Error sqliteError(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string localTimeText(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string bytesText(const Bytes& b) {
  std::string_view in = asText(b);
  std::string valid;
  valid.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char32_t c;
    int w = decodeUtf8(in, i, &c);
    if (w == 0) {
      ++i;  // an invalid byte is dropped
      continue;
    }
    valid.append(in.substr(i, size_t(w)));
    i += size_t(w);
  }
  std::string_view t = trim(valid);
  for (unsigned char c : t)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      return "[binary data, " + std::to_string(b.size()) + " bytes]";
  return std::string(t);
}

// Copies a file byte for byte to a new file (0600) in a private folder.
Status copyPrivate(const fs::path& from, const fs::path& to) {
  auto data = readFile(from, size_t{1} << 34);
  if (!data) return fail(std::move(data).error());
  return writeFileAtomic(to, *data, 0600);
}

bool hasLogRows(const fs::path& db) {
  struct stat st{};
  fs::path wal = db;
  wal += "-wal";
  return ::stat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    st_ = std::exchange(o.st_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Status Statement::bind(int i, std::string_view text) {
  if (sqlite3_bind_text(st_, i, text.data(), int(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return fail(sqliteError(db_, "bind"));
  return ok();
}

Status Statement::bind(int i, int64_t v) {
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) return fail(sqliteError(db_, "bind"));
  return ok();
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(db_, "read rows"));
}

int Statement::columnCount() const { return sqlite3_column_count(st_); }
bool Statement::isNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
int64_t Statement::int64(int i) const { return sqlite3_column_int64(st_, i); }
double Statement::real(int i) const { return sqlite3_column_double(st_, i); }

std::string Statement::text(int i) const {
  const unsigned char* p = sqlite3_column_text(st_, i);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(st_, i)));
}

Bytes Statement::blob(int i) const {
  const void* p = sqlite3_column_blob(st_, i);
  if (!p) return {};
  auto b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + sqlite3_column_bytes(st_, i));
}

// ---- Database ----

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), privateCopy_(std::exchange(o.privateCopy_, {})) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    privateCopy_ = std::exchange(o.privateCopy_, {});
  }
  return *this;
}

void Database::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  if (!privateCopy_.empty()) {
    std::error_code ec;
    fs::remove_all(privateCopy_, ec);
    privateCopy_.clear();
  }
}

Result<Database> Database::open(const fs::path& path) {
  Database d;
  int rc = sqlite3_open_v2(path.c_str(), &d.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return fail(sqliteError(d.db_, "open " + path.string()));
  return d;
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &st, nullptr) != SQLITE_OK)
    return fail(sqliteError(db_, "query"));
  return Statement(st, db_);
}

Status Database::exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  std::string why = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return fail(Error("query: " + why));
  return ok();
}

std::string sqliteFileURI(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path.string()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<Database> openSQLiteReadOnly(const fs::path& path) {
  Database d;
  fs::path target = path;
  std::string options(kReadOnlyOptions);
  if (hasLogRows(path)) {
    // Immutable mode would ignore the log's rows, and plain read-only mode writes an -shm file
    // beside the database: read a private copy of both files instead.
    std::string dir = (fs::temp_directory_path() / "tovrax-db-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return fail(sysError("open " + path.string() + ": private copy", errno));
    d.privateCopy_ = dir;
    target = fs::path(dir) / "db";
    fs::path wal = path;
    wal += "-wal";
    fs::path walCopy = target;
    walCopy += "-wal";
    if (auto st = copyPrivate(path, target); !st) return fail(wrap("open " + path.string(), std::move(st).error()));
    if (auto st = copyPrivate(wal, walCopy); !st) return fail(wrap("open " + path.string(), std::move(st).error()));
    options = "";
  }
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              (options.empty() ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
  std::string uri = sqliteFileURI(target) + options;
  int rc = sqlite3_open_v2(uri.c_str(), &d.db_, flags, nullptr);
  if (rc != SQLITE_OK) return fail(sqliteError(d.db_, "open " + path.string()));
  // The file may not be a database at all; opening is lazy, so ask once now.
  if (sqlite3_exec(d.db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqliteError(d.db_, "open " + path.string()));
  return d;
}

// ---- values ----

SqlValue columnValue(const Statement& st, int i) {
  switch (sqlite3_column_type(st.handle(), i)) {
    case SQLITE_INTEGER: return st.int64(i);
    case SQLITE_FLOAT: return st.real(i);
    case SQLITE_TEXT: return st.text(i);
    case SQLITE_BLOB: return st.blob(i);
    default: return std::monostate{};
  }
}

std::string sqlValueToText(const SqlValue& v) {
  struct Visit {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return formatShortestReal(x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return std::string(trim(s)); }
    std::string operator()(const Bytes& b) const { return b.empty() ? std::string() : bytesText(b); }
    std::string operator()(SysTime t) const { return localTimeText(t); }
  };
  return std::visit(Visit{}, v);
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

TableRows countTableRows(Database& db, std::string_view table) {
  TableRows r;
  auto probe = db.prepare(kTableProbe);
  if (!probe) return {0, false, fail(std::move(probe).error())};
  if (auto st = probe->bind(1, table); !st) return {0, false, st};
  auto row = probe->step();
  if (!row) return {0, false, fail(std::move(row).error())};
  if (!*row || probe->int64(0) == 0) return r;
  r.exists = true;
  auto count = db.prepare(std::string(kCountRows) + quoteIdentifier(table));
  if (!count) return {0, true, fail(std::move(count).error())};
  auto crow = count->step();
  if (!crow) return {0, true, fail(std::move(crow).error())};
  r.count = *crow ? count->int64(0) : 0;
  return r;
}

}  // namespace tovrax::db
