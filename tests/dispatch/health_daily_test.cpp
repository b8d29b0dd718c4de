// The health export's tables and workbook over small databases, read back with openpyxl.
#include "dispatch/health_daily.h"

#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "export/dialogs.h"
#include "tests/dispatch/fake_dialogs.h"
#include "export/independent.h"
#include "readers/health_fixture.h"
#include "tables/tables.h"

namespace tovrax::dispatch {
namespace {

using readers::health::test::localRef;
using readers::health::test::Tree;
using readers::health::test::useZone;
using Rows = std::vector<std::vector<std::string>>;

using testing::FakeDialogs;

class HealthExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll(tables::defaultResourceDir())); }
  void SetUp() override {
    useZone("Europe/Berlin");
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    exporter::setExportDialogs(&fake);
  }
  void TearDown() override {
    exporter::setExportDialogs(nullptr);
    useZone("UTC");
  }
  // Steps 1000 and 2000 on two June days, resting heart rate averaging 60 (10 samples) and 70 (30) in one
  // week, and a 27000-second night ending on 2024-06-09.
  void fill() {
    double d1 = localRef(2024, 6, 4, 9), d2 = localRef(2024, 6, 9, 9);
    t.sample(7, d1, d1 + 60, 1000);
    t.sample(7, d2, d2 + 60, 2000);
    for (int i = 0; i < 10; i++) t.sample(118, d1 + 60 * i, d1 + 60 * i + 1, 60);
    for (int i = 0; i < 30; i++) t.sample(118, d2 + 60 * i, d2 + 60 * i + 1, 70);
    double bed = localRef(2024, 6, 8, 23);
    t.sleep(bed, bed + 27000, 3);
  }
  FakeDialogs fake;
  Tree t;
};

TEST_F(HealthExport, NumbersAreShortestPlainDecimals) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.5, "1.5"}, {7.5, "7.5"}, {0.1 + 0.2, "0.30000000000000004"}, {12000, "12000"},
               {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-0.0, "0"}, {-2.25, "-2.25"}};
  for (auto c : cases) EXPECT_EQ(healthNumberText(c.v), c.text) << c.v;
}

TEST_F(HealthExport, DaysWeeksAndMonths) {
  fill();
  auto r = healthDailyRows(t.root(), R"([{"datatype":7,"Category":"x","Table":"stepCount"},
      {"DataType":118},{"DataType":7},{"DataType":63},{"DataType":-1,"Table":"sources"}])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dailyLabels, (std::vector<std::string>{"Metric", "Type ID", "Date", "Value", "Unit", "Aggregation",
                                                      "Records", "Min", "Max"}));
  EXPECT_EQ(r->dailyKeys.size(), 9u);
  EXPECT_EQ(r->dailyRows, (Rows{
                              {"Resting Heart Rate", "restingHeartRate", "2024-06-04", "60", "次/分", "Average", "10", "60", "60"},
                              {"Resting Heart Rate", "restingHeartRate", "2024-06-09", "70", "次/分", "Average", "30", "70", "70"},
                              {"Sleep", "sleepAnalysis", "2024-06-09", "7.5", "小时", "Total time", "1", "", ""},
                              {"Steps", "stepCount", "2024-06-04", "1000", "步", "Total", "1", "", ""},
                              {"Steps", "stepCount", "2024-06-09", "2000", "步", "Total", "1", "", ""},
                          }));
  EXPECT_EQ(r->summaryLabels, (std::vector<std::string>{"Metric", "Type ID", "Period", "Value", "Unit",
                                                        "Aggregation", "Records"}));
  EXPECT_EQ(r->weeklyRows, (Rows{
                               {"Resting Heart Rate", "restingHeartRate", "2024-06-03", "67.5", "次/分", "Average", "40"},
                               {"Sleep", "sleepAnalysis", "2024-06-03", "7.5", "小时", "Total time", "1"},
                               {"Steps", "stepCount", "2024-06-03", "3000", "步", "Total", "2"},
                           }));
  EXPECT_EQ(r->monthlyRows[2], (std::vector<std::string>{"Steps", "stepCount", "2024-06", "3000", "步", "Total", "2"}));

  // A sum type alone keeps seven columns.
  auto steps = healthDailyRows(t.root(), R"([{"DataType":7}])");
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->dailyLabels.size(), 7u);
  for (const auto& row : steps->dailyRows) EXPECT_EQ(row.size(), 7u);
}

TEST_F(HealthExport, BadSelectionsFailBeforeTheDialog) {
  for (const char* items : {"", "[]", "{\"DataType\":7}", "not json"}) {
    auto env = exportHealthDailyExcel(t.root(), items);
    EXPECT_EQ(env.status, 1) << items;
  }
  EXPECT_EQ(exportHealthDailyExcel(t.root(), "[]").data, "Nothing to export");
  EXPECT_EQ(fake.asked, 0);
}

TEST_F(HealthExport, OpenpyxlReadsTheThreeSheets) {
  fill();
  fakes::TempDir out;
  fake.answer = out / "health";
  auto env = exportHealthDailyExcel(t.root(), R"([{"DataType":118},{"DataType":7}])");
  ASSERT_EQ(env.status, 0) << env.dump();
  EXPECT_EQ(env.data, out / "health.xlsx");
  auto read = exporter::testing::readIndependently("xlsx", out / "health.xlsx");
  ASSERT_TRUE(read);
  const Json& sheets = (*read)["sheets"];
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0]["name"], "Daily Details");
  EXPECT_EQ(sheets[1]["name"], "Weekly Summary");
  EXPECT_EQ(sheets[2]["name"], "Monthly Summary");
  EXPECT_EQ(sheets[0]["rows"].size(), 5u);
  EXPECT_EQ(sheets[1]["rows"][1][3], "67.5");
  EXPECT_EQ(sheets[2]["rows"][2][3], "3000");

  // Only the sources row: three sheets with their headers and no rows.
  fake.answer = out / "sources.xlsx";
  ASSERT_EQ(exportHealthDailyExcel(t.root(), R"([{"DataType":-1,"Table":"sources"}])").status, 0);
  read = exporter::testing::readIndependently("xlsx", out / "sources.xlsx");
  ASSERT_TRUE(read);
  ASSERT_EQ((*read)["sheets"].size(), 3u);
  for (const auto& s : (*read)["sheets"]) {
    ASSERT_EQ(s["rows"].size(), 1u);
    EXPECT_EQ(s["rows"][0].size(), 7u);
  }

  // Cancelled: nothing written, the empty success.
  fake.answer.reset();
  auto cancelled = exportHealthDailyExcel(t.root(), R"([{"DataType":7}])");
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_TRUE(cancelled.data.is_null());
}

TEST_F(HealthExport, TableFormatsHoldTheDailyTable) {
  fill();
  fakes::TempDir out;
  fake.answer = out / "days.csv";
  ASSERT_EQ(exportHealthDailyTable(t.root(), R"([{"DataType":7}])", "csv").status, 0);
  auto read = exporter::testing::readIndependently("csv", out / "days.csv");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 3u);  // the header and two days
  EXPECT_EQ((*read)[2][3], "2000");
  fake.answer = out / "days.json";
  ASSERT_EQ(exportHealthDailyTable(t.root(), R"([{"DataType":7}])", "json").status, 0);
  EXPECT_TRUE(std::filesystem::exists(out / "days.json"));
}

}  // namespace
}  // namespace tovrax::dispatch
