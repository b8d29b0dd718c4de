// A day's battery level and app-energy tables against the sqlite3 command: a 30-day archive with a
// row a minute, the middle day read through GetBatteryUIFromFile and QueryMultiRaw (the app-energy
// tables) of the bound service, against one sqlite3 run per file of that day executing the same
// statements the reads run there (existence, time probe, window, look-back, time bounds, name
// tables) with the window written in.
//
//   bench_powerlog [days]
// prints seconds (best of three) and the ratio sqlite3 time / ours, higher is better.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/datadirs.h"
#include "app/settings.h"
#include "bench_check.h"
#include "fakes/device/temp_dir.h"
#include "fakes/powerlog/powerlog_gen.h"
#include "powerlog/archive.h"
#include "powerlog/day.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/query_names.h"
#include "powerlog/service.h"
#include "powerlog/sqlite_ro.h"
#include "powerlog/user_apps.h"
#include "tables/tables.h"
#include "workbench/registry.h"

extern char** environ;

namespace {

using namespace tovrax;
using namespace tovrax::powerlog;

constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";
const std::vector<std::string> kEnergyTables = {"PLAccountingOperator_Aggregate_RootNodeEnergy",
                                                "PLAccountingOperator_EventNone_Nodes",
                                                "PLProcessNetworkAgent_EventPoint_Connection",
                                                "PLApplicationAgent_EventNone_AllApps"};

std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The statements the two reads run on one file, with the window's values written in.
std::string statementsFor(const PowerLogSource& src, double ws, double we) {
  std::string sql;
  auto add = [&](std::string s) { sql += s + ";\n"; };
  for (auto t : kBoundTables) {
    add(std::string(kTableCountQuery).replace(std::string(kTableCountQuery).find('?'), 1, "'" + std::string(t) + "'"));
    add(std::string(kTimeBoundsPrefix) + quoteIdentifier(t) + std::string(kTimeBoundsSuffix));
  }
  add(std::string(kAllAppsQuery));
  add(std::string(kKnownNamesQuery));
  add(std::string(kNodesQuery));
  std::vector<std::string> tables = {std::string(kBatteryUITable)};
  tables.insert(tables.end(), kEnergyTables.begin(), kEnergyTables.end());
  for (const auto& t : tables) {
    std::string q = quoteIdentifier(t);
    add(std::string(kTableCountQuery).replace(std::string(kTableCountQuery).find('?'), 1, "'" + t + "'"));
    if (t == "PLAccountingOperator_EventNone_Nodes") {  // no time column: read whole
      add(std::string(kRowsPrefix) + q);
      continue;
    }
    add(std::string(kTimeProbePrefix) + q + std::string(kTimeProbeSuffix));
    auto [clause, args] = src.windowArgs(ws - kWindowMargin, we + kWindowMargin);
    for (const auto& a : args) clause.replace(clause.find('?'), 1, num(std::get<double>(a)));
    add(std::string(kRowsPrefix) + q + " WHERE " + clause + std::string(kOrderSuffix));
    std::string back = std::string(kLookBackSuffix);
    back.replace(back.find('?'), 1, num(kReferenceTime));
    back.replace(back.find('?'), 1, num(ws - kWindowMargin));
    add(std::string(kRowsPrefix) + q + back);
  }
  return sql;
}

// sqlite3 -readonly file, the script on its standard input; its output is drained and counted.
size_t runSqlite3(const std::string& file, const std::string& script) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) bench::die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {"sqlite3", "-readonly", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ) != 0) bench::die("sqlite3 is not installed");
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The script is small next to a pipe's buffer; write it all, then read the answer.
  if (::write(in[1], script.data(), script.size()) != static_cast<ssize_t>(script.size())) bench::die("write");
  ::close(in[1]);
  size_t lines = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    for (ssize_t i = 0; i < n; i++) lines += buf[i] == '\n';
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("sqlite3 failed on " + file);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  int days = argc > 1 ? std::atoi(argv[1]) : 30;
  bench::must(tables::initAll(tables::defaultResourceDir()), "tables");
  fakes::TempDir tmp;
  app::settings().set(app::kDataDirKey, tmp.path());
  auto dir = bench::must(archiveDirFor(kUdid), "archive folder");
  std::filesystem::create_directories(dir);
  auto keys = bench::must(fakes::writeArchiveDays(dir.string(), static_cast<int64_t>(std::time(nullptr)), days), "archive");
  const std::string day = keys[keys.size() / 2];
  rebuildPowerLogIndex(dir);  // as a sync leaves the folder

  DeviceHandle handle;
  handle.UDID = kUdid;
  handle.Properties.ConnectionType = "USB";
  workbench::commitSelection(handle, workbench::beginSelection());
  userAppLister() = [] { return Result<std::vector<AppRecord>>(std::vector<AppRecord>{}); };

  PowerLogService service;
  size_t oursRows = 0;
  double tOurs = bench::bestOf3([&] {
    auto level = service.GetBatteryUIFromFile(day);
    auto energy = service.QueryMultiRaw(day, kEnergyTables);
    if (level.status != 0 || energy.status != 0) bench::die("read: " + level.error + energy.error);
    oursRows = level.data.size();
    for (const auto& t : kEnergyTables) oursRows += energy.data[t].size();
  });

  // The same files the reads open, with the day's window.
  auto opened = bench::must(openPowerLogDay(dir, day), "open day");
  std::vector<std::pair<std::string, std::string>> scripts;
  for (const auto& s : opened.sources) scripts.emplace_back(s.path, statementsFor(s, opened.windowStart, opened.windowEnd));
  opened.close();
  size_t sqlLines = 0;
  double tSql = bench::bestOf3([&] {
    sqlLines = 0;
    for (const auto& [file, script] : scripts) sqlLines += runSqlite3(file, script);
  });
  if (sqlLines < oursRows) bench::die("sqlite3 returned fewer rows than the reads");
  std::printf("days %d, day %s, files %zu, rows %zu (sqlite3 lines %zu)\nours    %.3f s\nsqlite3 %.3f s\n"
              "ratio sqlite3/ours %.2f\n",
              days, day.c_str(), scripts.size(), oursRows, sqlLines, tOurs, tSql, tSql / tOurs);
  return 0;
}
