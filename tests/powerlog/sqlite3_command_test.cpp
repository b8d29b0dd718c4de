// The sqlite3 command reads the generated logs as a device's own: intact, with the tables and
// columns the archive queries by name.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fakes/device/temp_dir.h"
#include "fakes/powerlog/powerlog_gen.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/query_names.h"
#include "powerlog/sync.h"

extern char** environ;

namespace tovrax::powerlog {
namespace {

// Runs the command with an argument vector; its standard output, or none when it fails.
std::optional<std::string> run(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

TEST(Sqlite3Command, GeneratedLogsAreIntactAndCarryTheNamedTablesAndColumns) {
  if (!run({"sqlite3", "-version"})) GTEST_SKIP() << "the sqlite3 command is not installed";
  fakes::TempDir tmp;
  auto logs = fakes::samplePowerLogs(1714550000).value();
  ASSERT_EQ(logs.size(), 6u);
  const std::map<std::string_view, std::vector<std::string_view>> expected = {
      {kBatteryUITable, {kTimestampColumn, "Level"}},
      {kBatteryTable, {kTimestampColumn, "Level", "InstantAmperage", "Voltage", "Temperature", "IsCharging"}},
      {kDisplayTable, {kTimestampColumn}},
      {kApplicationTable, {kTimestampColumn, "identifier"}},
      {kTimeZoneTable, {kTimestampColumn, kTimeZoneOffsetColumn, kTimeZoneNameColumn}},
      {kTimeOffsetTable, {kTimestampColumn, kTimeOffsetColumn}},
      // The app-energy tables, with the columns the battery page reads.
      {kAllAppsTable, {kTimestampColumn, "AppBundleId", "AppName", "AppDisplayName", "AppType"}},
      {kNodesTable, {"ID", "Name"}},
      {"PLAccountingOperator_Aggregate_RootNodeEnergy", {kTimestampColumn, "NodeID", "RootNodeID", "Energy"}},
      {"PLAppTimeService_Aggregate_AppRunTime",
       {kTimestampColumn, "BundleID", "ScreenOnTime", "BackgroundTime", "ScreenOnPluggedInTime",
        "BackgroundPluggedInTime"}},
      {"PLProcessNetworkAgent_EventInterval_UsageDiff", {kTimestampColumn, "procName"}},
  };
  for (const auto& log : logs) {
    std::string path = tmp / log.name;
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(log.contents.data(), 1, log.contents.size(), f);
      std::fclose(f);
    }
    if (log.name.ends_with(".gz")) {
      std::string plain = path.substr(0, path.size() - 3);
      ASSERT_TRUE(gunzipFile(path, plain, 1 << 30)) << log.name;
      path = plain;
    }
    EXPECT_EQ(run({"sqlite3", "-readonly", path, "PRAGMA integrity_check"}), "ok\n") << log.name;
    for (const auto& [table, columns] : expected) {
      auto cols = run({"sqlite3", "-readonly", path,
                       "SELECT name FROM pragma_table_info('" + std::string(table) + "')"});
      ASSERT_TRUE(cols) << table;
      for (auto c : columns) EXPECT_NE(cols->find(std::string(c) + "\n"), std::string::npos) << table << "." << c;
    }
    auto rows = run({"sqlite3", "-readonly", path, "SELECT COUNT(*) > 0 FROM " + std::string(kBatteryTable)});
    EXPECT_EQ(rows, "1\n") << log.name;
  }
}

// The sample logs hold every table the analysis pages ask for (the page's own list), each with
// rows on a whole archived day.
TEST(Sqlite3Command, GeneratedLogsHoldEveryTableThePagesAskFor) {
  if (!run({"sqlite3", "-version"})) GTEST_SKIP() << "the sqlite3 command is not installed";
  const char* source = std::getenv("TOVRAX_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "TOVRAX_SOURCE_DIR is not set";
  std::ifstream in(std::string(source) + "/frontend/src/sections/powerlog/tables.ts");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  std::set<std::string> tables;
  std::string s = text.str();
  static const std::regex quoted("'([A-Za-z0-9_]+)'");
  for (std::sregex_iterator it(s.begin(), s.end(), quoted), end; it != end; ++it) tables.insert((*it)[1]);
  ASSERT_GE(tables.size(), 40u);

  fakes::TempDir tmp;
  auto logs = fakes::samplePowerLogs(1714550000).value();
  // The last compressed log: the day before today's, in one file.
  const auto& day = logs[logs.size() - 2];
  ASSERT_TRUE(day.name.ends_with(".gz")) << day.name;
  std::string gz = tmp / day.name, path = gz.substr(0, gz.size() - 3);
  {
    std::FILE* f = std::fopen(gz.c_str(), "wb");
    std::fwrite(day.contents.data(), 1, day.contents.size(), f);
    std::fclose(f);
  }
  ASSERT_TRUE(gunzipFile(gz, path, 1 << 30));
  for (const auto& t : tables)
    EXPECT_EQ(run({"sqlite3", "-readonly", path, "SELECT COUNT(*) > 0 FROM " + t}), "1\n") << t;
}

}  // namespace
}  // namespace tovrax::powerlog
