#include "fakes/powerlog/powerlog_gen.h"

#include <sqlite3.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "fakes/services/sim_services.h"
#include "powerlog/powerlog_names.h"
#include "services/crash_mover_protocol.h"

namespace tovrax::fakes {

namespace {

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

struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close(db);
  }
};

Status exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "error";
    sqlite3_free(msg);
    return fail("power-log generator: " + text);
  }
  return ok();
}

// Runs one insert with the values bound in order (texts and numbers).
struct Insert {
  sqlite3_stmt* st = nullptr;
  Insert(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
  ~Insert() { sqlite3_finalize(st); }
  Insert& num(int i, double v) {
    sqlite3_bind_double(st, i, v);
    return *this;
  }
  Insert& text(int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.c_str(), -1, SQLITE_TRANSIENT);
    return *this;
  }
  Status run() {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail("power-log generator: insert failed");
    return ok();
  }
};

const char* kApps[] = {"com.apple.mobilesafari", "com.example.notes", "com.example.chat", "com.apple.camera"};

std::string dayKeyOf(int64_t unixSeconds, int64_t tz) {
  int64_t days = (unixSeconds + tz) / 86400 - ((unixSeconds + tz) % 86400 < 0 ? 1 : 0);
  time_t t = static_cast<time_t>(days * 86400);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

int64_t localMidnight(int64_t unixSeconds, int64_t tz) {
  int64_t local = unixSeconds + tz;
  int64_t day = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  return day * 86400 - tz;
}

std::string hexId(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

}  // namespace

double sampleBatteryLevel(int64_t secondsOfDay) {
  double h = static_cast<double>(secondsOfDay) / 3600.0;
  // Charged overnight, down through the day, on the charger from 19:00.
  if (h < 7) return 100;
  if (h < 19) return std::round(100 - (h - 7) * 6.5);
  return std::min(100.0, std::round(22 + (h - 19) * 16));
}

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
  TRY(exec(d.db, "BEGIN"));
  auto stored = [&](double t) { return t - spec.relativeBase; };
  int64_t tz = spec.tzOffset.value_or(0);
  if (spec.tzOffset) {
    TRY(Insert(d.db, "INSERT INTO PLLocaleAgent_EventForward_TimeZone (timestamp, SecondsFromGMT, TimeZoneName) "
                     "VALUES (?, ?, ?)")
            .num(1, stored(static_cast<double>(spec.start)))
            .num(2, static_cast<double>(*spec.tzOffset))
            .text(3, *spec.tzOffset == 28800 ? "Asia/Shanghai" : "UTC")
            .run());
  }
  if (spec.timeOffset) {
    TRY(Insert(d.db, "INSERT INTO PLStorageOperator_EventForward_TimeOffset (timestamp, system) VALUES (?, ?)")
            .num(1, stored(static_cast<double>(spec.start)))
            .num(2, *spec.timeOffset)
            .run());
  }
  if (!spec.emptyTables) {
    Insert battery(d.db,
                   "INSERT INTO PLBatteryAgent_EventBackward_Battery (timestamp, Level, RawLevel, InstantAmperage, "
                   "Amperage, Voltage, Temperature, IsCharging, ExternalConnected, FullyCharged, CycleCount, "
                   "AppleRawCurrentCapacity, AppleRawMaxCapacity, DesignCapacity) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 412, ?, 2950, 3227)");
    Insert ui(d.db, "INSERT INTO PLBatteryAgent_EventBackward_BatteryUI (timestamp, Level) VALUES (?, ?)");
    Insert display(d.db,
                   "INSERT INTO PLDisplayAgent_EventForward_Display (timestamp, Active, Brightness, Block) "
                   "VALUES (?, ?, ?, 0)");
    Insert app(d.db,
               "INSERT INTO PLApplicationAgent_EventForward_Application (timestamp, identifier, State, pid) "
               "VALUES (?, ?, ?, ?)");
    int i = 0;
    double previous = -1;
    for (int64_t t = spec.start; t <= spec.end; t += std::max<int64_t>(spec.step, 1), ++i) {
      int64_t secondsOfDay = ((t + tz) % 86400 + 86400) % 86400;
      double level = sampleBatteryLevel(secondsOfDay);
      bool charging = previous >= 0 && level > previous;
      double amps = charging ? 1450 : -(180 + (i % 7) * 40);
      double ts = stored(static_cast<double>(t));
      TRY(battery.num(1, ts).num(2, level).num(3, level * 29.5).num(4, amps).num(5, amps).num(6, 3800 + level * 4.2)
              .num(7, 2900 + (i % 5) * 30).num(8, charging).num(9, charging).num(10, level >= 100)
              .num(11, level * 29.5).run());
      TRY(ui.num(1, ts).num(2, level).run());
      bool awake = secondsOfDay >= 7 * 3600 && secondsOfDay < 23 * 3600;
      TRY(display.num(1, ts).num(2, awake).num(3, awake ? 0.4 + (i % 4) * 0.1 : 0).run());
      if (awake) TRY(app.num(1, ts).text(2, kApps[i % 4]).num(3, 8).num(4, 300 + i % 4).run());
      previous = level;
    }
  }
  for (const auto& sql : spec.extraSql) TRY(exec(d.db, sql));
  TRY(exec(d.db, "COMMIT"));
  sqlite3_int64 size = 0;
  unsigned char* data = sqlite3_serialize(d.db, "main", &size, 0);
  if (!data) return fail("power-log generator: serialize");
  Bytes out(data, data + size);
  sqlite3_free(data);
  return out;
}

Status writePowerLogDb(const std::string& path, const PowerLogSpec& spec) {
  Bytes b = TRY(makePowerLogDb(spec));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail("power-log generator: create " + path);
  size_t n = std::fwrite(b.data(), 1, b.size(), f);
  if (std::fclose(f) != 0 || n != b.size()) return fail("power-log generator: write " + path);
  return ok();
}

Bytes gzipBytes(ByteView data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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
  auto archived = [&](int back, int64_t from, int64_t to, uint32_t id, double relativeBase) -> Status {
    PowerLogSpec spec;
    spec.start = from;
    spec.end = to;
    spec.tzOffset = tz;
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
      // One day in two files, as the device splits a day when it rotates its log.
      TRY(archived(back, dayStart, dayStart + 43200 - 900, id, 0));
      TRY(archived(back, dayStart + 43200, dayStart + 86400 - 900, id + 0x100, 0));
    } else {
      // One day stored in relative times, with the offset row that places them.
      TRY(archived(back, dayStart, dayStart + 86400 - 900, id, back == 3 ? powerlog::kReferenceTime : 0));
    }
  }
  PowerLogSpec current;
  current.start = today;
  current.end = std::max(today, now);
  current.tzOffset = tz;
  Bytes db = TRY(makePowerLogDb(current));
  time_t local = static_cast<time_t>(now + tz);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char hm[8];
  std::strftime(hm, sizeof hm, "%H-%M", &tm);
  std::string day = dayKeyOf(now, tz);
  out.push_back({prefix + day + "_" + hm + "_" + hexId(0x7E110000u) + std::string(powerlog::kExtension), day,
                 std::move(db)});
  return out;
}

uint64_t putAfcFile(AfcFs& fs, const std::string& path, ByteView contents) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    (void)fs.makeDir(path.substr(0, slash));
  uint64_t handle = 0;
  if (uint64_t rc = fs.open(path, afc::kModeWriteTruncate, handle); rc != 0) return rc;
  uint64_t rc = fs.write(handle, contents);
  uint64_t closed = fs.close(handle);
  return rc ? rc : closed;
}

Status placeSamplePowerLogs(AfcFs& area, int64_t now) {
  auto logs = TRY(samplePowerLogs(now));
  for (const auto& l : logs)
    if (uint64_t rc = putAfcFile(area, "/" + l.name, l.contents); rc != 0)
      return fail("power-log generator: place " + l.name + ": status " + std::to_string(rc));
  return ok();
}

void addPowerLogMover(FakeDevice& device, std::shared_ptr<AfcFs> crashReports) {
  (void)putAfcFile(*crashReports, kForeignGzipPath, gzipBytes(asBytes(std::string_view("not a power log\n"))));
  device.addService(std::string(crashmover::kServiceName), crashMoverService([crashReports] {
                      (void)placeSamplePowerLogs(*crashReports, static_cast<int64_t>(std::time(nullptr)));
                    }));
}

}  // namespace tovrax::fakes
