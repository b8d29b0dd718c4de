// The rows of the analysis pages' tables over a span of time. Every local day follows one plan
// (local times, awake from 07:00 to 23:00):
// - per app and hour (kPowerLogApps, e = energyPerHour): CPU time 1.5·e s while awake, wake-ups e
//   (e/10 asleep), disk reads 64·e KiB and writes 16·e KiB while awake; memory every 15 min peaking
//   at 12:00 at 4.5·e MiB; round(e/10) network-active stretches a waking hour;
// - notifications: notes 1 and chat 3 a waking hour, weather at 08:00 and 18:00; pushes received:
//   chat 2 and notes 1 a waking hour; weather uses location h:00–h:10 every waking hour;
// - camera: notes 09:00–09:03, chat 12:00–12:05 and 18:00–18:05; chat plays media 08:00–08:20 and
//   20:00–20:20 and video 21:00–21:15;
// - Wi-Fi user scans every 15 min, 4 s awake and 1 s asleep; signal bars every 15 min (none from
//   13:00 to 13:10, while the phone searches); a 7 min call at 10:00 and a 3 min one at 19:00;
// - ambient light from 06:00 to 20:00 peaking at 13:00 at 1000 lux; audio on AirPods 08:00–09:00
//   and in the car 17:30–18:30; GPS on at those times, walking 08:00–08:30, driving 17:30–18:30;
// - Bluetooth on 06:30–23:30, the watch connected while awake, the charger 19:00–07:00 with 6
//   Bluetooth wake-ups a waking hour and 2 asleep;
// - the push connection lost 13:00–13:10; sleep at 23:00, woken at 07:00 and for 2 and 3 minutes
//   at 01:30 and 05:30; the screen unlocked h:00–h:20 every waking hour.
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <string_view>
#include <variant>

#include "fakes/powerlog/analysis_tables.h"
#include "fakes/powerlog/gen_internal.h"

namespace tovrax::fakes::detail {

namespace {

using namespace pltables;
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

constexpr int64_t kHour = 3600;
// A quarter of an hour in seconds, the step of the sampled tables: 96 rows per full day.
constexpr int64_t kSlot = 900;
constexpr int64_t kMiB = 1 << 20;

// Only columns whose name starts with "timestamp" get a type. The others have none, so SQLite
// keeps each value as it was bound. Columns timestamp and Level become "(ID INTEGER PRIMARY KEY,
// timestamp REAL, Level)".
std::string createSql(const TableDef& t) {
  std::string sql = "CREATE TABLE " + std::string(t.name) + " (ID INTEGER PRIMARY KEY";
  for (auto c : t.columns) sql += ", " + std::string(c) + (c.starts_with("timestamp") ? " REAL" : "");
  return sql + ")";
}

// Inserts rows of one table, the ID first and then the columns in order.
class Writer {
 public:
  // Two columns give "VALUES (?, ?, ?)", the first for the ID. The table must exist by now; if
  // preparing fails, st_ is null and the first put reports it.
  Writer(sqlite3* db, const TableDef& t) : table_(t) {
    std::string sql = "INSERT INTO " + std::string(t.name) + " VALUES (?";
    for (size_t i = 0; i < t.columns.size(); ++i) sql += ", ?";
    sqlite3_prepare_v2(db, (sql + ")").c_str(), -1, &st_, nullptr);
  }
  ~Writer() { sqlite3_finalize(st_); }
  // A copy would finalize the same statement a second time.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Status put(int64_t id, std::initializer_list<Value> values) {
    // Too few values would otherwise leave the last columns NULL without any error.
    if (!st_ || values.size() != table_.columns.size())
      return fail("power-log generator: bad row for " + std::string(table_.name));
    sqlite3_bind_int64(st_, 1, id);
    int i = 2;
    // The alternative held decides the stored type, so callers write int64_t{1} for an integer and
    // 100.0 for a real. Text is bound as transient, which makes SQLite take its own copy.
    for (const auto& v : values) {
      if (auto* n = std::get_if<int64_t>(&v)) sqlite3_bind_int64(st_, i, *n);
      else if (auto* d = std::get_if<double>(&v)) sqlite3_bind_double(st_, i, *d);
      else if (auto* s = std::get_if<std::string>(&v)) sqlite3_bind_text(st_, i, s->c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st_, i);
      ++i;
    }
    // An ID already present in the table makes this step fail, so colliding rows surface as an
    // error and are not replaced.
    int rc = sqlite3_step(st_);
    // The result is kept in rc first; the statement is then made ready for the next row whether or
    // not this one went in.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    if (rc != SQLITE_DONE) return fail("power-log generator: insert into " + std::string(table_.name) + " failed");
    return ok();
  }

 private:
  const TableDef& table_;
  sqlite3_stmt* st_ = nullptr;
};

// Turns the span and the UTC offset into times at which rows are due. The callbacks get UTC
// seconds, ask here for the local hour, and pass times through stored before writing them.
struct Plan {
  const PowerLogSpec& spec;
  int64_t tz;
  // Times are written relative to the spec's base: t = 1000 with a base of 400 is stored as 600.0.
  double stored(int64_t t) const { return static_cast<double>(t) - spec.relativeBase; }
  // The second modulo handles negative sums: t = 0 with tz = -18000 gives -18000, then 68400,
  // which is 19:00 on the day before.
  int64_t secondsOfDay(int64_t t) const { return ((t + tz) % 86400 + 86400) % 86400; }
  int64_t hourOf(int64_t t) const { return secondsOfDay(t) / kHour; }
  // 07:00 counts as awake and 23:00 as asleep.
  bool awake(int64_t t) const { return hourOf(t) >= 7 && hourOf(t) < 23; }
  bool inSpan(int64_t t) const { return t >= spec.start && t <= spec.end; }
  // A row ID that follows from the time, so overlapping files hold the same rows.
  static int64_t id(int64_t t, int64_t k = 0) { return t / 60 * 64 + k; }

  // f(t) for every multiple of `step` in the span.
  template <class F>
  Status every(int64_t step, F f) const {
    // Rounds the start up to the grid: start 1000 with step 900 begins at 1800. The grid is
    // counted in UTC, so files with different starts share the same row times.
    for (int64_t t = (spec.start + step - 1) / step * step; t <= spec.end; t += step) TRY(f(t));
    return ok();
  }
  // f(t) at a local time of day (seconds after midnight) on every day of the span.
  template <class F>
  Status daily(int64_t at, F f) const {
    // Begins at the midnight before the start, so a time of day earlier than the start is dropped
    // by inSpan on the first day. Days are 86400 seconds long under the one fixed offset.
    for (int64_t m = localMidnight(spec.start, tz); m <= spec.end; m += 86400)
      if (inSpan(m + at)) TRY(f(m + at));
    return ok();
  }
};

// Seconds after midnight: hm(17, 30) is 63000.
constexpr int64_t hm(int64_t h, int64_t m) { return h * kHour + m * 60; }

// Apps whose ID has no dot are treated as daemons; perApp writes NULL for their bundle and keeps
// the ID in the next column.
bool isDaemon(const PowerLogApp& a) { return std::string_view(a.bundleId).find('.') == std::string_view::npos; }

// An on/off state of one subject: switched on at `from` and off at `to` every day.
template <class On, class Off>
Status daySpan(const Plan& p, int64_t from, int64_t to, On on, Off off) {
  // The two times are independent, so `from` may be later than `to` for a state that lasts
  // overnight. A span that begins in the middle of a state holds its off row without the on row.
  TRY(p.daily(from, on));
  return p.daily(to, off);
}

// Writes one row per app for each hour or quarter, with the app's index as k, so kPowerLogApps can
// hold at most 64 entries before IDs run into the next minute's.
Status perApp(sqlite3* db, const Plan& p) {
  Writer cpu(db, kCoalitionInterval), mem(db, kCoalitionMemory), bitmap(db, kNetworkBitmap);
  TRY(p.every(kHour, [&](int64_t h) -> Status {
    bool awake = p.awake(h);
    for (size_t i = 0; i < kPowerLogApps.size(); ++i) {
      const auto& a = kPowerLogApps[i];
      Value bundle = isDaemon(a) ? Value(nullptr) : Value(std::string(a.bundleId));
      double e = a.energyPerHour;
      auto k = static_cast<int64_t>(i);
      // The row covers the hour that starts at h. For e = 20 it holds 30 s and 6 s of CPU time, 20
      // wake-ups and 1310720 bytes read while awake; asleep, only 2 wake-ups remain. The casts cut
      // fractions off, so e = 25 asleep also gives 2.
      TRY(cpu.put(Plan::id(h, k), {p.stored(h), p.stored(h + kHour), bundle, std::string(a.bundleId),
                                   awake ? e * 1.5 : 0.0, awake ? e * 0.3 : 0.0,
                                   static_cast<int64_t>(awake ? e : e / 10),
                                   static_cast<int64_t>(awake ? e * 64 * 1024 : 0),
                                   static_cast<int64_t>(awake ? e * 16 * 1024 : 0)}));
      // Sets the lowest round(e / 10) bits: e = 30 gives 1 << 3 minus 1, which is 7, three bits.
      // Below e = 5 the mask is 0.
      int64_t bits = awake ? (int64_t{1} << std::lround(e / 10)) - 1 : 0;
      TRY(bitmap.put(Plan::id(h, k), {p.stored(h), std::string(a.bundleId), std::string("en0"), bits}));
    }
    return ok();
  }));
  return p.every(kSlot, [&](int64_t t) -> Status {
    double hour = static_cast<double>(p.secondsOfDay(t)) / kHour;
    // Rises in a straight line from 1 at midnight to 1.5 at noon and falls back. With e = 10 that
    // is 30 MiB at 00:00, 37.5 at 06:00 and 45 at 12:00.
    double swing = 1 + 0.5 * (1 - std::abs(hour - 12) / 12);
    for (size_t i = 0; i < kPowerLogApps.size(); ++i) {
      const auto& a = kPowerLogApps[i];
      Value bundle = isDaemon(a) ? Value(nullptr) : Value(std::string(a.bundleId));
      auto bytes = static_cast<int64_t>(std::llround(a.energyPerHour * 3 * swing * kMiB));
      TRY(mem.put(Plan::id(t, static_cast<int64_t>(i)), {p.stored(t), bundle, std::string(a.bundleId), bytes}));
    }
    return ok();
  });
}

// Writes notifications, pushes and location use hour by hour, then the fixed daily uses of camera,
// audio and video as pairs of on and off rows.
Status appUse(sqlite3* db, const Plan& p) {
  Writer notes(db, kNotifications), pushes(db, kReceivedPush), clients(db, kLocationClients);
  const std::string chat = "com.example.chat", notesApp = "com.example.notes", weather = "com.example.weather";
  TRY(p.every(kHour, [&](int64_t h) -> Status {
    int64_t hour = p.hourOf(h);
    if (p.awake(h)) {
      // The notification rows of an hour share its time, so notes, chat and weather take k = 0, 1
      // and 2.
      TRY(notes.put(Plan::id(h, 0), {p.stored(h), 3600.0, notesApp, int64_t{1}}));
      TRY(notes.put(Plan::id(h, 1), {p.stored(h), 3600.0, chat, int64_t{3}}));
      // The chat pushes at minutes 5 and 35 and the notes push at minute 20 get distinct IDs from
      // their times alone.
      for (int64_t at : {5, 35})
        TRY(pushes.put(Plan::id(h + at * 60), {p.stored(h + at * 60), chat, chat, std::string("WiFi"), int64_t{10},
                                               int64_t{0}}));
      TRY(pushes.put(Plan::id(h + 20 * 60), {p.stored(h + 20 * 60), notesApp,
                                             "com.apple.icloud-container." + notesApp, std::string("WiFi"),
                                             int64_t{5}, int64_t{0}}));
      TRY(clients.put(Plan::id(h), {p.stored(h), weather, std::string("Location"), int64_t{1}, 100.0}));
      // If the span ends within these ten minutes, the client is left switched on, with no off
      // row.
      if (p.inSpan(h + 600))
        TRY(clients.put(Plan::id(h + 600), {p.stored(h + 600), weather, std::string("Location"), int64_t{0}, 100.0}));
    }
    if (hour == 8 || hour == 18) TRY(notes.put(Plan::id(h, 2), {p.stored(h), 3600.0, weather, int64_t{1}}));
    return ok();
  }));
  // A system client that follows the GPS.
  const std::string routine = "com.apple.locationd.bundle-/System/Library/LocationBundles/Routine.bundle";
  // k = 1 keeps these rows apart from the weather client's, which also writes at 08:00. The times
  // must match the GPS spans in location().
  for (auto [from, to] : {std::pair{hm(8, 0), hm(8, 30)}, std::pair{hm(17, 30), hm(18, 30)}})
    TRY(daySpan(p, from, to,
                [&](int64_t t) { return clients.put(Plan::id(t, 1), {p.stored(t), routine, std::string("Location"),
                                                                      int64_t{1}, 10.0}); },
                [&](int64_t t) { return clients.put(Plan::id(t, 1), {p.stored(t), routine, std::string("Location"),
                                                                      int64_t{0}, 10.0}); }));

  Writer camera(db, kCamera), playing(db, kNowPlaying), video(db, kVideo), audioApp(db, kAudioApp), vt(db, kVtSession);
  // The bundle is a reference to one of the strings declared above, which outlive the loop.
  struct Use {
    const std::string& bundle;
    int64_t from, to;
    const char* which;
  };
  for (const Use& u : {Use{notesApp, hm(9, 0), hm(9, 3), "Back"}, Use{chat, hm(12, 0), hm(12, 5), "Front"},
                       Use{chat, hm(18, 0), hm(18, 5), "Front"}})
    TRY(daySpan(p, u.from, u.to,
                [&](int64_t t) { return camera.put(Plan::id(t), {p.stored(t), u.bundle, int64_t{1}, std::string(u.which)}); },
                [&](int64_t t) { return camera.put(Plan::id(t), {p.stored(t), u.bundle, int64_t{0}, std::string(u.which)}); }));
  // Now-playing and audio-app rows describe the same two stretches, so a change of times has to
  // reach both tables; sharing this loop sees to that.
  for (auto [from, to] : {std::pair{hm(8, 0), hm(8, 20)}, std::pair{hm(20, 0), hm(20, 20)}}) {
    TRY(daySpan(p, from, to, [&](int64_t t) { return playing.put(Plan::id(t), {p.stored(t), chat, int64_t{1}}); },
                [&](int64_t t) { return playing.put(Plan::id(t), {p.stored(t), chat, int64_t{0}}); }));
    TRY(daySpan(p, from, to,
                [&](int64_t t) { return audioApp.put(Plan::id(t), {p.stored(t), chat, std::string("Start")}); },
                [&](int64_t t) { return audioApp.put(Plan::id(t), {p.stored(t), chat, std::string("Stop")}); }));
  }
  TRY(daySpan(p, hm(21, 0), hm(21, 15), [&](int64_t t) { return video.put(Plan::id(t), {p.stored(t), chat, int64_t{1}}); },
              [&](int64_t t) { return video.put(Plan::id(t), {p.stored(t), chat, int64_t{0}}); }));
  // One row at the end of the video, with its length: 21:00 to 21:15 is 900 seconds.
  return p.daily(hm(21, 15), [&](int64_t t) {
    return vt.put(Plan::id(t), {p.stored(t), chat, std::string("hvc1"), int64_t{1920}, int64_t{1080}, 900.0});
  });
}

// Describes the radios. The search for a network at 13:00 appears both as missing signal bars and
// as registration rows, and the two have to agree.
Status wireless(sqlite3* db, const Plan& p) {
  Writer scans(db, kWifiScans), bars(db, kTelephonyActivity), baseband(db, kBasebandActivity),
      requesters(db, kWifiLocationScans), registration(db, kTelephonyRegistration);
  TRY(p.every(kSlot, [&](int64_t t) -> Status {
    bool awake = p.awake(t);
    TRY(scans.put(Plan::id(t), {p.stored(t), awake ? 4.0 : 1.0, int64_t{awake ? 2 : 1}}));
    int64_t s = p.secondsOfDay(t);
    // On the quarter-hour grid only the 13:00 row falls in the gap; the one at 13:15 shows 4 bars
    // again.
    int64_t signal = s >= hm(13, 0) && s < hm(13, 10) ? 0 : awake ? 4 : 3;
    return bars.put(Plan::id(t), {p.stored(t), signal, std::string(signal ? "LTE" : "None")});
  }));
  TRY(p.every(kHour, [&](int64_t h) -> Status {
    bool awake = p.awake(h);
    // Because of this, a call appears one hour after it began: the 7 minutes from 10:00 are 420 s
    // in the 11:00 row, and the 3 minutes from 19:00 are 180 s in the 20:00 row.
    int64_t hour = p.hourOf(h);
    // The hour's row is written when it ends.
    double voice = hour == 11 ? 420 : hour == 20 ? 180 : 0;
    TRY(baseband.put(Plan::id(h), {p.stored(h), 3600.0, awake ? 300.0 : 20.0, voice}));
    // Both requesters write at the full hour, so the system one below uses k = 1.
    if (awake) TRY(requesters.put(Plan::id(h), {p.stored(h), std::string("com.example.weather"), int64_t{2}}));
    return requesters.put(Plan::id(h, 1), {p.stored(h), std::string("com.apple.locationd"), int64_t{awake ? 4 : 1}});
  }));
  // Adds one registration row a day at the given time. A status holds until the next row, so two
  // calls are enough for the gap.
  auto reg = [&](int64_t at, const char* status, const char* rat) {
    return p.daily(at, [&, status, rat](int64_t t) {
      return registration.put(Plan::id(t), {p.stored(t), std::string(status), std::string(rat), std::string("Example Mobile")});
    });
  };
  TRY(reg(hm(13, 0), "Searching", "None"));
  return reg(hm(13, 10), "Registered", "LTE");
}

Status displayAndAudio(sqlite3* db, const Plan& p) {
  Writer light(db, kAmbientLight), routing(db, kAudioRouting);
  TRY(p.every(kSlot, [&](int64_t t) {
    double hour = static_cast<double>(p.secondsOfDay(t)) / kHour;
    // Half a sine wave over the 14 hours from 06:00: 0 at the ends, 707 at 09:30 and 1000 at
    // 13:00. Outside them the light is 0.
    double lux = hour >= 6 && hour <= 20 ? std::round(1000 * std::sin(std::numbers::pi * (hour - 6) / 14)) : 0;
    return light.put(Plan::id(t), {p.stored(t), lux});
  }));
  // Only changes are written, so each use needs its own return to "Speaker" to end it.
  for (const auto& change : {std::pair{hm(8, 0), "AirPods Pro"}, std::pair{hm(9, 0), "Speaker"},
                              std::pair{hm(17, 30), "Car Audio"}, std::pair{hm(18, 30), "Speaker"}}) {
    std::string route = change.second;
    TRY(p.daily(change.first, [&](int64_t t) {
      return routing.put(Plan::id(t), {p.stored(t), route, std::string("Change")});
    }));
  }
  return ok();
}

// Connected devices get one row that already holds its end, while charger, accessory and radio
// states are pairs of rows at their start and end.
Status bluetooth(sqlite3* db, const Plan& p) {
  Writer connected(db, kBtConnected), xpc(db, kXpcAccessory), accessory(db, kAccessory), wakeups(db, kBtWakeups),
      state(db, kBtState), paired(db, kBtPaired);
  struct Link {
    const char* name;
    const char* type;
    int64_t from, to;
  };
  // Numbers the devices for the paired table, where the three rows of a day share midnight and
  // would otherwise have equal IDs.
  int64_t n = 0;
  for (const Link& l : {Link{"AirPods Pro", "Headphones", hm(8, 0), hm(9, 0)}, Link{"Car Audio", "Car", hm(17, 30), hm(18, 30)},
                        Link{"Apple Watch", "Watch", hm(7, 0), hm(23, 0)}}) {
    // The end comes from the length of the use: the AirPods row at 08:00 ends at 09:00, even if
    // the span stops before that.
    TRY(p.daily(l.from, [&](int64_t t) {
      return connected.put(Plan::id(t, 1), {p.stored(t), p.stored(t + l.to - l.from), std::string(l.name), std::string(l.type)});
    }));
    // Listed at local midnight, so a span that contains no midnight has no paired devices.
    TRY(p.daily(hm(0, 0), [&](int64_t t) {
      return paired.put(Plan::id(t, n), {p.stored(t), std::string(l.name), std::string(l.type)});
    }));
    ++n;
  }
  const std::string charger = "MagSafe Charger";
  // Attached in the evening and detached the next morning. In a span that starts at midnight, the
  // first charger row is therefore the detach at 07:00.
  TRY(daySpan(p, hm(19, 0), hm(7, 0), [&](int64_t t) { return xpc.put(Plan::id(t), {p.stored(t), charger, int64_t{1}}); },
              [&](int64_t t) { return xpc.put(Plan::id(t), {p.stored(t), charger, int64_t{0}}); }));
  TRY(daySpan(p, hm(19, 0), hm(7, 0),
              [&](int64_t t) { return accessory.put(Plan::id(t), {p.stored(t), charger, std::string("Apple"), std::string("Attach")}); },
              [&](int64_t t) { return accessory.put(Plan::id(t), {p.stored(t), charger, std::string("Apple"), std::string("Detach")}); }));
  TRY(daySpan(p, hm(6, 30), hm(23, 30), [&](int64_t t) { return state.put(Plan::id(t), {p.stored(t), int64_t{1}}); },
              [&](int64_t t) { return state.put(Plan::id(t), {p.stored(t), int64_t{0}}); }));
  return p.every(kHour, [&](int64_t h) { return wakeups.put(Plan::id(h), {p.stored(h), int64_t{p.awake(h) ? 6 : 2}}); });
}

// Writes the push connection for day and night, and pushes sent, CloudKit and keychain syncs for
// waking hours only.
Status cloud(sqlite3* db, const Plan& p) {
  Writer sent(db, kSentPushes), apsd(db, kApsdConnected), events(db, kApsdEvents), ckks(db, kCkksSyncing),
      cloudKit(db, kCloudKit);
  TRY(p.every(kHour, [&](int64_t h) -> Status {
    int64_t hour = p.hourOf(h);
    // The hour's row is written when it ends: the one at 14:00 holds the 10 minutes without a connection.
    TRY(apsd.put(Plan::id(h), {p.stored(h), 3600.0, hour == 14 ? 3000.0 : 3600.0}));
    // Sleeping hours stop here, after their connection row.
    if (!p.awake(h)) return ok();
    TRY(sent.put(Plan::id(h, 0), {p.stored(h), 3600.0, std::string("com.apple.madrid"), int64_t{2}}));
    TRY(sent.put(Plan::id(h, 1), {p.stored(h), 3600.0, std::string("com.apple.icloud-container.com.example.notes"),
                                  int64_t{1}}));
    TRY(cloudKit.put(Plan::id(h), {p.stored(h), std::string("iCloud.com.example.notes"), std::string("Modify"), int64_t{5}}));
    // Among waking hours this picks 8, 12, 16 and 20, so it never falls together with the Health
    // sync at 9 and 21.
    if (hour % 4 == 0) TRY(ckks.put(Plan::id(h, 0), {p.stored(h), std::string("Passwords"), 12.0}));
    if (hour == 9 || hour == 21) TRY(ckks.put(Plan::id(h, 1), {p.stored(h), std::string("Health"), 30.0}));
    return ok();
  }));
  // The loss and the return are 600 seconds apart, which is what the 14:00 connection row lacks:
  // 3600 - 600 = 3000. Change them together.
  TRY(p.daily(hm(13, 0), [&](int64_t t) { return events.put(Plan::id(t), {p.stored(t), int64_t{0}, std::string("WiFi")}); }));
  return p.daily(hm(13, 10), [&](int64_t t) { return events.put(Plan::id(t), {p.stored(t), int64_t{1}, std::string("Cellular")}); });
}

Status location(sqlite3* db, const Plan& p) {
  Writer tech(db, kLocationTech), gps(db, kGpsPower), motion(db, kMotion);
  // Each range includes its start and excludes its end, so 08:30 itself counts as off.
  auto gpsOn = [&](int64_t s) { return (s >= hm(8, 0) && s < hm(8, 30)) || (s >= hm(17, 30) && s < hm(18, 30)); };
  for (auto [from, to] : {std::pair{hm(8, 0), hm(8, 30)}, std::pair{hm(17, 30), hm(18, 30)}})
    TRY(daySpan(p, from, to,
                [&](int64_t t) { return tech.put(Plan::id(t), {p.stored(t), int64_t{1}, int64_t{1}, int64_t{1}}); },
                [&](int64_t t) { return tech.put(Plan::id(t), {p.stored(t), int64_t{0}, int64_t{1}, int64_t{1}}); }));
  return p.every(kSlot, [&](int64_t t) -> Status {
    // The power row looks 900 seconds back, so 120 appears at 08:15 and 08:30 but not at 08:00.
    // Adding a day first keeps the midnight row from going negative: 0 becomes 85500, which is
    // 23:45.
    int64_t s = p.secondsOfDay(t);
    // The power of the 15 minutes before the row.
    TRY(gps.put(Plan::id(t), {p.stored(t), gpsOn((s + 86400 - kSlot) % 86400) ? 120.0 : 0.0}));
    // Unlike the power above, the activity is that of the row's own time: walking at 08:00 and
    // 08:15, stationary at 08:30.
    const char* activity = s >= hm(8, 0) && s < hm(8, 30) ? "Walking"
                           : s >= hm(17, 30) && s < hm(18, 30) ? "Automotive"
                                                               : "Stationary";
    return motion.put(Plan::id(t), {p.stored(t), std::string(activity), int64_t{2}});
  });
}

// Writes the changes between sleep and wake, each with its reason, and the screen lock for waking
// hours.
Status sleepWake(sqlite3* db, const Plan& p) {
  Writer state(db, kPowerState), reason(db, kPowerStateReason), lock(db, kScreenLock);
  struct Change {
    int64_t at;
    int64_t state;
    const char* reason;
  };
  // Wakes and sleeps alternate over the day, and the 23:00 sleep lasts until the push at 01:30.
  // The 07:00 and 23:00 entries have to match Plan::awake, which the other tables follow.
  for (const Change& c : {Change{hm(1, 30), 1, "Push"}, Change{hm(1, 32), 0, "Idle"}, Change{hm(5, 30), 1, "RTC Alarm"},
                          Change{hm(5, 33), 0, "Idle"}, Change{hm(7, 0), 1, "User Activity"},
                          Change{hm(23, 0), 0, "Idle"}})
    TRY(p.daily(c.at, [&](int64_t t) -> Status {
      // The same ID goes to both tables, and the reason row repeats it in its first column, which
      // ties the reason to its state change.
      int64_t id = Plan::id(t);
      TRY(state.put(id, {p.stored(t), c.state, std::string(c.state ? "Wake" : "Sleep")}));
      return reason.put(id, {id, std::string(c.reason)});
    }));
  return p.every(kHour, [&](int64_t h) -> Status {
    if (!p.awake(h)) return ok();
    TRY(lock.put(Plan::id(h), {p.stored(h), int64_t{0}}));
    // The lock row 20 minutes later is left out when the span ends first.
    return p.inSpan(h + 1200) ? lock.put(Plan::id(h + 1200), {p.stored(h + 1200), int64_t{1}}) : ok();
  });
}

}  // namespace

// Creates the analysis tables in db and fills them for the spec's span, with tz as the local
// offset from UTC in seconds. The first failure ends the work and leaves the rows written so far.
Status fillAnalysisTables(sqlite3* db, const PowerLogSpec& spec, int64_t tz) {
  // Tables come first because a Writer prepares its INSERT when it is constructed. A new table
  // needs an entry here as well as a Writer below.
  for (const TableDef* t :
       {&kWifiScans, &kTelephonyRegistration, &kBasebandActivity, &kTelephonyActivity, &kWifiLocationScans,
        &kNetworkBitmap, &kCoalitionInterval, &kCoalitionMemory, &kVtSession, &kAudioApp, &kNotifications,
        &kLocationClients, &kCamera, &kNowPlaying, &kVideo, &kAmbientLight, &kAudioRouting, &kBtConnected,
        &kXpcAccessory, &kAccessory, &kBtWakeups, &kBtState, &kBtPaired, &kSentPushes, &kApsdConnected,
        &kApsdEvents, &kCkksSyncing, &kCloudKit, &kReceivedPush, &kLocationTech, &kGpsPower, &kMotion, &kPowerState,
        &kPowerStateReason, &kScreenLock})
    TRY(exec(db, createSql(*t)));
  // Leaves the schema without rows, so a reader finds each table but no data.
  if (spec.emptyTables) return ok();
  Plan p{spec, tz};
  // Each table is filled by just one of these functions, so their order does not matter and IDs
  // need to be distinct only within one function.
  TRY(perApp(db, p));
  TRY(appUse(db, p));
  TRY(wireless(db, p));
  TRY(displayAndAudio(db, p));
  TRY(bluetooth(db, p));
  TRY(cloud(db, p));
  TRY(location(db, p));
  return sleepWake(db, p);
}

}  // namespace tovrax::fakes::detail
