// Power-log databases as the device writes them, built from SQL, for the tests, the benchmarks and
// the device simulator: the battery, display and application tables that move through a day, the
// time-zone rows and, for logs with relative times, the time-offset row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "fakes/afc/fake_afc.h"
#include "fakes/device/fake_device.h"

namespace tovrax::fakes {

struct PowerLogSpec {
  // Data rows from start to end (Unix seconds), one every step.
  int64_t start = 0;
  int64_t end = 0;
  int64_t step = 900;
  // SecondsFromGMT of the time-zone row; none writes no time-zone row.
  std::optional<int64_t> tzOffset = 28800;
  // Stored times are t - relativeBase (0: Unix times as they are).
  double relativeBase = 0;
  // The time-offset row's value; none writes no row.
  std::optional<double> timeOffset;
  // Creates the tables but writes no data rows.
  bool emptyTables = false;
  // Also the per-app tables: the app list, the energy accounting nodes with hourly energy per
  // app and component, app run times and network use per hour (see kPowerLogApps), and the
  // tables of the analysis pages (analysis_tables.h; the day's plan is in analysis_gen.cpp).
  bool appTables = false;
  // Statements run after the standard tables are filled (more tables for other readers).
  std::vector<std::string> extraSql;
};

// Statements for extraSql that add a day's battery events, with times from the local midnight
// `dayStart` (Unix seconds): two shutdowns, off 59 s (a restart) at 03:00 and 60 s at 04:00, both at
// 3.7 V, and low-power mode on from 09:00 to 11:00.
std::vector<std::string> batteryEventSql(int64_t dayStart);

// The apps the per-app tables name: three of the simulator's user apps, one app the device does
// not list (named only by the App Store), two of the vendor's apps and a daemon.
struct PowerLogApp {
  const char* bundleId;
  const char* archiveName;  // in the app list; null: not listed
  int64_t nodeId;
  double energyPerHour;     // share of the hourly energy
};
extern const std::vector<PowerLogApp> kPowerLogApps;

// The database's bytes.
Result<Bytes> makePowerLogDb(const PowerLogSpec& spec);
Status writePowerLogDb(const std::string& path, const PowerLogSpec& spec);
// gzip framing of the bytes.
Bytes gzipBytes(ByteView data);

// The battery level (percent) the generator writes at a local time of day (seconds after midnight):
// it falls through the day and charges in the evening.
double sampleBatteryLevel(int64_t secondsOfDay);

struct SamplePowerLog {
  std::string name;  // as the device names it (".PLSQL" or ".PLSQL.gz")
  std::string day;   // the local day it holds
  Bytes contents;
};
// A device's logs at `now` in a time zone: today's current log (timed, uncompressed) and four
// earlier days (untimed, compressed), one of them in two files that overlap by an hour and one
// with relative times. The earlier days carry the per-app tables and the battery events.
Result<std::vector<SamplePowerLog>> samplePowerLogs(int64_t now, int64_t tzOffset = 28800);
// The local day keys samplePowerLogs covers, oldest first.
std::vector<std::string> samplePowerLogDays(int64_t now, int64_t tzOffset = 28800);

// An archive folder of `days` whole local days ending with the day before `now`'s, one untimed
// file per day, every minute a row, with the per-app tables and the battery events; each file
// reaches an hour into the next day, as the device's rotated logs do. Returns the day keys.
Result<std::vector<std::string>> writeArchiveDays(const std::string& dir, int64_t now, int days,
                                                  int64_t tzOffset = 28800, int64_t step = 60);

// Writes files into a simulated file area through its own operations (parents created).
uint64_t putAfcFile(AfcFs& fs, const std::string& path, ByteView contents);
// Places fresh copies of samplePowerLogs(now) in a crash-report area.
Status placeSamplePowerLogs(AfcFs& area, int64_t now);

// A compressed file in the crash-report area that is no power log; a sync must leave it alone.
inline constexpr const char* kForeignGzipPath = "/DiagnosticLogs/sysdiagnose_2024.05.01_10-00-00.tar.gz";

// Registers the crash-report mover on the device so that every trigger places fresh power logs in
// the area (at the current time), and puts the foreign compressed file there once.
void addPowerLogMover(FakeDevice& device, std::shared_ptr<AfcFs> crashReports);

}  // namespace tovrax::fakes
