// A health samples database of at least 1 GiB whose write-ahead log holds rows, read through the
// health daily path for five types, against the same database without its log. Each run is a
// child process, so its peak resident memory is its own; the log's run also times the first open
// (which makes the private copy) against the later ones (which reuse it).
//
//   bench_wal [MiB] [folder]
// MiB: the database's size (default 1100); folder: where the database is generated (default the
// temporary folder), removed afterwards. Prints the figures and fails when the log's run needs
// more than 64 MiB above the run without it, or a later open costs more than 1/20 of the first.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/bench_check.h"
#include "db/sqlite.h"
#include "fakes/sampletree/phone.h"
#include "readers/health/health.h"
#include "readers/health/health_names.h"
#include "tables/tables.h"

namespace {

using namespace tovrax;
namespace fs = std::filesystem;

constexpr int kTypes[] = {5, 7, 8, 9, 63};  // heart rate, steps, distance, basal and active energy
constexpr int kSamplesPerType = 200000;
constexpr int kLaterOpens = 20;

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) bench::die(sql.substr(0, 60) + ": " + (msg ? msg : "?"));
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) bench::die(std::string("prepare: ") + sqlite3_errmsg(db));
  return st;
}

void step(sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) bench::die("insert failed");
  sqlite3_reset(st);
}

// The device's schema with a minute of samples per type and row, then filler pages up to the
// size: one transaction, prepared statements, no journal while it is built.
void generate(sqlite3* db, uint64_t bytes) {
  exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  exec(db, std::string(sampletree::sqlScript("healthdb_secure")));
  exec(db, "DELETE FROM samples; DELETE FROM quantity_samples; DELETE FROM objects; DELETE FROM category_samples;"
           "DELETE FROM data_provenances; DELETE FROM ecg_samples; CREATE TABLE filler (b BLOB); BEGIN");
  sqlite3_stmt* s = prepare(db, "INSERT INTO samples VALUES (?, ?, ?, ?)");
  sqlite3_stmt* q = prepare(db, "INSERT INTO quantity_samples (data_id, quantity) VALUES (?, ?)");
  sqlite3_stmt* o = prepare(db, "INSERT INTO objects (data_id, provenance) VALUES (?, 1)");
  int64_t id = 0;
  for (int type : kTypes)
    for (int i = 0; i < kSamplesPerType; i++) {
      double t = 757382400.0 + i * 60.0;  // from 2025-01-01 00:00 UTC
      ++id;
      sqlite3_bind_int64(s, 1, id);
      sqlite3_bind_double(s, 2, t);
      sqlite3_bind_double(s, 3, t + 60);
      sqlite3_bind_int(s, 4, type);
      sqlite3_bind_int64(q, 1, id);
      sqlite3_bind_double(q, 2, double(i % 17) + 0.5);
      sqlite3_bind_int64(o, 1, id);
      step(s);
      step(q);
      step(o);
    }
  // The rest of a real database (other tables, history) as pages of filler.
  sqlite3_stmt* f = prepare(db, "INSERT INTO filler VALUES (zeroblob(1048576))");
  exec(db, "COMMIT");
  for (;;) {
    exec(db, "BEGIN");
    for (int i = 0; i < 64; i++) step(f);
    exec(db, "COMMIT");
    sqlite3_stmt* pages = prepare(db, "PRAGMA page_count");
    sqlite3_step(pages);
    uint64_t size = uint64_t(sqlite3_column_int64(pages, 0)) * 4096;
    sqlite3_finalize(pages);
    if (size >= bytes) break;
  }
  for (auto* st : {s, q, o, f}) sqlite3_finalize(st);
}

struct Run {
  long peakKiB = 0;
  double firstOpen = 0, laterOpen = 0;
};

// Runs body in a child; answers the child's peak resident memory and what it wrote to the pipe.
Run inChild(const std::function<Run()>& body) {
  int p[2];
  if (::pipe(p) != 0) bench::die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) bench::die("fork");
  if (pid == 0) {
    ::close(p[0]);
    Run r = body();
    (void)!::write(p[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(p[1]);
  Run r;
  if (::read(p[0], &r, sizeof r) != ssize_t(sizeof r)) bench::die("the child ended without its figures");
  ::close(p[0]);
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("the child failed");
  r.peakKiB = ru.ru_maxrss;
  return r;
}

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void daily(const fs::path& root) {
  for (int type : kTypes) {
    auto r = readers::health::buildHealthDaily(root, type);
    if (!r.status) bench::die("daily " + std::to_string(type) + ": " + r.status.error().text());
    if (r.series.points.empty()) bench::die("daily " + std::to_string(type) + ": no days");
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1100;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  bench::must(tables::initAll(tables::defaultResourceDir()), "tables");
  std::string dir = (base / "tovrax-wal-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) bench::die("cannot create a folder in " + base.string());
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeAtEnd{dir};
  // The private copies go beside the bench's own files, and leave with them.
  ::setenv("TMPDIR", dir.c_str(), 1);

  auto health = [](const fs::path& root) { return root / "var/mobile/Library/Health"; };
  fs::path withLog = fs::path(dir) / "with-log", without = fs::path(dir) / "without-log";
  fs::create_directories(health(withLog));
  fs::create_directories(health(without));
  fs::path file = health(withLog) / std::string(readers::health::kSecureDB);

  sqlite3* writer = nullptr;
  if (sqlite3_open(file.c_str(), &writer) != SQLITE_OK) bench::die("create the database");
  double tGen = seconds([&] { generate(writer, mib << 20); });
  // The same database without a log beside it (a second name for the file, before the log).
  fs::create_hard_link(file, health(without) / std::string(readers::health::kSecureDB));
  // Rows in the log: the writer stays open, so nothing folds them into the database.
  exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; BEGIN");
  for (int type : kTypes)
    exec(writer, "INSERT INTO samples SELECT data_id + 10000000, start_date + 31536000, end_date + 31536000, data_type "
                 "FROM samples WHERE data_type = " + std::to_string(type) + " AND data_id % 100 = 0");
  exec(writer, "COMMIT");
  fs::path wal = file;
  wal += "-wal";
  std::printf("database %.0f MiB, log %.1f MiB, generated in %.1f s\n", double(fs::file_size(file)) / (1 << 20),
              double(fs::file_size(wal)) / (1 << 20), tGen);

  Run plain = inChild([&] {
    daily(without);
    return Run{};
  });
  Run logged = inChild([&] {
    Run r;
    r.firstOpen = seconds([&] { bench::must(db::openSQLiteReadOnly(file), "open"); });
    r.laterOpen = seconds([&] {
                    for (int i = 0; i < kLaterOpens; i++) bench::must(db::openSQLiteReadOnly(file), "open");
                  }) / kLaterOpens;
    daily(withLog);
    return r;
  });
  sqlite3_close(writer);

  double over = double(logged.peakKiB - plain.peakKiB) / 1024;
  double ratio = logged.laterOpen / logged.firstOpen;
  std::printf("peak memory without the log %.1f MiB, with it %.1f MiB (%+.1f MiB; at most 64)\n", plain.peakKiB / 1024.0,
              logged.peakKiB / 1024.0, over);
  std::printf("first open %.3f s, later opens %.5f s each (ratio %.4f; at most 0.05)\n", logged.firstOpen,
              logged.laterOpen, ratio);
  // Returning (not dying) removes the folder on the way out.
  bool fine = true;
  if (over > 64) fine = false, std::fprintf(stderr, "bench_wal: the log's run needs more than 64 MiB above the run without it\n");
  if (ratio > 1.0 / 20) fine = false, std::fprintf(stderr, "bench_wal: a later open costs more than 1/20 of the first\n");
  return fine ? 0 : 1;
}
