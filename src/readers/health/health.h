// The health data of an extracted tree: a summary per data type, the day series of one type with
// overlapping sources counted once, the raw samples in a window, and the electrocardiograms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/envelope.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"

namespace tovrax::db {
class Database;
}

namespace tovrax::readers::health {

struct HealthTypeSummary {
  std::string source;
  std::string category;
  std::string table;
  int64_t count = 0;
  std::string detail;
  int64_t dataType = 0;
  double value = 0;
  std::string mode;
  std::string unit;
  static constexpr auto fields() {
    return std::tuple{rec::field("Source", &HealthTypeSummary::source),
                      rec::field("Category", &HealthTypeSummary::category),
                      rec::field("Table", &HealthTypeSummary::table),
                      rec::field("Count", &HealthTypeSummary::count),
                      rec::field("Detail", &HealthTypeSummary::detail),
                      rec::field("DataType", &HealthTypeSummary::dataType),
                      rec::field("Value", &HealthTypeSummary::value),
                      rec::field("Mode", &HealthTypeSummary::mode),
                      rec::field("Unit", &HealthTypeSummary::unit)};
  }
};

struct HealthDailyPoint {
  std::string date;
  int64_t count = 0;
  double sum = 0, avg = 0, min = 0, max = 0, durationSec = 0;
  std::vector<double> values;
  std::map<std::string, double> stageSec;
  static constexpr auto fields() {
    return std::tuple{rec::field("Date", &HealthDailyPoint::date),
                      rec::field("Count", &HealthDailyPoint::count),
                      rec::field("Sum", &HealthDailyPoint::sum),
                      rec::field("Avg", &HealthDailyPoint::avg),
                      rec::field("Min", &HealthDailyPoint::min),
                      rec::field("Max", &HealthDailyPoint::max),
                      rec::field("DurationSec", &HealthDailyPoint::durationSec),
                      rec::field("Values", &HealthDailyPoint::values, {.omitEmpty = true}),
                      rec::field("StageSec", &HealthDailyPoint::stageSec, {.omitEmpty = true})};
  }
};

struct HealthDailySeries {
  int64_t dataType = 0;
  std::string identifier;
  std::string name;
  std::string mode;
  std::string unit;
  double scale = 1;
  std::vector<HealthDailyPoint> points;
  static constexpr auto fields() {
    return std::tuple{rec::field("DataType", &HealthDailySeries::dataType),
                      rec::field("Identifier", &HealthDailySeries::identifier),
                      rec::field("Name", &HealthDailySeries::name),
                      rec::field("Mode", &HealthDailySeries::mode),
                      rec::field("Unit", &HealthDailySeries::unit),
                      rec::field("Scale", &HealthDailySeries::scale),
                      rec::field("Points", &HealthDailySeries::points)};
  }
};

struct HealthSample {
  int64_t time = 0;
  double value = 0;
  double durationSec = 0;
  int64_t stage = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("Time", &HealthSample::time), rec::field("Value", &HealthSample::value),
                      rec::field("DurationSec", &HealthSample::durationSec),
                      rec::field("Stage", &HealthSample::stage)};
  }
};

struct ECGRecord {
  int64_t time = 0;
  std::string classification;
  double averageHeartRate = 0;
  double durationSec = 0;
  int sampleCount = 0;
  double samplingHz = 0;
  std::vector<float> voltages;
  static constexpr auto fields() {
    return std::tuple{rec::field("Time", &ECGRecord::time),
                      rec::field("Classification", &ECGRecord::classification),
                      rec::field("AverageHeartRate", &ECGRecord::averageHeartRate),
                      rec::field("DurationSec", &ECGRecord::durationSec),
                      rec::field("SampleCount", &ECGRecord::sampleCount),
                      rec::field("SamplingHz", &ECGRecord::samplingHz),
                      rec::field("Voltages", &ECGRecord::voltages)};
  }
};

// ---- Open to other modules ----
Result<std::vector<HealthTypeSummary>> summarizeHealthTypes(const std::filesystem::path& root,
                                                            const std::filesystem::path& dbPath,
                                                            std::string_view sourceLabel);
// The series head comes back beside an error too.
struct DailyResult {
  HealthDailySeries series;
  Status status;
};
DailyResult buildHealthDaily(const std::filesystem::path& unbackPath, int64_t dataType);
Result<std::vector<HealthSample>> queryHealthSamples(const std::filesystem::path& unbackPath, int64_t dataType,
                                                     int64_t start, int64_t end);
Result<std::vector<ECGRecord>> readECGRecords(const std::filesystem::path& unbackPath);
Result<std::vector<HealthTypeSummary>> readHealthSummary(const std::filesystem::path& unbackPath);

// ---- Parts, open for tests ----
inline constexpr int kNoPriority = 1048576;

struct HealthSlotSample {
  double start = 0, end = 0, value = 0;
  int64_t sourceRef = 0;
  int priority = kNoPriority;
  int64_t stage = 0;
};

struct HealthSourcePriority {
  std::unordered_map<int64_t, std::unordered_map<int64_t, int>> typeSourceOrder;
  std::unordered_map<int64_t, int64_t> sourceOfRef;
  int priorityOf(int64_t code, int64_t sourceRef) const;
};
// From the companion database in folder (order) and the samples database (provenances); a missing
// or unreadable companion gives the empty record.
HealthSourcePriority loadHealthSourcePriority(const std::filesystem::path& folder, db::Database* samplesDB);

// Keeps the samples whose priority is at most the lowest of every 300-second slot they touch,
// sorted by start. Non-finite samples are dropped. Cost follows the samples, not their span.
std::vector<HealthSlotSample> mergeHealthSlots(std::vector<HealthSlotSample> samples);
struct MergedTotal {
  int64_t count = 0;
  double sum = 0, duration = 0;
};
MergedTotal totalMergedSamples(std::vector<HealthSlotSample> samples);

// Local calendar helpers over reference seconds. A time no calendar holds (NaN, infinite, beyond
// 64 bits of seconds) has no day (an empty key; its samples count on no day) and an empty month.
std::string healthDayKey(double ref);
std::string sleepNightKey(double ref);
struct MonthWindow {
  double start = 0, end = 0;
};
MonthWindow healthMonthWindow(double ref);
// The Monday on or before a "YYYY-MM-DD" key, in the same form; none when the key does not parse.
std::optional<std::string> healthWeekOf(std::string_view dayKey);

// Sleep samples (start, end, stage) into nights counted on the day they end, in order of appearance.
std::vector<HealthDailyPoint> groupSleepNights(const std::vector<HealthSlotSample>& sleep);

std::vector<float> decodeECGVoltages(ByteView blob);
std::vector<float> thinECGTrace(const std::vector<float>& v);
std::string ecgClassificationLabel(int64_t code, bool english);
std::string unknownHealthTypeLabel(bool english);

// The bound methods (under the backup service; no state).
class HealthReader {
 public:
  app::ResultEnvelope ReadUnbackHealth(std::string unbackPath);
  app::ResultEnvelope ReadUnbackHealthDaily(std::string unbackPath, int64_t dataType);
  app::ResultEnvelope ReadUnbackHealthSamples(std::string unbackPath, int64_t dataType, int64_t start, int64_t end);
  app::ResultEnvelope ReadUnbackECGRecords(std::string unbackPath);
};

}  // namespace tovrax::readers::health
