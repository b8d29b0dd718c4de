/*
 * Builds power-log databases in memory with SQLite and hands them out as bytes, as files on disk
 * or as files on a simulated device. makePowerLogDb is the centre: it creates the tables, fills
 * them inside one transaction and serializes the result. samplePowerLogs and writeArchiveDays call
 * it with one spec per file, and the AFC functions place the samples on the fake device. Row
 * values and IDs are computed from the Unix time and the offset, not from a file's start, so files
 * that overlap can repeat the same rows.
 */
#include "fakes/powerlog/powerlog_gen.h"

#include <sqlite3.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "fakes/powerlog/gen_internal.h"
#include "fakes/services/sim_services.h"
#include "powerlog/powerlog_names.h"
#include "services/crash_mover_protocol.h"

namespace tovrax::fakes {

namespace detail {

// Runs all the statements in the string, which is how a whole schema goes through one call, and
// stops at the first that fails. SQLite allocates the message, so it is copied before being freed.
Status exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "error";
    sqlite3_free(msg);
    return fail("power-log generator: " + text);
  }
  return ok();
}

int64_t localMidnight(int64_t unixSeconds, int64_t tz) {
  int64_t local = unixSeconds + tz;
  // Integer division rounds toward zero, so times before 1970 need one day less. With tz 0, -1
  // gives 0 - 1 = -1, the midnight at -86400. For 100000 and tz 28800, the local time 128800 is in
  // day 1, and the result is 86400 - 28800 = 57600.
  int64_t day = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  return day * 86400 - tz;
}

}  // namespace detail

namespace {

using detail::exec;
using detail::localMidnight;

// The device's tables, with the columns the readers use.
constexpr const char* kSchema = R"sql(
CREATE TABLE PLBatteryAgent_EventBackward_Battery (
  ID INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, Level REAL, RawLevel REAL, InstantAmperage REAL,
  Amperage REAL, Voltage REAL, Temperature REAL, IsCharging INTEGER, ExternalConnected INTEGER,
  FullyCharged INTEGER, CycleCount INTEGER, AppleRawCurrentCapacity INTEGER, AppleRawMaxCapacity INTEGER,
  DesignCapacity INTEGER);
CREATE TABLE PLBatteryAgent_EventBackward_BatteryUI (
  ID INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, Level REAL);
CREATE TABLE PLDisplayAgent_EventForward_Display (
  ID INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, Active INTEGER, Brightness REAL, Block INTEGER);
CREATE TABLE PLApplicationAgent_EventForward_Application (
  ID INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, identifier TEXT, State INTEGER, pid INTEGER);
CREATE TABLE PLLocaleAgent_EventForward_TimeZone (
  ID INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, SecondsFromGMT INTEGER, TimeZoneName TEXT);
CREATE TABLE PLStorageOperator_EventForward_TimeOffset (
  ID INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, system REAL);
)sql";

// The per-app tables, with the columns the analysis pages read.
constexpr const char* kAppSchema = R"sql(
CREATE TABLE PLApplicationAgent_EventNone_AllApps (
  ID INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, AppBundleId TEXT, AppName TEXT, AppDisplayName TEXT,
  AppType INTEGER, AppVersion TEXT);
CREATE TABLE PLAccountingOperator_EventNone_Nodes (ID INTEGER PRIMARY KEY, Name TEXT, IsPermanent INTEGER);
CREATE TABLE PLAccountingOperator_Aggregate_RootNodeEnergy (
  ID INTEGER PRIMARY KEY, timestamp REAL, timeInterval REAL, NodeID INTEGER, RootNodeID INTEGER, Energy REAL);
CREATE TABLE PLAppTimeService_Aggregate_AppRunTime (
  ID INTEGER PRIMARY KEY, timestamp REAL, timeInterval REAL, BundleID TEXT, ScreenOnTime REAL, BackgroundTime REAL,
  ScreenOnPluggedInTime REAL, BackgroundPluggedInTime REAL);
CREATE TABLE PLProcessNetworkAgent_EventInterval_UsageDiff (
  ID INTEGER PRIMARY KEY, timestamp REAL, timestampEnd REAL, procName TEXT, WifiIn REAL, WifiOut REAL, CellIn REAL,
  CellOut REAL);
CREATE TABLE PLProcessNetworkAgent_EventPoint_Connection (
  ID INTEGER PRIMARY KEY, timestamp REAL, ProcessName TEXT, InterfaceName TEXT, RemotePort INTEGER);
)sql";

// The components energy is accounted to, and each one's part of an app's energy.
struct RootNode {
  // Must stay below 10, because fillAppTables adds it to ten times the app's index to form an
  // energy row's ID. It must also differ from the apps' node IDs, which go into the same table.
  int64_t id;
  const char* name;
  // The four shares add up to 1, so an app's rows for one hour sum to its whole energy.
  double share;
};
constexpr RootNode kRootNodes[] = {{1, "CPU", 0.45}, {2, "Display", 0.3}, {3, "WiFi", 0.15}, {5, "GPS", 0.1}};
// The kinds of app-list rows: the user's apps, and the vendor's built-in ones.
constexpr int kUserAppType = 4;
constexpr int kSystemAppType = 2;

// Closes the database on every way out, including the early returns of TRY. Insert objects must be
// gone by then, since sqlite3_close refuses a connection that still has unfinalized statements.
struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close(db);
  }
};

// Runs one insert with the values bound in order (texts and numbers).
struct Insert {
  sqlite3_stmt* st = nullptr;
  // The result is not looked at here: if preparing fails, st stays null, the step in run does not
  // give SQLITE_DONE, and the failure comes out there.
  Insert(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
  ~Insert() { sqlite3_finalize(st); }
  // Positions count from 1, as SQLite numbers its parameters. Flags pass through here as 0.0 or
  // 1.0, and a column declared INTEGER stores them as integers.
  Insert& num(int i, double v) {
    sqlite3_bind_double(st, i, v);
    return *this;
  }
  Insert& id(int i, int64_t v) {
    sqlite3_bind_int64(st, i, v);
    return *this;
  }
  // SQLite takes its own copy, because v is often a temporary made from a char pointer, while a
  // binding lasts until it is replaced.
  Insert& text(int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.c_str(), -1, SQLITE_TRANSIENT);
    return *this;
  }
  // The reset comes before the check so that the statement can be bound again for the next row.
  // Old bindings survive it, so a caller has to set each parameter that changes. A duplicate ID is
  // reported here as a failed insert.
  Status run() {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail("power-log generator: insert failed");
    return ok();
  }
};

// Picked by i % 4 in makePowerLogDb, so the number of entries and that divisor belong together.
const char* kApps[] = {"com.apple.mobilesafari", "com.example.notes", "com.example.chat", "com.apple.camera"};

// Shifts to local time, rounds down to a day as localMidnight does, and formats that day as UTC,
// so the host's own time zone has no influence. For 57600 and tz 28800 the day number is 1, which
// gives "1970-01-02".
std::string dayKeyOf(int64_t unixSeconds, int64_t tz) {
  int64_t days = (unixSeconds + tz) / 86400 - ((unixSeconds + tz) % 86400 < 0 ? 1 : 0);
  time_t t = static_cast<time_t>(days * 86400);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string hexId(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The per-app rows from start to end: the app list and the nodes once, the rest every hour.
// IDs follow from the hour, so two files that cover the same hour hold the same rows.
Status fillAppTables(sqlite3* db, const PowerLogSpec& spec, int64_t tz) {
  // The tables must exist before the Insert objects below are built, since SQLite checks table and
  // column names when it prepares a statement.
  TRY(exec(db, kAppSchema));
  auto stored = [&](double t) { return t - spec.relativeBase; };
  Insert list(db, "INSERT INTO PLApplicationAgent_EventNone_AllApps (timestamp, AppBundleId, AppName, AppDisplayName, "
                  "AppType, AppVersion) VALUES (?, ?, ?, ?, ?, '1.0')");
  Insert node(db, "INSERT INTO PLAccountingOperator_EventNone_Nodes (ID, Name, IsPermanent) VALUES (?, ?, ?)");
  for (const auto& r : kRootNodes) TRY(node.id(1, r.id).text(2, r.name).id(3, 1).run());
  for (const auto& a : kPowerLogApps) {
    TRY(node.id(1, a.nodeId).text(2, a.bundleId).id(3, 0).run());
    // An app without an archive name keeps its energy node and hourly rows but is left out of the
    // app list, so a reader meets bundle IDs that have no display name.
    if (!a.archiveName) continue;
    bool vendor = std::string_view(a.bundleId).starts_with("com.apple.");
    TRY(list.num(1, stored(static_cast<double>(spec.start))).text(2, a.bundleId).text(3, a.archiveName)
            .text(4, a.archiveName).id(5, vendor ? kSystemAppType : kUserAppType).run());
  }
  // With emptyTables the app list and nodes are already written; the hourly tables exist but hold
  // no rows.
  if (spec.emptyTables) return ok();
  Insert energy(db, "INSERT INTO PLAccountingOperator_Aggregate_RootNodeEnergy (ID, timestamp, timeInterval, NodeID, "
                    "RootNodeID, Energy) VALUES (?, ?, 3600, ?, ?, ?)");
  Insert runTime(db, "INSERT INTO PLAppTimeService_Aggregate_AppRunTime (ID, timestamp, timeInterval, BundleID, "
                     "ScreenOnTime, BackgroundTime, ScreenOnPluggedInTime, BackgroundPluggedInTime) "
                     "VALUES (?, ?, 3600, ?, ?, ?, ?, ?)");
  Insert usage(db, "INSERT INTO PLProcessNetworkAgent_EventInterval_UsageDiff (ID, timestamp, timestampEnd, procName, "
                   "WifiIn, WifiOut, CellIn, CellOut) VALUES (?, ?, ?, ?, ?, ?, 0, 0)");
  Insert conn(db, "INSERT INTO PLProcessNetworkAgent_EventPoint_Connection (ID, timestamp, ProcessName, InterfaceName, "
                  "RemotePort) VALUES (?, ?, ?, 'en0', 443)");
  // Rounds up to a full hour: 3600 stays 3600, 3601 becomes 7200. Rows thus sit on the same hours
  // whatever second the file starts at.
  int64_t first = (spec.start + 3599) / 3600 * 3600;
  for (int64_t h = first; h <= spec.end; h += 3600) {
    // The second modulo keeps the value within 0 to 23 even when h + tz is negative.
    int64_t hourOfDay = ((h + tz) % 86400 + 86400) % 86400 / 3600;
    bool awake = hourOfDay >= 7 && hourOfDay < 23;
    bool plugged = hourOfDay >= 19;
    double ts = stored(static_cast<double>(h));
    // Leaves 1000 IDs per hour: h = 7200 gives 2000. The highest offset used is 65, for app index
    // 6 and root node 5, so neighbouring hours cannot collide while the app list stays short.
    int64_t base = h / 3600 * 1000;
    for (size_t i = 0; i < kPowerLogApps.size(); ++i) {
      const auto& a = kPowerLogApps[i];
      // Notes, at 40 per hour, gets 40 in a waking hour, split 18, 12, 6 and 4 over the root
      // nodes, and 2 in a sleeping one.
      double e = a.energyPerHour * (awake ? 1.0 : 0.05);
      for (const auto& r : kRootNodes)
        TRY(energy.id(1, base + static_cast<int64_t>(i) * 10 + r.id).num(2, ts).id(3, a.nodeId).id(4, r.id)
                .num(5, e * r.share).run());
      // Notes gets 40 * 12 = 480. All seven apps together come to 1740, which stays below the 3600
      // of the row's interval.
      double screen = awake ? a.energyPerHour * 12 : 0;
      TRY(runTime.id(1, base + static_cast<int64_t>(i)).num(2, ts).text(3, a.bundleId).num(4, screen)
              .num(5, awake ? 120 : 30).num(6, plugged ? screen : 0).num(7, plugged ? 60 : 0).run());
      TRY(usage.id(1, base + static_cast<int64_t>(i)).num(2, ts).num(3, ts + 3600).text(4, a.bundleId)
              .num(5, awake ? a.energyPerHour * 4096 : 0).num(6, awake ? a.energyPerHour * 512 : 0).run());
      // Within the waking hours this holds at 12:00 and 18:00, so a file that covers neither hour
      // has no connection rows.
      if (awake && hourOfDay % 6 == 0)
        TRY(conn.id(1, base + static_cast<int64_t>(i)).num(2, ts).text(3, a.bundleId).run());
    }
  }
  return ok();
}

}  // namespace

// An app's position goes into the IDs of its hourly rows, so reordering the list changes those
// IDs. A null archive name keeps the app out of the app list.
const std::vector<PowerLogApp> kPowerLogApps = {
    {"com.example.notes", "Notes", 101, 40},   {"com.example.weather", "Weather Now", 102, 15},
    {"com.example.devtool", "DevTool", 103, 5}, {"com.example.chat", nullptr, 104, 25},
    {"com.apple.mobilesafari", "Safari", 105, 30}, {"com.apple.camera", "Camera", 106, 10},
    {"backboardd", nullptr, 107, 20},
};

// Takes local seconds since midnight, 0 to 86399, and has no state, so the level at a time is the
// same in any file.
double sampleBatteryLevel(int64_t secondsOfDay) {
  double h = static_cast<double>(secondsOfDay) / 3600.0;
  // Charged overnight, down through the day, on the charger from 19:00.
  if (h < 7) return 100;
  // Falls 6.5 an hour: 12:00 gives 67.5, rounded to 68. At 19:00 it would reach 22, where the
  // charging line starts, so the curve has no jump.
  if (h < 19) return std::round(100 - (h - 7) * 6.5);
  // 21:00 gives 22 + 2 * 16 = 54. The cap matters in the last minutes of the day, when the line
  // passes 100.
  return std::min(100.0, std::round(22 + (h - 19) * 16));
}

// Takes the Unix time of a local midnight. The two shutdowns, at 03:00 and 04:00, are followed by
// a boot after 59 and 60 seconds, one on each side of the one-minute mark, and low power mode runs
// from 09:00 to 11:00. The statements create their tables, so they can be run once per database.
std::vector<std::string> batteryEventSql(int64_t dayStart) {
  auto at = [&](int64_t seconds) { return std::to_string(dayStart + seconds); };
  std::string off59 = at(3 * 3600), off60 = at(4 * 3600);
  return {
      "CREATE TABLE PLBatteryAgent_EventPoint_BatteryShutdown (ID INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, "
      "BatteryShutdownTimestamp REAL, BootTimestamp REAL, Voltage REAL, IsInvalid INTEGER)",
      "INSERT INTO PLBatteryAgent_EventPoint_BatteryShutdown (timestamp, BatteryShutdownTimestamp, BootTimestamp, "
      "Voltage, IsInvalid) VALUES (" + off59 + ", " + off59 + ", " + off59 + " + 59, 3.7, 0), (" + off60 + ", " +
          off60 + ", " + off60 + " + 60, 3.7, 0)",
      "CREATE TABLE PLBatteryAgent_EventForward_LowPowerMode (ID INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, "
      "Value INTEGER)",
      "INSERT INTO PLBatteryAgent_EventForward_LowPowerMode (timestamp, Value) VALUES (" + at(9 * 3600) + ", 1), (" +
          at(11 * 3600) + ", 0)",
  };
}

Result<Bytes> makePowerLogDb(const PowerLogSpec& spec) {
  Db d;
  if (sqlite3_open(":memory:", &d.db) != SQLITE_OK) return fail("power-log generator: open");
  TRY(exec(d.db, kSchema));
  // One transaction spans all the inserts, which spares a commit per row. The statements in
  // spec.extraSql run inside it too, so they must not begin or commit one themselves.
  TRY(exec(d.db, "BEGIN"));
  auto stored = [&](double t) { return t - spec.relativeBase; };
  // Without an offset the day pattern follows UTC and no time-zone row is written.
  int64_t tz = spec.tzOffset.value_or(0);
  if (spec.tzOffset) {
    TRY(Insert(d.db, "INSERT INTO PLLocaleAgent_EventForward_TimeZone (timestamp, SecondsFromGMT, TimeZoneName) "
                     "VALUES (?, ?, ?)")
            .num(1, stored(static_cast<double>(spec.start)))
            .num(2, static_cast<double>(*spec.tzOffset))
            .text(3, *spec.tzOffset == 28800 ? "Asia/Shanghai" : "UTC")
            .run());
  }
  // Independent of relativeBase, so a spec can shift the stored times without adding the row that
  // tells by how much; samplePowerLogs sets both to the same value.
  if (spec.timeOffset) {
    TRY(Insert(d.db, "INSERT INTO PLStorageOperator_EventForward_TimeOffset (timestamp, system) VALUES (?, ?)")
            .num(1, stored(static_cast<double>(spec.start)))
            .num(2, *spec.timeOffset)
            .run());
  }
  // The statements live in this block and are finalized at its end, before the commit and the
  // serializing.
  if (!spec.emptyTables) {
    Insert battery(d.db,
                   "INSERT INTO PLBatteryAgent_EventBackward_Battery (ID, timestamp, Level, RawLevel, InstantAmperage, "
                   "Amperage, Voltage, Temperature, IsCharging, ExternalConnected, FullyCharged, CycleCount, "
                   "AppleRawCurrentCapacity, AppleRawMaxCapacity, DesignCapacity) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 412, ?, 2950, 3227)");
    Insert ui(d.db, "INSERT INTO PLBatteryAgent_EventBackward_BatteryUI (ID, timestamp, Level) VALUES (?, ?, ?)");
    Insert display(d.db,
                   "INSERT INTO PLDisplayAgent_EventForward_Display (ID, timestamp, Active, Brightness, Block) "
                   "VALUES (?, ?, ?, ?, 0)");
    Insert app(d.db,
               "INSERT INTO PLApplicationAgent_EventForward_Application (ID, timestamp, identifier, State, pid) "
               "VALUES (?, ?, ?, ?, ?)");
    // A step of 0 or less would divide by zero below or keep the loop from ending.
    const int64_t step = std::max<int64_t>(spec.step, 1);
    // Every value follows from the time alone, so files that overlap agree on their common rows.
    for (int64_t t = spec.start; t <= spec.end; t += step) {
      // Counts steps since 1970 and not since the file's start: with a step of 900, t = 1800 gives
      // 2 in any file. The cycles built on it agree between overlapping files only if those use
      // the same step.
      int64_t i = t / step;
      int64_t secondsOfDay = ((t + tz) % 86400 + 86400) % 86400;
      double level = sampleBatteryLevel(secondsOfDay);
      // Charging means that the level rose since the previous step, so the flat 100 of the night
      // counts as not charging. The first step of a day is compared with midnight itself.
      bool charging = level > sampleBatteryLevel(secondsOfDay >= step ? secondsOfDay - step : 0);
      // The sign carries the direction: 1450 while charging, otherwise a draw that cycles from
      // -180 to -420 in seven steps.
      double amps = charging ? 1450 : -(180 + static_cast<double>(i % 7) * 40);
      double ts = stored(static_cast<double>(t));
      // The time is the row's ID, so overlapping files of one day hold the same rows.
      TRY(battery.id(1, t).num(2, ts).num(3, level).num(4, level * 29.5).num(5, amps).num(6, amps)
              .num(7, 3800 + level * 4.2).num(8, 2900 + static_cast<double>(i % 5) * 30).num(9, charging).num(10, charging)
              .num(11, level >= 100).num(12, level * 29.5).run());
      TRY(ui.id(1, t).num(2, ts).num(3, level).run());
      bool awake = secondsOfDay >= 7 * 3600 && secondsOfDay < 23 * 3600;
      TRY(display.id(1, t).num(2, ts).num(3, awake).num(4, awake ? 0.4 + static_cast<double>(i % 4) * 0.1 : 0).run());
      // The pid uses the same index as the app, so an app keeps one pid throughout, 300 to 303.
      // Sleeping hours get no rows.
      if (awake) TRY(app.id(1, t).num(2, ts).text(3, kApps[i % 4]).num(4, 8).num(5, static_cast<double>(300 + i % 4)).run());
    }
  }
  if (spec.appTables) {
    TRY(fillAppTables(d.db, spec, tz));
    TRY(detail::fillAnalysisTables(d.db, spec, tz));
  }
  // Runs last, so extra statements can change or drop what the generator has just written.
  for (const auto& sql : spec.extraSql) TRY(exec(d.db, sql));
  TRY(exec(d.db, "COMMIT"));
  sqlite3_int64 size = 0;
  // Done after the commit, so the image holds the finished data. With flags 0 SQLite returns an
  // allocated copy, which has to be freed once its bytes are in out.
  unsigned char* data = sqlite3_serialize(d.db, "main", &size, 0);
  if (!data) return fail("power-log generator: serialize");
  Bytes out(data, data + size);
  sqlite3_free(data);
  return out;
}

// The database is built before the file is opened, so a failed build leaves an existing file at
// that path untouched.
Status writePowerLogDb(const std::string& path, const PowerLogSpec& spec) {
  Bytes b = TRY(makePowerLogDb(spec));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail("power-log generator: create " + path);
  size_t n = std::fwrite(b.data(), 1, b.size(), f);
  // fclose stands first so that the file is closed even after a short write; its result counts
  // because buffered bytes may fail to reach the disk only then.
  if (std::fclose(f) != 0 || n != b.size()) return fail("power-log generator: write " + path);
  return ok();
}

Bytes gzipBytes(ByteView data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case up front lets a single deflate call with Z_FINISH do all the work,
  // with no loop to grow the buffer. The lengths are passed as uInt, so the input has to fit in
  // that type.
  Bytes out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Gives five days, oldest first and ending with today: the same set of days that samplePowerLogs
// covers, though that returns six files because one day is split.
std::vector<std::string> samplePowerLogDays(int64_t now, int64_t tz) {
  std::vector<std::string> days;
  int64_t today = localMidnight(now, tz);
  for (int back = 4; back >= 0; --back) days.push_back(dayKeyOf(today - back * 86400 + 3600, tz));
  return days;
}

Result<std::vector<SamplePowerLog>> samplePowerLogs(int64_t now, int64_t tz) {
  std::vector<SamplePowerLog> out;
  int64_t today = localMidnight(now, tz);
  auto prefix = std::string(powerlog::kNamePrefix) + "_";
  // Makes one gzipped file and appends it to out. The name and the battery events follow from
  // back, the sampled rows from the from and to times, so two calls with the same back share a
  // day. A relativeBase of 0 keeps Unix times.
  auto archived = [&](int back, int64_t from, int64_t to, uint32_t id, double relativeBase) -> Status {
    PowerLogSpec spec;
    spec.start = from;
    spec.end = to;
    spec.tzOffset = tz;
    spec.appTables = true;
    spec.extraSql = batteryEventSql(today - back * 86400);
    if (relativeBase > 0) {
      spec.relativeBase = relativeBase;
      spec.timeOffset = relativeBase;
    }
    Bytes db = TRY(makePowerLogDb(spec));
    std::string day = dayKeyOf(today - back * 86400 + 3600, tz);
    out.push_back({prefix + day + "_" + hexId(id) + std::string(powerlog::kExtension) +
                       std::string(powerlog::kGzipSuffix),
                   day, gzipBytes(db)});
    return ok();
  };
  for (int back = 4; back >= 1; --back) {
    int64_t dayStart = today - back * 86400;
    uint32_t id = 0x5A3C0000u + static_cast<uint32_t>(back);
    if (back == 2) {
      // One day in two files, as the device splits a day when it rotates its log; the halves
      // share their middle hour and the day's events.
      TRY(archived(back, dayStart, dayStart + 46800 - 900, id, 0));
      // The first half ends at 46800 - 900 = 45900, or 12:45, and this one starts at 12:00, so
      // both hold that stretch. Adding 0x100 to the ID keeps the two file names apart.
      TRY(archived(back, dayStart + 43200, dayStart + 86400 - 900, id + 0x100, 0));
    } else {
      // One day stored in relative times, with the offset row that places them.
      TRY(archived(back, dayStart, dayStart + 86400 - 900, id, back == 3 ? powerlog::kReferenceTime : 0));
    }
  }
  PowerLogSpec current;
  current.start = today;
  // The end is inclusive, so even exactly at midnight the current log gets one row.
  current.end = std::max(today, now);
  current.tzOffset = tz;
  current.appTables = true;
  Bytes db = TRY(makePowerLogDb(current));
  // The offset is added first and the sum read as UTC, which gives the local hour and minute
  // whatever zone the host is in.
  time_t local = static_cast<time_t>(now + tz);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char hm[8];
  std::strftime(hm, sizeof hm, "%H-%M", &tm);
  std::string day = dayKeyOf(now, tz);
  // The running log differs from the archived ones: its name has the hour and minute, and its
  // contents are not compressed.
  out.push_back({prefix + day + "_" + hm + "_" + hexId(0x7E110000u) + std::string(powerlog::kExtension), day,
                 std::move(db)});
  return out;
}

// Writes one uncompressed file per day, oldest first, ending with yesterday, and returns the day
// keys in that order. The directory must exist, since opening a file does not create it; zero days
// gives an empty list.
Result<std::vector<std::string>> writeArchiveDays(const std::string& dir, int64_t now, int days, int64_t tz,
                                                  int64_t step) {
  std::vector<std::string> keys;
  int64_t today = localMidnight(now, tz);
  auto prefix = std::string(powerlog::kNamePrefix) + "_";
  for (int back = days; back >= 1; --back) {
    int64_t dayStart = today - back * 86400;
    PowerLogSpec spec;
    spec.start = dayStart;
    // Runs an hour into the next day, less one step: with a step of 900 the last row is at 00:45.
    // The next day's file starts at 00:00, so the two overlap there and a reader has to drop the
    // duplicates.
    spec.end = dayStart + 86400 + 3600 - step;
    spec.step = step;
    spec.tzOffset = tz;
    spec.appTables = true;
    spec.extraSql = batteryEventSql(dayStart);
    std::string day = dayKeyOf(dayStart + 3600, tz);
    TRY(writePowerLogDb(dir + "/" + prefix + day + "_" + hexId(0x3D000000u + static_cast<uint32_t>(back)) +
                            std::string(powerlog::kExtension),
                        spec));
    keys.push_back(day);
  }
  return keys;
}

uint64_t putAfcFile(AfcFs& fs, const std::string& path, ByteView contents) {
  // Creates the parents from the top down: "/a/b/c" makes "/a", then "/a/b". The search starts at
  // 1 to pass over the leading slash. The results are ignored, and the status of the open below
  // decides.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    (void)fs.makeDir(path.substr(0, slash));
  uint64_t handle = 0;
  if (uint64_t rc = fs.open(path, afc::kModeWriteTruncate, handle); rc != 0) return rc;
  uint64_t rc = fs.write(handle, contents);
  // Closes even when the write failed, so the handle is not left open; the write's status is
  // returned ahead of the close's.
  uint64_t closed = fs.close(handle);
  return rc ? rc : closed;
}

// Stops at the first file that fails and leaves the earlier ones in place. The current log's name
// contains the minute, so a later call can add another file beside the first.
Status placeSamplePowerLogs(AfcFs& area, int64_t now) {
  auto logs = TRY(samplePowerLogs(now));
  for (const auto& l : logs)
    if (uint64_t rc = putAfcFile(area, "/" + l.name, l.contents); rc != 0)
      return fail("power-log generator: place " + l.name + ": status " + std::to_string(rc));
  return ok();
}

// The gzip file that is no power log is placed at once, the samples when the service runs the
// callback, so they are dated from that moment. The callback holds its own shared pointer, which
// keeps the area alive as long as the service has it.
void addPowerLogMover(FakeDevice& device, std::shared_ptr<AfcFs> crashReports) {
  (void)putAfcFile(*crashReports, kForeignGzipPath, gzipBytes(asBytes(std::string_view("not a power log\n"))));
  device.addService(std::string(crashmover::kServiceName), crashMoverService([crashReports] {
                      (void)placeSamplePowerLogs(*crashReports, static_cast<int64_t>(std::time(nullptr)));
                    }));
}

}  // namespace tovrax::fakes
