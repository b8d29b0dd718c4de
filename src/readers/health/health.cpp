/*
 * Reads the health databases of an extracted tree and turns their samples into type summaries,
 * daily series, sample lists and ECG traces. Stored times are seconds from kReferenceEpoch; days,
 * nights and months are worked out from them in the local time zone of the running process. For
 * types of mode "sum", loadHealthSourcePriority ranks the sources and mergeHealthSlots drops
 * samples that overlap a better ranked one, so the same steps from two devices are not added
 * twice. The bound methods of HealthReader check the tree path first and then wrap what the
 * readers answer.
 */
#include "readers/health/health.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstring>

#include "app/catalogue.h"
#include "base/digits.h"
#include "base/numbers.h"
#include "db/sqlite.h"
#include "readers/frame.h"
#include "readers/health/health_names.h"
#include "readers/health/labels.h"
#include "tables/health.h"

namespace tovrax::readers::health {
namespace {

namespace fs = std::filesystem;

fs::path healthFolder(const fs::path& root) {
  fs::path p = root;
  for (auto part : kHealthFolder) p /= std::string(part);
  return p;
}

bool finite(double a, double b, double c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

bool nothingToRead(const Error& e) { return errorHasPhrase(e, kNothingToRead); }

// Binds through the raw SQLite handle; parameter numbers start at 1.
void bindReal(db::Statement& st, int i, double v) { sqlite3_bind_double(st.handle(), i, v); }

// The slot of a time; times far outside any calendar are clamped so the integer stays defined.
int64_t slotOf(double t) {
  // Slots are five minutes long and rounded down: 299 falls in slot 0, 300 in slot 1 and -1 in
  // slot -1. Callers must have removed NaN, which the clamp does not catch.
  double s = std::floor(t / 300.0);
  constexpr double lim = 4.0e18;
  return static_cast<int64_t>(std::clamp(s, -lim, lim));
}

// The local calendar time of a stored reference time, or none for a time no calendar holds (NaN,
// infinite, beyond 64 bits of seconds or the years the C library can name).
std::optional<std::tm> localOf(double ref) {
  auto whole = wholeInt64(std::floor(ref));
  if (!whole) return std::nullopt;
  std::time_t t = saturatingAdd(*whole, kReferenceEpoch);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

// The remainders bound the width of each number so the text fits the buffer. With four-digit
// years, text order is date order, which the sort in buildHealthDaily relies on.
std::string dayKeyOf(const std::tm& tm) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", (tm.tm_year + 1900) % 10000, (tm.tm_mon + 1) % 100, tm.tm_mday % 100);
  return buf;
}

// A calendar date moved by days, through mktime at noon so no DST change can shift the date.
std::tm shiftDays(std::tm tm, int days) {
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  // mktime brings an out-of-range day back into the calendar, so day 0 of March becomes the last
  // of February. It also fills in tm_wday, which healthWeekOf reads.
  std::mktime(&tm);
  return tm;
}

// When missing is set, db is only a default object and must not be queried.
struct Open {
  db::Database db;
  bool missing = false;
};

// The samples database, or missing; an unreadable one is an error.
Result<Open> openSamples(const fs::path& root) {
  fs::path p = healthFolder(root) / std::string(kSecureDB);
  if (auto st = databasePresent(p); !st) {
    if (st.error().is(errNoDatabase)) return Open{{}, true};
    return fail(std::move(st).error());
  }
  return Open{TRY(db::openSQLiteReadOnly(p, root)), false};
}

// Steps a prepared query to the end, calling row for each; errors after the last row are errors.
template <class F>
Status eachRow(db::Statement& st, F&& row) {
  while (true) {
    auto more = st.step();
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
    row(st);
  }
}

// Samples are grouped by the local day they start on, and each day is merged and added up
// separately. A query that cannot be prepared counts as 0.
double sumHealthMonth(db::Database& d, int64_t code, MonthWindow w, const HealthSourcePriority& pri) {
  auto st = d.prepare(kMonthSamplesQuery);
  if (!st) return 0;
  st->bind(1, code);
  bindReal(*st, 2, w.start);
  bindReal(*st, 3, w.end);
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<HealthSlotSample>> days;
  auto s = eachRow(*st, [&](const db::Statement& r) {
    // The last two values are the priority, filled in below, and the sleep stage, which a sum does
    // not use.
    HealthSlotSample x{r.real(0), r.real(1), r.real(2), r.int64(3), 0, 0};
    if (!finite(x.start, x.end, x.value)) return;
    x.priority = pri.priorityOf(code, x.sourceRef);
    auto key = healthDayKey(x.start);
    if (key.empty()) return;  // a time no calendar holds belongs to no day
    auto [it, fresh] = days.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(x);
  });
  (void)s;  // rows read before a failure still count toward the month's figure
  // Going through the days in the order they were first seen keeps the floating-point sum
  // independent of the hash map's order. Each key is listed once, so each day's samples are moved
  // out only once.
  double total = 0;
  for (auto& k : order) total += totalMergedSamples(std::move(days[k])).sum;
  return total;
}

struct MonthAggregate {
  double first = 0, avg = 0, duration = 0;
};

// Lets the database work out the figures for the calendar month that holds t. All zeros stand for
// a time that is not positive and finite, a failed query, or no row.
MonthAggregate healthMonthAggregate(db::Database& d, int64_t code, double t) {
  if (!(t > 0) || !std::isfinite(t)) return {};
  MonthWindow w = healthMonthWindow(t);
  std::string sql(kMonthTemplate);
  std::string_view v = code == kSleepCode ? kMonthSleepValue : kMonthQuantityValue;
  // Each {V} in the template is replaced by the value expression. That expression must not contain
  // {V} itself, or the loop would not end.
  for (size_t at; (at = sql.find("{V}")) != std::string::npos;) sql.replace(at, 3, v);
  auto st = d.prepare(sql);
  if (!st) return {};
  st->bind(1, code);
  bindReal(*st, 2, w.start);
  bindReal(*st, 3, w.end);
  st->bind(4, code);
  auto more = st->step();
  if (!more || !*more) return {};
  return {st->real(0), st->real(1), st->real(2)};
}

// Fills in the parts of a series that do not depend on samples. The daily points stay unscaled and
// the scale travels with them, whereas the summary multiplies it in. An unknown type keeps an
// empty name.
HealthDailySeries seriesHead(int64_t code) {
  HealthDailySeries s;
  s.dataType = code;
  s.identifier = tables::healthIdentifier(code);
  if (auto* info = tables::findHealthType(code)) s.name = info->name(app::IsEnglish());
  auto u = tables::healthUnit(code);
  s.mode = u.mode;
  s.unit = u.unit;
  s.scale = u.scale;
  return s;
}

std::string stageKey(int64_t stage) {
  switch (stage) {
    case 2: return "awake";
    case 4: return "deep";
    case 5: return "rem";
    // Every stage code other than 2, 4 and 5 counts as core sleep.
    default: return "core";
  }
}

}  // namespace

// Takes two steps: from the sample's reference to its source, then to that source's rank for this
// data type. A smaller number is better. A gap in either step gives kNoPriority, the weakest rank.
int HealthSourcePriority::priorityOf(int64_t code, int64_t sourceRef) const {
  auto src = sourceOfRef.find(sourceRef);
  if (src == sourceOfRef.end()) return kNoPriority;
  auto order = typeSourceOrder.find(code);
  if (order == typeSourceOrder.end()) return kNoPriority;
  auto pos = order->second.find(src->second);
  return pos == order->second.end() ? kNoPriority : pos->second;
}

// The ranking comes from the companion database, the references from samplesDB when one is passed.
// Failures are not reported: with no ranking all samples get the same priority, and the merge then
// drops none of them.
HealthSourcePriority loadHealthSourcePriority(const fs::path& folder, db::Database* samplesDB) {
  HealthSourcePriority p;
  fs::path path = folder / std::string(kCompanionDB);
  if (!databasePresent(path)) return p;
  auto companion = db::openSQLiteReadOnly(path, folder);
  if (!companion) return p;
  if (auto st = companion->prepare(kSourceOrderQuery)) {
    (void)eachRow(*st, [&](const db::Statement& r) {
      auto& list = p.typeSourceOrder[r.int64(0)];
      // The rank is the number of sources already listed, so the query must give the best source
      // first. Rows 12, 4, 12 give source 12 rank 0 and source 4 rank 1; the repeat changes
      // nothing.
      list.try_emplace(r.int64(1), static_cast<int>(list.size()));
    });
  }
  db::Database* refs = samplesDB ? samplesDB : &*companion;
  if (auto st = refs->prepare(kProvenanceQuery))
    (void)eachRow(*st, [&](const db::Statement& r) { p.sourceOfRef[r.int64(0)] = r.int64(1); });
  return p;
}

// A sample is dropped when any sample of lower priority shares one of its slots. Over the sorted
// distinct slot numbers at which ranges begin or end, two ranges share a slot exactly when they
// share one of these points, so a segment tree with "lower to at most" updates and minimum
// queries over those points answers every sample in O(n log n), whatever the ranges' length.
std::vector<HealthSlotSample> mergeHealthSlots(std::vector<HealthSlotSample> samples) {
  // slotOf and the sort at the end both need finite numbers, so this has to come first.
  std::erase_if(samples, [](const HealthSlotSample& s) { return !finite(s.start, s.end, s.value); });
  const size_t n = samples.size();
  std::vector<std::pair<int64_t, int64_t>> range(n);
  std::vector<int64_t> points;
  points.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    double lo = samples[i].start;
    // A sample that ends before it starts is treated as a single moment.
    double hi = samples[i].end < lo ? lo : samples[i].end;
    int64_t first = slotOf(lo);
    // The end is exclusive: 0 to 300 touches slot 0 only, 0 to 301 touches slots 0 and 1. For a
    // sample shorter than the subtracted microsecond, max keeps the last slot from falling before
    // the first.
    int64_t last = hi == lo ? first : std::max(first, slotOf(hi - 0.000001));
    range[i] = {first, last};
    points.push_back(first);
    points.push_back(last);
  }
  // Ranges 0-2, 2-5 and 7-7 leave the points 0, 2, 5, 7. When two ranges overlap, the later of
  // their starts lies in both, so no shared slot is lost by keeping only these points.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  const size_t m = points.size();
  // tag holds the lowest priority laid over a node's whole range, agg the lowest found anywhere in
  // it. kNoPriority + 1 stands for "nothing here yet". Four entries per point are enough for a
  // tree rooted at 1.
  std::vector<int> tag(4 * std::max<size_t>(m, 1), kNoPriority + 1), agg(tag);
  auto idx = [&](int64_t v) { return size_t(std::lower_bound(points.begin(), points.end(), v) - points.begin()); };
  auto update = [&](auto&& self, size_t node, size_t l, size_t r, size_t a, size_t b, int v) -> void {
    if (b < l || r < a) return;
    // The update touches at least part of this node, so its minimum can drop even when the range
    // is not fully covered.
    agg[node] = std::min(agg[node], v);
    if (a <= l && r <= b) {
      tag[node] = std::min(tag[node], v);
      return;
    }
    size_t mid = (l + r) / 2;
    self(self, 2 * node, l, mid, a, b, v);
    self(self, 2 * node + 1, mid + 1, r, a, b, v);
  };
  auto query = [&](auto&& self, size_t node, size_t l, size_t r, size_t a, size_t b) -> int {
    if (b < l || r < a) return kNoPriority + 1;
    if (a <= l && r <= b) return agg[node];
    size_t mid = (l + r) / 2;
    // Updates are not pushed down to the children, so the tag of every node passed on the way has
    // to be taken into the minimum.
    return std::min({tag[node], self(self, 2 * node, l, mid, a, b), self(self, 2 * node + 1, mid + 1, r, a, b)});
  };
  std::vector<std::pair<size_t, size_t>> at(n);
  for (size_t i = 0; i < n; i++) {
    at[i] = {idx(range[i].first), idx(range[i].second)};
    // All updates must be done before the first query. With no samples m - 1 would wrap around,
    // but then neither loop runs.
    update(update, 1, 0, m - 1, at[i].first, at[i].second, samples[i].priority);
  }
  std::vector<HealthSlotSample> kept;
  kept.reserve(n);
  // The minimum includes the sample's own priority, so a sample stays when nothing better overlaps
  // it, and equal ones all stay. Dropped samples still count: with priorities 0, 1, 2 on slots
  // 0-1, 1-2 and 2-3, the second loses to the first and the third to the second, leaving only the
  // first.
  for (size_t i = 0; i < n; i++)
    if (samples[i].priority <= query(query, 1, 0, m - 1, at[i].first, at[i].second)) kept.push_back(samples[i]);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const HealthSlotSample& a, const HealthSlotSample& b) { return a.start < b.start; });
  return kept;
}

// Count, sum and duration cover only the samples that survive the merge. A sample with its end
// before its start is counted but adds no duration.
MergedTotal totalMergedSamples(std::vector<HealthSlotSample> samples) {
  MergedTotal t;
  for (const auto& s : mergeHealthSlots(std::move(samples))) {
    t.count++;
    t.sum += s.value;
    if (s.end > s.start) t.duration += s.end - s.start;
  }
  return t;
}

// An empty key means the time has no calendar date; callers must check for it before grouping.
std::string healthDayKey(double ref) {
  auto tm = localOf(ref);
  return tm ? dayKeyOf(*tm) : std::string();
}

// A night runs from 18:00 to 18:00 and is named after the evening it begins on: 23:00 on March 5
// and 02:00 on March 6 both give March 5, and so does a nap at 17:00 on March 6.
std::string sleepNightKey(double ref) {
  auto tm = localOf(ref);
  if (!tm) return {};
  if (tm->tm_hour >= 18) return dayKeyOf(*tm);
  return dayKeyOf(shiftDays(*tm, -1));
}

// The window runs from local midnight on the first of the month to the same on the first of the
// next, in reference seconds. Both ends go through mktime, so clock changes are counted in.
MonthWindow healthMonthWindow(double ref) {
  auto tm = localOf(ref);
  if (!tm) return {0, 0};  // no month: an empty window
  std::tm a{};
  a.tm_year = tm->tm_year;
  a.tm_mon = tm->tm_mon;
  a.tm_mday = 1;
  a.tm_isdst = -1;
  std::tm b = a;
  // Month 12 is allowed here, as mktime turns it into January of the next year.
  b.tm_mon += 1;
  std::time_t ta = std::mktime(&a), tb = std::mktime(&b);
  return {double(ta - kReferenceEpoch), double(tb - kReferenceEpoch)};
}

std::optional<std::string> healthWeekOf(std::string_view key) {
  int y, mo, d;
  // The length is tested first because the tests after it read fixed positions.
  if (key.size() != 10 || key[4] != '-' || key[7] != '-' || !readDigits(key, 0, 4, &y) || !readDigits(key, 5, 2, &mo) ||
      !readDigits(key, 8, 2, &d) || mo < 1 || mo > 12 || d < 1 || d > 31)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  // Moving by 0 days only normalizes the date: February 31 turns into a day in March, which the
  // next check notices, and the weekday gets filled in.
  tm = shiftDays(tm, 0);
  if (tm.tm_mday != d) return std::nullopt;  // 2024-02-31 and the like
  int weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;  // Monday 1 .. Sunday 7
  // Moves back to Monday: Wednesday 2024-03-06 is weekday 3, so it moves by -2 to 2024-03-04.
  // Sunday 2024-03-10 is 7 and moves by -6 to the same Monday.
  return dayKeyOf(shiftDays(tm, 1 - weekday));
}

// Samples are first gathered by night, then the whole night is put on the day it ends. Sleep from
// 23:00 on March 5 to 07:00 on March 6 therefore counts fully for March 6.
std::vector<HealthDailyPoint> groupSleepNights(const std::vector<HealthSlotSample>& sleep) {
  std::vector<std::string> nightOrder;
  // Holds pointers into the caller's vector, which stays unchanged for the whole call.
  std::unordered_map<std::string, std::vector<const HealthSlotSample*>> nights;
  for (const auto& s : sleep) {
    if (!finite(s.start, s.end, s.value)) continue;
    auto key = sleepNightKey(s.start);
    if (key.empty()) continue;
    auto [it, fresh] = nights.try_emplace(key);
    if (fresh) nightOrder.push_back(key);
    it->second.push_back(&s);
  }
  std::vector<HealthDailyPoint> out;
  std::unordered_map<std::string, size_t> byDay;
  for (const auto& night : nightOrder) {
    double latest = 0;
    for (auto* s : nights[night]) latest = std::max(latest, s->end);
    auto day = healthDayKey(latest);
    if (day.empty()) continue;  // a night ending at no time is counted on no day
    // Two nights can end on the same day, such as a morning's sleep and a nap from 19:00 to 20:00
    // that evening. They share one point.
    auto [it, fresh] = byDay.try_emplace(day, out.size());
    if (fresh) out.push_back(HealthDailyPoint{.date = day});
    auto& p = out[it->second];
    for (auto* s : nights[night]) {
      double dur = std::max(0.0, s->end - s->start);
      p.count++;
      // Time awake is listed among the stages but left out of the night's duration.
      p.stageSec[stageKey(s->stage)] += dur;
      if (s->stage != kSleepAwakeStage) p.durationSec += dur;
    }
  }
  return out;
}

// Reads the Protocol Buffers wire format and collects the 32-bit floats of field 3, stepping over
// the other fields. Data that breaks off or makes no sense ends the trace, and the values decoded
// up to there are returned.
std::vector<float> decodeECGVoltages(ByteView blob) {
  auto varint = [](ByteView b, size_t& at) -> std::optional<uint64_t> {
    uint64_t v = 0;
    // Each byte gives seven bits, lowest first, and its top bit says that more follow: AC 02 is 44
    // + 2 * 128 = 300.
    for (int i = 0; i < 10; i++) {
      if (at >= b.size()) return std::nullopt;
      uint8_t c = b[at++];
      // Nine bytes already fill 63 bits, so the tenth may only add one more.
      if (i == 9 && c > 1) return std::nullopt;
      v |= uint64_t(c & 0x7f) << (7 * i);
      if (!(c & 0x80)) return v;
    }
    return std::nullopt;
  };
  ByteView body = blob;
  // 0A is field 1 with a length, a wrapper around the actual message. If the length does not fit
  // the blob, the whole blob is read as it stands.
  if (blob.size() > 1 && blob[0] == 0x0A) {
    size_t at = 1;
    auto len = varint(blob, at);
    if (len && *len <= blob.size() - at) body = blob.subspan(at, *len);
  }
  std::vector<float> out;
  // A value takes five bytes, one for the key and four for the float.
  out.reserve(body.size() / 5);
  size_t at = 0;
  while (at < body.size()) {
    uint8_t key = body[at++];
    // The low three bits are the wire type and the rest the field number: 1D is field 3 with type
    // 5.
    int wire = key & 7;
    uint64_t field = key >> 3;
    if (wire == 0) {
      if (!varint(body, at)) break;
    } else if (wire == 1) {
      // Comparing what is left, instead of at + 8 with the size, cannot overflow because at never
      // passes the end.
      if (body.size() - at < 8) break;
      at += 8;
    } else if (wire == 2) {
      auto len = varint(body, at);
      // A length past the data ends the trace rather than walking off the blob.
      if (!len || *len > body.size() - at) break;
      at += *len;
    } else if (wire == 5) {
      if (body.size() - at < 4) break;
      if (field == 3) {
        // The bytes are put together lowest first by shifting, so the result does not depend on
        // the machine's byte order.
        uint32_t bits = uint32_t(body[at]) | uint32_t(body[at + 1]) << 8 | uint32_t(body[at + 2]) << 16 |
                        uint32_t(body[at + 3]) << 24;
        float f;
        std::memcpy(&f, &bits, 4);
        out.push_back(f);
      }
      at += 4;
    } else {
      break;
    }
  }
  return out;
}

// Picks values at even steps and does not average them. 15000 values give a step of 12.5 and the
// indexes 0, 12, 25 and so on up to 14987, so the index stays below the size.
std::vector<float> thinECGTrace(const std::vector<float>& v) {
  constexpr size_t kMax = 1200;
  if (v.size() <= kMax) return v;
  std::vector<float> out(kMax);
  double step = double(v.size()) / double(kMax);
  for (size_t i = 0; i < kMax; i++) out[i] = v[size_t(double(i) * step)];
  return out;
}

std::string ecgClassificationLabel(int64_t code, bool english) {
  for (const auto& l : kECGClassifications)
    if (l.code == code) return english ? l.en : l.zh;
  return english ? kECGUnclassified.en : kECGUnclassified.zh;
}

std::string unknownHealthTypeLabel(bool english) { return english ? kUnknownHealthType.en : kUnknownHealthType.zh; }

// Lists each type that has samples with one headline figure, taken over a calendar month. How the
// figure is made depends on the mode: a merged sum, a duration in hours, or a scaled average. A
// database without the needed tables gives no types rather than an error.
Result<std::vector<HealthTypeSummary>> summarizeHealthTypes(const fs::path& root, const fs::path& dbPath,
                                                            std::string_view label) {
  db::Database d = TRY(db::openSQLiteReadOnly(dbPath, root));
  HealthSourcePriority pri = loadHealthSourcePriority(dbPath.parent_path(), &d);
  const bool en = app::IsEnglish();
  std::vector<HealthTypeSummary> out;
  struct Row {
    int64_t code, count;
    double t1, t2;
  };
  // The rows are collected first, so the type query is finished before the per-type queries run on
  // the same database.
  std::vector<Row> rows;
  if (auto st = d.prepare(kTypeQuery); !st) {
    if (!nothingToRead(st.error())) return fail(std::move(st).error());
  } else {
    auto s = eachRow(*st, [&](const db::Statement& r) {
      if (r.int64(1) > 0) rows.push_back({r.int64(0), r.int64(1), r.real(2), r.real(3)});
    });
    if (!s && !nothingToRead(s.error())) return fail(std::move(s).error());
  }
  for (const auto& r : rows) {
    auto u = tables::healthUnit(r.code);
    HealthTypeSummary h;
    if (u.mode == "sum") {
      // Without a usable time there is no month to add up, and the figure stays 0.
      h.value = r.t1 > 0 && std::isfinite(r.t1) ? sumHealthMonth(d, r.code, healthMonthWindow(r.t1), pri) * u.scale : 0;
    } else if (u.mode == tables::healthDurationMode) {
      // Seconds become hours, so 27000 gives 7.5. Here the second time column picks the month, in
      // the other modes the first.
      h.value = healthMonthAggregate(d, r.code, r.t2).duration / 3600.0;
    } else {
      h.value = healthMonthAggregate(d, r.code, r.t1).avg * u.scale;
    }
    if (auto* info = tables::findHealthType(r.code)) {
      h.category = info->name(en);
      h.table = info->identifier;
      h.detail = info->detail(en);
    } else {
      h.category = unknownHealthTypeLabel(en);
      h.table = tables::healthIdentifier(r.code);
    }
    h.source = std::string(label);
    h.count = r.count;
    h.dataType = r.code;
    h.mode = u.mode;
    h.unit = u.unit;
    out.push_back(std::move(h));
  }
  // The sources table is added as a row of its own, with -1 because it is not a data type. If it
  // is absent, empty or cannot be counted, the row is left out.
  auto src = db::countTableRows(d, kSourcesTable);
  if (src.status && src.exists && src.count > 0) {
    HealthTypeSummary h;
    h.source = std::string(label);
    h.category = app::Localize("export_health_sources");
    h.table = std::string(kSourcesTable);
    h.count = src.count;
    h.detail = app::Localize("export_health_sources_detail");
    h.dataType = -1;
    out.push_back(std::move(h));
  }
  return out;
}

// Either database may be missing, but one that is there and fails ends the whole summary with its
// error.
Result<std::vector<HealthTypeSummary>> readHealthSummary(const fs::path& root) {
  std::vector<HealthTypeSummary> all;
  const std::pair<std::string_view, std::string_view> dbs[] = {{kSecureDB, kSecureLabel}, {kCompanionDB, kCompanionLabel}};
  for (auto [file, label] : dbs) {
    fs::path p = healthFolder(root) / std::string(file);
    if (auto st = databasePresent(p); !st) {
      if (st.error().is(errNoDatabase)) continue;
      return fail(std::move(st).error());
    }
    auto rows = TRY(summarizeHealthTypes(root, p, label));
    for (auto& r : rows) all.push_back(std::move(r));
  }
  // The sort is stable, so among rows with equal keys the secure database's stay ahead of the
  // companion's.
  std::stable_sort(all.begin(), all.end(), [](const HealthTypeSummary& a, const HealthTypeSummary& b) {
    return tables::healthSortKey(a.dataType, a.table) < tables::healthSortKey(b.dataType, b.table);
  });
  return all;
}

// The head of the series is filled in whatever happens, and errors travel in status beside it. A
// missing database gives the head with no points and no error.
DailyResult buildHealthDaily(const fs::path& root, int64_t code) {
  DailyResult r{seriesHead(code), {}};
  auto opened = openSamples(root);
  if (!opened) {
    r.status = fail(std::move(opened).error());
    return r;
  }
  if (opened->missing) return r;
  db::Database& d = opened->db;
  auto& points = r.series.points;
  const std::string mode = r.series.mode;
  // Points gathered before a failure are cleared, so a partial series is never shown as complete.
  // Errors that only mean there is nothing to read leave the status good.
  auto failWith = [&](Error e) {
    if (!nothingToRead(e)) r.status = fail(std::move(e));
    points.clear();
    return r;
  };
  if (mode == "sum") {
    HealthSourcePriority pri = loadHealthSourcePriority(healthFolder(root), &d);
    auto st = d.prepare(kDailySumQuery);
    if (!st) return failWith(std::move(st).error());
    st->bind(1, code);
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<HealthSlotSample>> days;
    auto s = eachRow(*st, [&](const db::Statement& row) {
      HealthSlotSample x{row.real(0), row.real(1), row.real(2), row.int64(3), 0, 0};
      if (!finite(x.start, x.end, x.value)) return;
      x.priority = pri.priorityOf(code, x.sourceRef);
      auto key = healthDayKey(x.start);
      if (key.empty()) return;
      auto [it, fresh] = days.try_emplace(key);
      if (fresh) order.push_back(key);
      it->second.push_back(x);
    });
    if (!s) return failWith(std::move(s).error());
    // Each day is merged by itself, so its samples compete only with others that start on the same
    // day.
    for (auto& k : order) {
      MergedTotal t = totalMergedSamples(std::move(days[k]));
      if (t.count == 0) continue;
      points.push_back(HealthDailyPoint{.date = k, .count = t.count, .sum = t.sum, .durationSec = t.duration});
    }
  } else {
    auto st = d.prepare(kDailyQuery);
    if (!st) return failWith(std::move(st).error());
    st->bind(1, code);
    const bool sleep = mode == tables::healthDurationMode;
    // Values of 0 or less are skipped as no reading, except in the keep-all mode and for event
    // types.
    const bool keepAll = mode == kKeepAllMode || tables::isHealthEventType(code);
    std::vector<HealthSlotSample> sleepRows;
    std::unordered_map<std::string, size_t> byDay;
    auto s = eachRow(*st, [&](const db::Statement& row) {
      double start = row.real(0), end = row.real(1), value = row.real(2), stage = row.real(3);
      if (!finite(start, end, value) || !std::isfinite(stage)) return;
      if (sleep) {
        // Sleep rows are only collected here, since the day of a night is known once its latest
        // end is. The clamp keeps the conversion of the stage to an integer defined.
        sleepRows.push_back({start, end, value, 0, 0, static_cast<int64_t>(std::clamp(stage, -1e9, 1e9))});
        return;
      }
      if (value <= 0 && !keepAll) return;
      auto key = healthDayKey(start);
      if (key.empty()) return;
      auto [it, fresh] = byDay.try_emplace(key, points.size());
      // Minimum and maximum start from the day's first value; starting from 0 would leave the
      // minimum at 0 for positive readings.
      if (fresh) points.push_back(HealthDailyPoint{.date = key, .min = value, .max = value});
      auto& p = points[it->second];
      p.count++;
      p.sum += value;
      p.durationSec += std::max(0.0, end - start);
      p.min = std::min(p.min, value);
      p.max = std::max(p.max, value);
    });
    if (!s) return failWith(std::move(s).error());
    if (sleep) points = groupSleepNights(sleepRows);
    for (auto& p : points)
      if (!sleep && p.count > 0) p.avg = p.sum / double(p.count);
  }
  // Newest day first.
  std::stable_sort(points.begin(), points.end(),
                   [](const HealthDailyPoint& a, const HealthDailyPoint& b) { return a.date > b.date; });
  return r;
}

// start and end are Unix seconds. They are moved to the reference epoch for the query, and the
// times in the answer are moved back.
Result<std::vector<HealthSample>> queryHealthSamples(const fs::path& root, int64_t code, int64_t start, int64_t end) {
  auto opened = TRY(openSamples(root));
  if (opened.missing) return std::vector<HealthSample>{};
  db::Database& d = opened.db;
  auto unit = tables::healthUnit(code);
  const bool sumType = unit.mode == "sum";
  HealthSourcePriority pri;
  // Only sums are merged by source, so the other modes do without the ranking.
  if (sumType) pri = loadHealthSourcePriority(healthFolder(root), &d);
  auto st = d.prepare(kSamplesQuery);
  if (!st) {
    if (nothingToRead(st.error())) return std::vector<HealthSample>{};
    return fail(std::move(st).error());
  }
  st->bind(1, code);
  st->bind(2, start - kReferenceEpoch);
  st->bind(3, end - kReferenceEpoch);
  std::vector<HealthSlotSample> rows;
  rows.reserve(256);
  auto s = eachRow(*st, [&](const db::Statement& r) {
    HealthSlotSample x{r.real(0), r.real(1), r.real(2), r.int64(3), kNoPriority, r.int64(4)};
    if (!finite(x.start, x.end, x.value)) return;
    if (sumType) x.priority = pri.priorityOf(code, x.sourceRef);
    rows.push_back(x);
  });
  if (!s) {
    if (nothingToRead(s.error())) return std::vector<HealthSample>{};
    return fail(std::move(s).error());
  }
  if (sumType) {
    rows = mergeHealthSlots(std::move(rows));
  } else if (unit.mode == "avg" && !tables::isHealthEventType(code)) {
    std::erase_if(rows, [](const HealthSlotSample& x) { return x.value <= 0; });
  }
  std::vector<HealthSample> out;
  out.reserve(std::max<size_t>(rows.size(), 256));
  // The clamp keeps the conversion and the added epoch within 64 bits. Fractions of a second are
  // cut off, and an end before the start gives a duration of 0.
  for (const auto& x : rows)
    out.push_back({static_cast<int64_t>(std::trunc(std::clamp(x.start, -9e15, 9e15))) + kReferenceEpoch, x.value,
                   std::max(0.0, x.end - x.start), x.stage});
  return out;
}

Result<std::vector<ECGRecord>> readECGRecords(const fs::path& root) {
  auto opened = TRY(openSamples(root));
  if (opened.missing) return std::vector<ECGRecord>{};
  auto st = opened.db.prepare(kECGQuery);
  if (!st) {
    if (nothingToRead(st.error())) return std::vector<ECGRecord>{};
    return fail(std::move(st).error());
  }
  const bool en = app::IsEnglish();
  std::vector<ECGRecord> out;
  auto s = eachRow(*st, [&](const db::Statement& r) {
    double start = r.real(3), end = r.real(4);
    if (!std::isfinite(start) || !std::isfinite(end)) return;
    Bytes blob = r.blob(2);
    auto v = decodeECGVoltages(blob);
    ECGRecord e;
    e.durationSec = std::max(0.0, end - start);
    e.sampleCount = static_cast<int>(v.size());
    // Count and rate come from the full trace, before thinning: 15000 values over 30 seconds are
    // 500 Hz. A recording without a duration gets 0 instead of a division by zero.
    e.samplingHz = e.durationSec > 0 ? double(v.size()) / e.durationSec : 0;
    e.classification = ecgClassificationLabel(r.int64(0), en);
    e.averageHeartRate = r.real(1);
    e.time = static_cast<int64_t>(std::trunc(std::clamp(start, -9e15, 9e15))) + kReferenceEpoch;
    // Only the trace that is sent on is thinned, to at most 1200 values.
    e.voltages = thinECGTrace(v);
    out.push_back(std::move(e));
  });
  if (!s) return fail(std::move(s).error());
  return out;
}

app::ResultEnvelope HealthReader::ReadUnbackHealth(std::string unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return readerEnvelope(readHealthSummary(unbackPath));
}

app::ResultEnvelope HealthReader::ReadUnbackHealthDaily(std::string unbackPath, int64_t dataType) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto r = buildHealthDaily(unbackPath, dataType);
  if (!r.status) return app::TranslateError(r.status.error());
  Json j = json::encode(r.series);
  // An empty series is given an explicit empty list, so the page always receives an array.
  if (r.series.points.empty()) j["Points"] = Json::array();
  return app::success(std::move(j));
}

app::ResultEnvelope HealthReader::ReadUnbackHealthSamples(std::string unbackPath, int64_t dataType, int64_t start,
                                                          int64_t end) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return readerEnvelope(queryHealthSamples(unbackPath, dataType, start, end));
}

app::ResultEnvelope HealthReader::ReadUnbackECGRecords(std::string unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return readerEnvelope(readECGRecords(unbackPath));
}

}  // namespace tovrax::readers::health
