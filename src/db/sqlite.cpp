#include "db/sqlite.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace tovrax::db {

namespace fs = std::filesystem;

// The private copy of a database with a write-ahead log: a 0700 folder removed when the last
// connection reading it and the cache have let go of it.
struct PrivateCopy {
  fs::path dir;
  fs::path db() const { return dir / "db"; }
  ~PrivateCopy() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

namespace {

// Read-only, and immutable: SQLite then takes no locks and creates no -shm or journal beside the
// file, so reading a tree never changes it.
constexpr std::string_view kReadOnlyOptions = "?mode=ro&immutable=1";
constexpr std::string_view kTableProbe = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr std::string_view kCountRows = "SELECT count(*) FROM ";

// A read-only connection met the journal of a transaction its writer never finished.
const Sentinel errHotJournal{"database has an unfinished transaction"};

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

// What tells one state of a database and its log from another.
struct CopyKey {
  // A modification time as the file system gives it: compared field by field, never made one
  // number (seconds times 10^9 overflows for a file dated past 2262).
  struct Time {
    int64_t sec = 0, nsec = 0;
    bool operator==(const Time&) const = default;
  };
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0, walSize = 0;
  Time mtime, walMtime;
  bool operator==(const CopyKey&) const = default;
};

CopyKey::Time timeOf(const struct timespec& t) { return {int64_t(t.tv_sec), int64_t(t.tv_nsec)}; }

// One copy per database file for the life of the run; a changed file gets a new copy and the old
// one goes once no connection reads it. The cache is destroyed at exit, and the copies with it.
struct CopyCache {
  std::mutex mu;
  std::map<std::string, std::pair<CopyKey, std::shared_ptr<PrivateCopy>>> entries;
};
CopyCache& copyCache() {
  static CopyCache c;
  return c;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies an open regular file into a new file (0600): the file system's clone when it has one,
// else the kernel's copy, else a small buffer; never the whole file in memory.
Status copyFileTo(int from, const fs::path& fromPath, const fs::path& to) {
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.fd < 0) return fail(sysError("create " + to.string(), errno));
  if (::ioctl(out.fd, FICLONE, from) == 0) return ok();
  bool kernelCopy = true;
  for (;;) {
    ssize_t n = -1;
    if (kernelCopy) {
      n = ::copy_file_range(from, nullptr, out.fd, nullptr, size_t{1} << 30, 0);
      if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernelCopy = false;
        continue;
      }
    } else {
      static thread_local std::vector<uint8_t> buf(size_t{1} << 20);
      n = ::read(from, buf.data(), buf.size());
      if (n > 0) TRY(writeAllFd(out.fd, ByteView(buf.data(), size_t(n)), to));
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("copy " + fromPath.string(), errno));
    }
  }
  return ok();
}

// Opens a file of the tree for reading only when it is a regular file (O_NONBLOCK: a FIFO put in
// its place must not block the open).
Result<int> openRegular(const fs::path& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open " + path.string(), errno));
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return fail(Error(std::string(errNotTreeFile.text) + ": open " + path.string() + ": not a regular file", errNotTreeFile));
  }
  return fd;
}

struct CopyFolder {
  std::mutex mu;
  std::function<Result<fs::path>()> folder;
};
CopyFolder& copyFolder() {
  static CopyFolder f;
  return f;
}

fs::path privateCopyParent() {
  CopyFolder& f = copyFolder();
  std::lock_guard l(f.mu);
  if (f.folder)
    if (auto dir = f.folder()) return *dir;
  return fs::temp_directory_path();
}

// The database and its log copied into a private folder and folded into one file, so that every
// later connection reads it immutable, like a tree's own file.
Result<std::shared_ptr<PrivateCopy>> makePrivateCopy(int dbFd, int walFd, const fs::path& path) {
  std::string dir = (privateCopyParent() / "tovrax-db-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return fail(sysError("open " + path.string() + ": private copy", errno));
  auto copy = std::make_shared<PrivateCopy>();
  copy->dir = dir;
  fs::path wal = path;
  wal += "-wal";
  fs::path walCopy = copy->db();
  walCopy += "-wal";
  TRY(copyFileTo(dbFd, path, copy->db()));
  TRY(copyFileTo(walFd, wal, walCopy));
  sqlite3* h = nullptr;
  std::string uri = sqliteFileURI(copy->db());
  int rc = sqlite3_open_v2(uri.c_str(), &h, SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(h, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(h, "open " + path.string());
    sqlite3_close_v2(h);
    return fail(std::move(e));
  }
  sqlite3_close_v2(h);
  return copy;
}

// Copies of databases that are gone or replaced (a record removed, a tree unpacked anew) serve
// nobody: they go once no connection reads them.
void dropCopiesOfGoneDatabases() {
  CopyCache& cache = copyCache();
  std::lock_guard l(cache.mu);
  std::erase_if(cache.entries, [](const auto& entry) {
    struct stat now{};
    const CopyKey& k = entry.second.first;
    return ::lstat(entry.first.c_str(), &now) != 0 || now.st_dev != k.dev || now.st_ino != k.ino;
  });
}

// The private copy of a database whose -wal holds rows, made at most once per state of the two
// files; none when the log is missing, empty or not a regular file (the database alone is read).
Result<std::shared_ptr<PrivateCopy>> copyWithLog(int dbFd, const struct stat& dbSt, const fs::path& path,
                                                  const fs::path* root) {
  dropCopiesOfGoneDatabases();
  fs::path wal = path;
  wal += "-wal";
  struct stat walSt{};
  if (::lstat(wal.c_str(), &walSt) != 0 || !S_ISREG(walSt.st_mode) || walSt.st_size == 0) return nullptr;
  // The log of a tree's database must be the tree's own file as much as the database.
  int walFd = -1;
  if (root) {
    if (auto file = TreeFile::open(*root, wal)) walFd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
  } else if (auto fd = openRegular(wal, &walSt)) {
    walFd = *fd;
  }
  if (walFd < 0) return nullptr;
  Fd walOwner(walFd);
  if (::fstat(walFd, &walSt) != 0 || walSt.st_size == 0) return nullptr;
  CopyKey key{dbSt.st_dev, dbSt.st_ino, dbSt.st_size, walSt.st_size, timeOf(dbSt.st_mtim), timeOf(walSt.st_mtim)};
  std::error_code ec;
  std::string id = fs::absolute(path, ec).lexically_normal().string();
  CopyCache& cache = copyCache();
  std::lock_guard l(cache.mu);
  if (auto it = cache.entries.find(id); it != cache.entries.end() && it->second.first == key) return it->second.second;
  auto copy = TRY(makePrivateCopy(dbFd, walFd, path));
  cache.entries[id] = {key, copy};
  return copy;
}


// ---- reading an open descriptor ----
//
// SQLite opens its files by name. A tree's database is checked on an open descriptor (the tree's
// own regular file); opened again by name afterwards, a file swapped in between would be read
// instead. This file system gives SQLite the checked descriptor itself: the name "/fd/<n>" stands
// for the caller's open descriptor n, which SQLite then holds a duplicate of. Only the main
// database opens here, read-only; there is no journal, log or lock (the file is read immutable).

constexpr const char* kDescriptorVfs = "tovrax-descriptor";
constexpr std::string_view kDescriptorPrefix = "/fd/";

struct DescriptorFile {
  sqlite3_file base;
  int fd;
};

int fdClose(sqlite3_file* f) {
  auto* d = reinterpret_cast<DescriptorFile*>(f);
  if (d->fd >= 0) ::close(d->fd);
  d->fd = -1;
  return SQLITE_OK;
}

int fdRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  auto* d = reinterpret_cast<DescriptorFile*>(f);
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0, want = size_t(amount);
  while (got < want) {
    ssize_t n = ::pread(d->fd, out + got, want - got, off_t(offset) + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SQLITE_IOERR_READ;
    if (n == 0) break;
    got += size_t(n);
  }
  if (got == want) return SQLITE_OK;
  // SQLite asks for whole pages; past the end it wants zeros and this code.
  std::memset(out + got, 0, want - got);
  return SQLITE_IOERR_SHORT_READ;
}

int fdWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int fdTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int fdSync(sqlite3_file*, int) { return SQLITE_OK; }

int fdFileSize(sqlite3_file* f, sqlite3_int64* size) {
  struct stat st{};
  if (::fstat(reinterpret_cast<DescriptorFile*>(f)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = st.st_size;
  return SQLITE_OK;
}

int fdLock(sqlite3_file*, int) { return SQLITE_OK; }
int fdCheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int fdFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int fdSectorSize(sqlite3_file*) { return 4096; }
int fdDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kDescriptorMethods = {
    1,         fdClose, fdRead,      fdWrite, fdTruncate, fdSync, fdFileSize, fdLock, fdLock, fdCheckReservedLock,
    fdFileControl, fdSectorSize, fdDeviceCharacteristics,
};

sqlite3_vfs* defaultVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int fdOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  f->pMethods = nullptr;
  // The scratch files of a query (sorting, temporary tables) are nameless and the default file
  // system's, as for any connection.
  if (!name && !(flags & SQLITE_OPEN_MAIN_DB)) return defaultVfs(vfs)->xOpen(defaultVfs(vfs), name, f, flags, outFlags);
  std::string_view n = name ? std::string_view(name) : std::string_view();
  if (!(flags & SQLITE_OPEN_MAIN_DB) || (flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) ||
      !n.starts_with(kDescriptorPrefix))
    return SQLITE_CANTOPEN;
  n.remove_prefix(kDescriptorPrefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), fd);
  if (ec != std::errc{} || end != n.data() + n.size() || fd < 0) return SQLITE_CANTOPEN;
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return SQLITE_CANTOPEN;
  auto* d = reinterpret_cast<DescriptorFile*>(f);
  d->fd = own;
  d->base.pMethods = &kDescriptorMethods;
  if (outFlags) *outFlags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int fdDelete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }
int fdAccess(sqlite3_vfs*, const char*, int, int* out) {
  *out = 0;  // no journal or log beside a descriptor
  return SQLITE_OK;
}
int fdFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (std::snprintf(out, size_t(size), "%s", name) >= size) return SQLITE_CANTOPEN;
  return SQLITE_OK;
}

// Registered once; the rest (randomness, sleep, time, errors) is the default file system's.
const char* descriptorVfs() {
  static const bool registered = [] {
    sqlite3_vfs* plain = sqlite3_vfs_find(nullptr);
    if (!plain) return false;
    static sqlite3_vfs vfs = *plain;
    vfs.iVersion = std::min(vfs.iVersion, 2);
    vfs.szOsFile = std::max(plain->szOsFile, int(sizeof(DescriptorFile)));
    vfs.pAppData = plain;
    vfs.pNext = nullptr;
    vfs.zName = kDescriptorVfs;
    vfs.xOpen = fdOpen;
    vfs.xDelete = fdDelete;
    vfs.xAccess = fdAccess;
    vfs.xFullPathname = fdFullPathname;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kDescriptorVfs : nullptr;
}

}  // namespace

void setPrivateCopyFolder(std::function<Result<fs::path>()> folder) {
  CopyFolder& f = copyFolder();
  std::lock_guard l(f.mu);
  f.folder = std::move(folder);
}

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
  privateCopy_.reset();
}

Result<Database> Database::open(const fs::path& path) {
  Database d;
  int rc = sqlite3_open_v2(path.c_str(), &d.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return fail(sqliteError(d.db_, "open " + path.string()));
  return d;
}

Result<Database> Database::openForReading(const fs::path& path, std::chrono::milliseconds busy) {
  auto attempt = [&](int flags) -> Result<Database> {
    Database d;
    int rc = sqlite3_open_v2(path.c_str(), &d.db_, flags, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(d.db_, int(busy.count()));
    // Opening is lazy: the first read takes the lock and meets a hot journal.
    if (rc == SQLITE_OK) rc = sqlite3_exec(d.db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Error e = sqliteError(d.db_, "open " + path.string());
      if (d.db_ && sqlite3_extended_errcode(d.db_) == SQLITE_READONLY_ROLLBACK) return fail(Error(e.text(), errHotJournal));
      return fail(std::move(e));
    }
    return d;
  };
  auto d = attempt(SQLITE_OPEN_READONLY);
  if (d || !d.error().is(errHotJournal)) return d;
  // A read-write connection rolls the journal back on its first read; then the file holds the
  // last committed state again.
  TRY(attempt(SQLITE_OPEN_READWRITE));
  return attempt(SQLITE_OPEN_READONLY);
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

Result<Database> Database::readDescriptor(int fd, const fs::path& path, const fs::path* root) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat " + path.string(), errno));
  Database d;
  d.privateCopy_ = TRY(copyWithLog(fd, st, path, root));
  // Immutable: SQLite takes no locks and creates no -shm or journal beside the file. A log's rows
  // are read from the private copy, where they were folded in; that copy is our own file.
  int rc = SQLITE_OK;
  if (d.privateCopy_) {
    std::string uri = sqliteFileURI(d.privateCopy_->db()) + std::string(kReadOnlyOptions);
    rc = sqlite3_open_v2(uri.c_str(), &d.db_, SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READONLY, nullptr);
  } else {
    const char* vfs = descriptorVfs();
    if (!vfs) return fail(Error("open " + path.string() + ": cannot read an open file"));
    std::string name = std::string(kDescriptorPrefix) + std::to_string(fd);
    rc = sqlite3_open_v2(name.c_str(), &d.db_, SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READONLY, vfs);
  }
  if (rc != SQLITE_OK) return fail(sqliteError(d.db_, "open " + path.string()));
  // The file may not be a database at all; opening is lazy, so ask once now.
  if (sqlite3_exec(d.db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqliteError(d.db_, "open " + path.string()));
  return d;
}

Result<Database> openSQLiteReadOnly(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("open " + path.string(), errno));
  if (!S_ISREG(st.st_mode))
    return fail(Error(std::string(errNotTreeFile.text) + ": open " + path.string() +
                          (S_ISLNK(st.st_mode) ? ": a symbolic link" : ": not a regular file"),
                      errNotTreeFile));
  auto fd = openRegular(path, &st);
  if (!fd) return fail(std::move(fd).error());
  Fd owner(*fd);
  return Database::readDescriptor(*fd, path, nullptr);
}

Result<Database> openSQLiteReadOnly(const fs::path& path, const fs::path& root) {
  // The tree's one way of opening its files decides what is the tree's own, and SQLite reads that
  // very descriptor.
  TreeFile file = TRY(TreeFile::open(root, path));
  return Database::readDescriptor(file.fd(), path, &root);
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
