// The health day series against SQLite: a year of minute step samples (525,600) from one source in
// the device's schema. buildHealthDaily (slot merging included) is timed against one GROUP BY
// query over the local day of each start, run by SQLite in this process on the same file; both
// must give the same day counts and sums.
//
//   bench_health [samples]
// prints seconds (best of three) and the ratio SQL time / ours, higher is better.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_check.h"
#include "db/sqlite.h"
#include "fakes/device/temp_dir.h"
#include "fakes/sampletree/phone.h"
#include "readers/health/health.h"
#include "readers/health/health_names.h"
#include "tables/tables.h"

namespace {

using namespace tovrax;
namespace fs = std::filesystem;
using Days = std::map<std::string, std::pair<int64_t, double>>;

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 525600;
  bench::must(tables::initAll(tables::defaultResourceDir()), "tables");
  fakes::TempDir dir;
  fs::path folder = fs::path(dir.path()) / "var/mobile/Library/Health";
  fs::create_directories(folder);
  fs::path file = folder / std::string(readers::health::kSecureDB);
  {
    auto d = bench::must(db::Database::open(file), "create");
    // The sample phone's schema, without its rows.
    bench::must(d.exec(sampletree::sqlScript("healthdb_secure")), "schema");
    bench::must(d.exec("DELETE FROM samples; DELETE FROM quantity_samples; DELETE FROM objects; DELETE FROM category_samples;"
                       "DELETE FROM data_provenances; DELETE FROM ecg_samples; BEGIN"),
                "empty");
    auto s = bench::must(d.prepare("INSERT INTO samples VALUES (?, ?, ?, 7)"), "prepare");
    auto q = bench::must(d.prepare("INSERT INTO quantity_samples (data_id, quantity) VALUES (?, ?)"), "prepare");
    auto o = bench::must(d.prepare("INSERT INTO objects (data_id, provenance) VALUES (?, 1)"), "prepare");
    for (int i = 0; i < n; i++) {
      double t = 757382400.0 + i * 60.0;  // from 2025-01-01 00:00 UTC
      s.bind(1, int64_t(i + 1));
      sqlite3_bind_double(s.handle(), 2, t);
      sqlite3_bind_double(s.handle(), 3, t + 60);
      q.bind(1, int64_t(i + 1));
      sqlite3_bind_double(q.handle(), 2, double(i % 17 + 1));
      o.bind(1, int64_t(i + 1));
      bench::must(s.step(), "insert");
      bench::must(q.step(), "insert");
      bench::must(o.step(), "insert");
      sqlite3_reset(s.handle());
      sqlite3_reset(q.handle());
      sqlite3_reset(o.handle());
    }
    bench::must(d.exec("COMMIT"), "commit");
  }

  Days ours, sql;
  double tOurs = bench::bestOf3([&] {
    auto r = readers::health::buildHealthDaily(dir.path(), 7);
    if (!r.status) bench::die(r.status.error().text());
    ours.clear();
    for (const auto& p : r.series.points) ours[p.date] = {p.count, p.sum};
  });
  double tSQL = bench::bestOf3([&] {
    auto d = bench::must(db::openSQLiteReadOnly(file), "open");
    auto st = bench::must(d.prepare("SELECT date(s.start_date + 978307200, 'unixepoch', 'localtime') AS day, COUNT(*), "
                                    "SUM(q.quantity) FROM samples s JOIN quantity_samples q ON q.data_id = s.data_id "
                                    "WHERE s.data_type = 7 GROUP BY day"),
                          "query");
    sql.clear();
    while (bench::must(st.step(), "step")) sql[st.text(0)] = {st.int64(1), st.real(2)};
  });
  if (ours != sql) bench::die("day sums differ between the series and the query");
  std::printf("samples %d, days %zu\nbuildHealthDaily %.3f s\nSQLite GROUP BY  %.3f s\nratio SQL/ours   %.2f\n", n,
              ours.size(), tOurs, tSQL, tSQL / tOurs);
  return 0;
}
