// Health reader against small databases in the device's schema, under several time zones.
#include "readers/health/health.h"
#include "readers/health_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app/catalogue.h"
#include "db/sqlite.h"
#include "fakes/device/temp_dir.h"
#include "plist/shared_plist.h"
#include "readers/health/health_names.h"
#include "base/files.h"
#include "tables/tables.h"
#include "tests/fakes/sampletree/phone.h"

namespace tovrax::readers::health {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using test::Tree;
using test::localRef;
using test::useZone;

class Health : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll(tables::defaultResourceDir())); }
  void SetUp() override {
    useZone("Europe/Berlin");
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
  }
  void TearDown() override { useZone("UTC"); }
};

HealthSlotSample slot(double a, double b, int pri) { return {a, b, 1, 0, pri, 0}; }

TEST_F(Health, SlotsTouchedDecideWhoIsKept) {
  // A preferred sample (0) beside a less preferred one (1) in the slot 121 = [36300, 36600).
  struct Case {
    const char* name;
    HealthSlotSample preferred;
    bool otherKept;
  } cases[] = {
      {"end at a slot edge covers only the slot before", slot(36299, 36300, 0), true},
      {"one second past the edge reaches the next slot", slot(36299, 36301, 0), false},
      {"end before start counts as its start slot", slot(36000, 35000, 0), true},
      {"end before start inside the slot", slot(36400, 36000, 0), false},
      {"end equal to start covers its start slot", slot(36300, 36300, 0), false},
      {"end equal to start in the slot before", slot(36299.5, 36299.5, 0), true},
  };
  for (const auto& c : cases) {
    auto kept = mergeHealthSlots({slot(36300, 36600, 1), c.preferred});
    bool otherKept = kept.size() == 2;
    EXPECT_EQ(otherKept, c.otherKept) << c.name;
    EXPECT_EQ(kept.front().start, std::min(c.preferred.start, otherKept ? 36300.0 : c.preferred.start)) << c.name;
  }
  // Equal priorities tie and both count.
  EXPECT_EQ(mergeHealthSlots({slot(0, 300, 5), slot(0, 300, 5)}).size(), 2u);
}

TEST_F(Health, CorruptSamplesCostNothingAndNeverCount) {
  std::vector<HealthSlotSample> s;
  for (int i = 0; i < 1000; i++) s.push_back(slot(i * 300.0, i * 300.0 + 60, 1));
  // A preferred sample whose end lies centuries away: its span is billions of slots.
  s.push_back(slot(299700, 1e15, 0));
  s.push_back(slot(NAN, 10, 0));
  s.push_back(slot(0, INFINITY, 0));
  s.push_back({0, 10, NAN, 0, 0, 0});
  auto kept = mergeHealthSlots(s);
  ASSERT_EQ(kept.size(), 1000u);  // 999 ordinary ones before slot 999, and the long one
  EXPECT_EQ(kept.back().end, 1e15);
  EXPECT_TRUE(std::isfinite(totalMergedSamples(s).sum));
}

// Stored start and end times no clock holds: each gets no day (or, just past the nanosecond
// clock's ends, its own real day), never a made-up one, and the other samples count as usual.
TEST_F(Health, DatesBeyondTheClockGetNoDayAndCostNothing) {
  auto isDay = [](const std::string& k) { return k.size() == 10 && k[4] == '-' && k[7] == '-'; };
  for (double ref : plist::testing::kDatesBeyondTheClock) {
    SCOPED_TRACE(ref);
    bool calendar = std::isfinite(ref) && std::fabs(ref) < 1e15;
    EXPECT_EQ(isDay(healthDayKey(ref)), calendar);
    EXPECT_EQ(isDay(sleepNightKey(ref)), calendar);
    if (!calendar) EXPECT_EQ(healthDayKey(ref), "");
    MonthWindow w = healthMonthWindow(ref);
    EXPECT_TRUE(std::isfinite(w.start) && std::isfinite(w.end) && w.start <= w.end);
  }
  Tree t;
  double day = localRef(2024, 6, 10, 9);
  t.sample(7, day, day + 300, 500, 1);
  t.sleep(day - 7 * 3600, day - 3600, 1);
  for (double ref : plist::testing::kDatesBeyondTheClock) {
    if (std::isnan(ref)) continue;  // SQLite stores NaN as NULL
    t.sample(7, ref, day, 1000, 1);
    t.sample(7, day, ref, 1000, 1);
    t.sleep(ref, day, 1);
    t.sleep(day - 3600, ref, 1);
  }
  for (int64_t code : {int64_t{7}, kSleepCode}) {
    SCOPED_TRACE(code);
    auto r = buildHealthDaily(t.root(), code);
    ASSERT_TRUE(r.status) << r.status.error().text();
    for (const auto& p : r.series.points)
      EXPECT_TRUE(p.date == "2024-06-10" || p.date.starts_with("1677-") || p.date.starts_with("2262-")) << p.date;
  }
  HealthReader reader;
  EXPECT_EQ(reader.ReadUnbackHealth(t.root().string()).status, 0);
  auto samples = reader.ReadUnbackHealthSamples(t.root().string(), 7, std::numeric_limits<int64_t>::min() / 2,
                                                std::numeric_limits<int64_t>::max() / 2);
  EXPECT_EQ(samples.status, 0) << samples.error;
}

TEST_F(Health, OverlappingStepSourcesCountOnce) {
  for (bool withCompanion : {true, false}) {
    Tree t;
    if (withCompanion) t.companion();
    double day = localRef(2024, 6, 10, 9);
    t.sample(7, day, day + 300, 500, 1);       // phone
    t.sample(7, day, day + 300, 450, 2);       // watch, preferred
    t.sample(7, day + 3600, day + 3900, 100, 1);  // phone alone later
    t.sample(7, day + 86400, day + 86400 + 60, 10, 1);
    t.sample(7, INFINITY, day, 1000, 2);  // SQLite keeps inf (NaN reads back as NULL)
    auto r = buildHealthDaily(t.root(), 7);
    ASSERT_TRUE(r.status);
    ASSERT_EQ(r.series.points.size(), 2u) << withCompanion;
    EXPECT_EQ(r.series.points[0].date, "2024-06-11");  // newest first
    EXPECT_EQ(r.series.points[1].date, "2024-06-10");
    EXPECT_EQ(r.series.points[1].sum, withCompanion ? 550 : 1050);
    EXPECT_EQ(r.series.points[1].count, withCompanion ? 2 : 3);
    EXPECT_EQ(r.series.points[1].durationSec, withCompanion ? 600 : 900);
    auto samples = queryHealthSamples(t.root(), 7, int64_t(day) + kReferenceEpoch - 10,
                                      int64_t(day) + kReferenceEpoch + 86400);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->size(), withCompanion ? 2u : 3u);
  }
}

TEST_F(Health, CalendarArithmeticSurvivesShortDays) {
  struct Case {
    const char* zone;
    int y, mo, d, h, mi;
    const char* night;
    const char* day;
  } cases[] = {
      {"UTC", 2024, 1, 2, 1, 0, "2024-01-01", "2024-01-02"},
      {"Europe/Berlin", 2024, 3, 31, 5, 0, "2024-03-30", "2024-03-31"},
      {"Europe/Berlin", 2024, 4, 1, 0, 30, "2024-03-31", "2024-04-01"},  // after the 23-hour day
      {"America/Santiago", 2024, 9, 9, 0, 30, "2024-09-08", "2024-09-09"},  // 8 Sep had no midnight
      {"America/Santiago", 2024, 9, 8, 19, 0, "2024-09-08", "2024-09-08"},
  };
  for (const auto& c : cases) {
    useZone(c.zone);
    double t = localRef(c.y, c.mo, c.d, c.h, c.mi);
    EXPECT_EQ(sleepNightKey(t), c.night) << c.zone << " " << c.d;
    EXPECT_EQ(healthDayKey(t), c.day) << c.zone << " " << c.d;
  }
  useZone("America/Santiago");
  auto w = healthMonthWindow(localRef(2024, 9, 15, 12));
  EXPECT_EQ(w.end - w.start, 30 * 86400.0 - 3600);  // the spring change loses an hour
  EXPECT_EQ(healthDayKey(w.start), "2024-09-01");
  EXPECT_EQ(healthDayKey(w.end), "2024-10-01");
  struct Week {
    const char* day;
    std::optional<std::string> monday;
  } weeks[] = {{"2024-06-09", "2024-06-03"}, {"2024-06-03", "2024-06-03"}, {"2024-09-10", "2024-09-09"},
               {"2024-09-08", "2024-09-02"}, {"2024-02-31", std::nullopt}, {"junk", std::nullopt}};
  for (const auto& wk : weeks) EXPECT_EQ(healthWeekOf(wk.day), wk.monday) << wk.day;
}

TEST_F(Health, SleepNightsBelongToTheDayTheyEnd) {
  for (const char* zone : {"Europe/Berlin", "America/Santiago"}) {
    useZone(zone);
    Tree t;
    double bed = localRef(2024, 1, 1, 23);
    t.sleep(bed, bed + 2 * 3600, 3);                   // core
    t.sleep(bed + 2 * 3600, bed + 3 * 3600, 4);        // deep
    t.sleep(bed + 3 * 3600, bed + 3.5 * 3600, 2);      // awake: not asleep
    t.sleep(bed + 3.5 * 3600, bed + 8 * 3600, 5);      // rem, until 07:00
    double nap = localRef(2024, 1, 2, 14);
    t.sleep(nap, nap + 3600, 99);                      // unknown stage: core
    double late = localRef(2024, 1, 3, 22);
    t.sleep(late, late + 3600, 0);  // ends before midnight: counted on 3 January
    auto r = buildHealthDaily(t.root(), 63);
    ASSERT_TRUE(r.status);
    ASSERT_EQ(r.series.points.size(), 2u) << zone;
    const auto& d3 = r.series.points[0];
    const auto& d2 = r.series.points[1];
    EXPECT_EQ(d3.date, "2024-01-03");
    EXPECT_EQ(d2.date, "2024-01-02");
    EXPECT_EQ(d2.count, 5);
    EXPECT_EQ(d2.durationSec, 8.5 * 3600);
    EXPECT_EQ(d2.stageSec.at("awake"), 1800);
    EXPECT_EQ(d2.stageSec.at("core"), 3 * 3600);
    EXPECT_EQ(d2.stageSec.at("deep"), 3600);
    EXPECT_EQ(d2.stageSec.at("rem"), 4.5 * 3600);
    EXPECT_EQ(d2.sum, 0);
    EXPECT_EQ(d3.durationSec, 3600);
  }
}

TEST_F(Health, SummaryOrderUnknownTypesAndSources) {
  Tree t;
  t.companion();
  double june = localRef(2024, 6, 10, 9);
  t.sample(123, june, june + 60, 4);
  t.sample(5, june, june + 60, 1.0);   // heart rate in counts per second: 60 per minute
  t.sample(5, june + 60, june + 120, 1.5);
  t.sample(7, june, june + 300, 500, 1);
  t.sample(7, june, june + 300, 450, 2);
  t.sample(7, localRef(2024, 5, 31, 9), localRef(2024, 5, 31, 9) + 60, 7, 1);  // another month
  t.sample(4000, june, june + 60, 1);
  auto rows = readHealthSummary(t.root());
  ASSERT_TRUE(rows);
  std::vector<std::string> tables;
  for (auto& r : *rows) tables.push_back(r.table);
  EXPECT_EQ(tables, (std::vector<std::string>{"stepCount", "heartRate", "type_123", "type_4000", "sources"}));
  EXPECT_EQ((*rows)[0].value, 450);
  EXPECT_EQ((*rows)[0].count, 3);
  EXPECT_EQ((*rows)[0].source, kSecureLabel);
  EXPECT_DOUBLE_EQ((*rows)[1].value, 75);
  const auto& unknown = (*rows)[2];
  EXPECT_EQ(unknown.detail, "");
  EXPECT_EQ(unknown.mode, "avg");
  EXPECT_EQ(unknown.category, "Unknown metric");
  EXPECT_EQ(rows->back().dataType, -1);
  EXPECT_EQ(rows->back().count, 2);
  EXPECT_EQ(rows->back().source, kCompanionLabel);
  auto head = buildHealthDaily(t.root(), 123);
  EXPECT_EQ(head.series.identifier, "type_123");
  EXPECT_EQ(head.series.scale, 1);
  EXPECT_EQ(head.series.mode, "avg");
}

TEST_F(Health, ZeroAverageSamplesDroppedExceptEventTypes) {
  Tree t;
  double d = localRef(2024, 6, 10, 9);
  for (int64_t type : {5, 76}) {
    t.sample(type, d, d + 60, 0);
    t.sample(type, d + 60, d + 120, 2);
  }
  int64_t a = int64_t(d) + kReferenceEpoch - 1, b = a + 3600;
  struct Case {
    int64_t type;
    size_t samples;
    int64_t dayCount;
  } cases[] = {{5, 1, 1}, {76, 2, 2}};
  for (auto c : cases) {
    auto s = queryHealthSamples(t.root(), c.type, a, b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), c.samples) << c.type;
    auto r = buildHealthDaily(t.root(), c.type);
    ASSERT_EQ(r.series.points.size(), 1u);
    EXPECT_EQ(r.series.points[0].count, c.dayCount) << c.type;
    EXPECT_EQ(r.series.points[0].min, c.type == 5 ? 2 : 0);
  }
}

Bytes voltagesBlob(int n, bool wrap, int announcedExtra = 0) {
  Bytes body;
  for (int i = 0; i < n; i++) {
    float f = float(i) / 1000.0f;
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    body.push_back(0x1D);  // field 3, fixed32
    for (int k = 0; k < 4; k++) body.push_back(uint8_t(bits >> (8 * k)));
  }
  if (!wrap) return body;
  Bytes out{0x0A};
  uint64_t len = body.size() + announcedExtra;
  while (len >= 0x80) {
    out.push_back(uint8_t(len | 0x80));
    len >>= 7;
  }
  out.push_back(uint8_t(len));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST_F(Health, ECGTracesDecodeAndThin) {
  EXPECT_EQ(decodeECGVoltages(voltagesBlob(5000, true)).size(), 5000u);
  EXPECT_EQ(decodeECGVoltages(voltagesBlob(7, false)).size(), 7u);
  // An announced wrapper longer than the blob: the whole blob is read, the wrapper key as a field.
  auto over = decodeECGVoltages(voltagesBlob(3, true, 100));
  EXPECT_LE(over.size(), 3u);
  // Faults inside the data end the trace with what was read.
  Bytes b = voltagesBlob(2, false);
  Bytes runaway = b;
  runaway.insert(runaway.end(), {0x12, 0x7F, 0x01});  // field 2, 127 bytes announced, 1 there
  runaway.insert(runaway.end(), b.begin(), b.end());
  EXPECT_EQ(decodeECGVoltages(runaway).size(), 2u);
  Bytes shortFixed = b;
  shortFixed.insert(shortFixed.end(), {0x1D, 1, 2});
  EXPECT_EQ(decodeECGVoltages(shortFixed).size(), 2u);
  Bytes skipped = {0x08, 0x96, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 1, 2, 3, 4};  // varint, fixed64, field 4
  skipped.insert(skipped.end(), b.begin(), b.end());
  EXPECT_EQ(decodeECGVoltages(skipped).size(), 2u);

  Tree t;
  t.ecg(3, 1000, 1030, voltagesBlob(5000, true));
  t.ecg(42, 2000, 1990, voltagesBlob(10, false));
  auto r = readECGRecords(t.root());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const auto& e = (*r)[0];
  EXPECT_EQ(e.sampleCount, 5000);
  ASSERT_EQ(e.voltages.size(), 1200u);
  EXPECT_FLOAT_EQ(e.voltages[1199], float(int(1199 * (5000.0 / 1200))) / 1000.0f);
  EXPECT_DOUBLE_EQ(e.samplingHz, 5000.0 / 30);
  EXPECT_EQ(e.classification, "Sinus rhythm");
  EXPECT_EQ(e.time, 1000 + kReferenceEpoch);
  EXPECT_EQ((*r)[1].durationSec, 0);
  EXPECT_EQ((*r)[1].samplingHz, 0);
  EXPECT_EQ((*r)[1].voltages.size(), 10u);
  EXPECT_EQ((*r)[1].classification, "Unclassified");
}

TEST_F(Health, MissingAndForeignDatabasesAnswerEmpty) {
  TempDir none;
  HealthReader reader;
  for (auto env : {reader.ReadUnbackHealth(none.path()), reader.ReadUnbackECGRecords(none.path()),
                   reader.ReadUnbackHealthSamples(none.path(), 7, 0, 1 << 30)}) {
    EXPECT_EQ(env.status, 0);
    EXPECT_EQ(env.data, Json::array());
  }
  auto daily = reader.ReadUnbackHealthDaily(none.path(), 7);
  EXPECT_EQ(daily.status, 0);
  EXPECT_EQ(daily.data["Points"], Json::array());
  EXPECT_EQ(daily.data["Identifier"], "stepCount");

  // A database without the health tables: nothing to read, not a failure.
  TempDir other;
  fs::create_directories(fs::path(other.path()) / "var/mobile/Library/Health");
  auto d = db::Database::open(fs::path(other.path()) / "var/mobile/Library/Health" / std::string(kSecureDB));
  ASSERT_TRUE(d->exec("CREATE TABLE unrelated (x)"));
  d->close();
  EXPECT_EQ(reader.ReadUnbackHealth(other.path()).data, Json::array());
  EXPECT_EQ(reader.ReadUnbackECGRecords(other.path()).data, Json::array());
  EXPECT_EQ(reader.ReadUnbackHealthDaily(other.path(), 63).status, 0);

  // A file that is not a database fails.
  TempDir bad;
  fs::create_directories(fs::path(bad.path()) / "var/mobile/Library/Health");
  std::FILE* f = std::fopen((fs::path(bad.path()) / "var/mobile/Library/Health" / std::string(kSecureDB)).c_str(), "w");
  std::fputs("this is not a database, only text that is long enough to be a header of one......", f);
  std::fclose(f);
  EXPECT_EQ(reader.ReadUnbackHealthDaily(bad.path(), 7).status, 1);
  EXPECT_EQ(reader.ReadUnbackECGRecords(bad.path()).status, 1);
}

}  // namespace
}  // namespace tovrax::readers::health

namespace tovrax::readers::health {
namespace {

// The sample phone's health files, read where an extracted tree holds them.
TEST_F(Health, SamplePhoneHealthData) {
  useZone("UTC");
  auto phone = sampletree::buildPhone();
  TempDir tree;
  fs::path folder = fs::path(tree.path()) / "var/mobile/Library/Health";
  fs::create_directories(folder);
  for (const char* name : {"healthdb_secure.sqlite", "healthdb.sqlite"}) {
    const auto* f = phone.find("HealthDomain", std::string("Health/") + name);
    ASSERT_NE(f, nullptr) << name;
    ASSERT_TRUE(writeFileAtomic(folder / name, f->data));
  }
  auto summary = readHealthSummary(tree.path());
  ASSERT_TRUE(summary);
  std::vector<std::string> tables;
  for (auto& r : *summary) tables.push_back(r.table);
  EXPECT_EQ(tables, (std::vector<std::string>{"stepCount", "heartRate", "sleepAnalysis", tables::healthIdentifier(144),
                                              "sources"}));
  auto steps = buildHealthDaily(tree.path(), 7);
  ASSERT_EQ(steps.series.points.size(), 12u);
  EXPECT_EQ(steps.series.points.back().date, "2025-12-20");
  EXPECT_EQ(steps.series.points.back().sum, 13 * 280 + 300);  // the watch wins where both counted
  auto sleep = buildHealthDaily(tree.path(), 63);
  ASSERT_EQ(sleep.series.points.size(), 3u);
  EXPECT_EQ(sleep.series.points[0].date, "2025-12-31");
  EXPECT_EQ(sleep.series.points[1].date, "2025-12-30");
  EXPECT_EQ(sleep.series.points[1].durationSec, 8.5 * 3600);  // the night and the nap
  auto ecg = readECGRecords(tree.path());
  ASSERT_TRUE(ecg);
  ASSERT_EQ(ecg->size(), 2u);
  for (const auto& e : *ecg) {
    EXPECT_EQ(e.sampleCount, 5000);
    EXPECT_EQ(e.voltages.size(), 1200u);
  }
}

}  // namespace
}  // namespace tovrax::readers::health
