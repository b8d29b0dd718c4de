#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tables/health.h"

namespace tovrax::tables {
namespace {

struct Expected {
  int64_t code;
  int position;
  const char* mode;  // "" = no unit entry
  const char* unit;
  double scale;
};

// Display position, mode, unit and scale of every listed Health type.
const Expected kExpected[] = {
    {7, 0, "sum", "步", 1.0},
    {8, 1, "sum", "公里", 0.001},
    {9, 2, "sum", "千卡", 1.0},
    {10, 3, "sum", "千卡", 1.0},
    {286, 4, "avg", "代谢当量", 1.0},
    {12, 5, "sum", "层", 1.0},
    {75, 6, "sum", "分钟", 1.0},
    {186, 7, "sum", "分钟", 1.0},
    {70, 8, "sum", "小时", 1.0},
    {83, 9, "sum", "公里", 0.001},
    {110, 10, "sum", "公里", 0.001},
    {111, 11, "sum", "次", 1.0},
    {113, 12, "sum", "公里", 0.001},
    {101, 13, "sum", "次", 1.0},
    {57, 14, "sum", "次", 1.0},
    {279, 15, "sum", "分钟", 1.0},
    {89, 16, "", "", 0},
    {5, 17, "avg", "次/分", 60.0},
    {118, 18, "avg", "次/分", 1.0},
    {137, 19, "avg", "次/分", 1.0},
    {139, 20, "avg", "毫秒", 1.0},
    {266, 21, "avg", "次/分", 1.0},
    {248, 22, "avg", "%", 100.0},
    {19, 23, "avg", "%", 100.0},
    {187, 24, "avg", "公里/小时", 3.6},
    {188, 25, "avg", "厘米", 100.0},
    {182, 26, "avg", "%", 100.0},
    {194, 27, "avg", "%", 100.0},
    {249, 28, "avg", "%", 100.0},
    {195, 29, "avg", "米/秒", 1.0},
    {196, 30, "avg", "米/秒", 1.0},
    {183, 31, "avg", "米", 1.0},
    {258, 32, "avg", "米", 1.0},
    {259, 33, "avg", "厘米", 1.0},
    {260, 34, "avg", "毫秒", 1.0},
    {270, 35, "avg", "瓦", 1.0},
    {274, 36, "avg", "公里/小时", 3.6},
    {280, 37, "avg", "瓦", 1.0},
    {281, 38, "avg", "公里/小时", 3.6},
    {282, 39, "avg", "转/分", 1.0},
    {14, 40, "avg", "%", 100.0},
    {61, 41, "avg", "次/分", 60.0},
    {62, 42, "avg", "°C", 1.0},
    {90, 43, "avg", "°C", 1.0},
    {124, 44, "avg", "毫升/(公斤·分钟)", 1.0},
    {172, 45, "avg", "分贝", 1.0},
    {173, 46, "avg", "分贝", 1.0},
    {272, 47, "avg", "分贝", 1.0},
    {63, 48, "duration", "小时", 1.0},
    {99, 49, "", "", 0},
    {198, 50, "", "", 0},
    {3, 51, "avg", "公斤", 1.0},
    {0, 52, "avg", "", 1.0},
    {1, 53, "avg", "%", 100.0},
    {2, 54, "avg", "厘米", 100.0},
    {4, 55, "avg", "公斤", 1.0},
    {114, 56, "avg", "厘米", 100.0},
    {15, 57, "avg", "毫摩尔/升", 5.5507},
    {16, 58, "avg", "毫米汞柱", 1.0},
    {17, 59, "avg", "毫米汞柱", 1.0},
    {80, 60, "", "", 0},
    {29, 61, "sum", "千卡", 1.0},
    {87, 62, "sum", "毫升", 1000.0},
    {78, 63, "sum", "毫克", 1000000.0},
    {144, 64, "", "", 0},
    {119, 65, "", "", 0},
    {79, 66, "", "", 0},
    {76, 67, "", "", 0},
    {102, 68, "", "", 0},
    {269, 69, "avg", "米", 1.0},
    {277, 70, "avg", "°C", 1.0},
    {116, 71, "", "", 0},
};

TEST(HealthTables, EveryListedCodeHasItsPositionUnitAndScale) {
  ASSERT_EQ(healthTypeOrderList().size(), 72u);
  ASSERT_EQ(healthTypeOrder().size(), 72u);
  size_t withUnit = 0;
  for (const auto& e : kExpected) {
    SCOPED_TRACE("code " + std::to_string(e.code));
    EXPECT_EQ(healthTypeOrderList()[e.position], e.code);
    EXPECT_EQ(healthOrderPosition(e.code), e.position);
    auto u = healthUnit(e.code);
    if (*e.mode == 0) {
      EXPECT_EQ(healthUnitInfo().count(e.code), 0u);
      EXPECT_EQ(u.mode, "avg");
      EXPECT_EQ(u.unit, "");
      EXPECT_EQ(u.scale, 1.0);
      continue;
    }
    ++withUnit;
    ASSERT_EQ(healthUnitInfo().count(e.code), 1u);
    EXPECT_EQ(u.mode, e.mode);
    EXPECT_EQ(u.unit, e.unit);
    EXPECT_EQ(u.scale, e.scale);  // exact decimal constants
  }
  EXPECT_EQ(withUnit, 62u);
  EXPECT_EQ(healthUnitInfo().size(), 62u);
}

TEST(HealthTables, UnitAndInfoCodesAreListedCodes) {
  std::set<int64_t> listed(healthTypeOrderList().begin(), healthTypeOrderList().end());
  EXPECT_EQ(listed.size(), 72u) << "a code is listed twice";
  EXPECT_EQ(listed.count(11), 0u);
  for (const auto& [code, unit] : healthUnitInfo()) {
    EXPECT_EQ(listed.count(code), 1u) << code;
    EXPECT_NE(findHealthType(code), nullptr) << "unit entry without a name: " << code;
  }
  for (const auto& [code, info] : healthTypeInfo()) {
    EXPECT_EQ(listed.count(code), 1u) << code;
    EXPECT_FALSE(info.identifier.empty()) << code;
    EXPECT_FALSE(info.nameZh.empty()) << code;
    EXPECT_FALSE(info.nameEn.empty()) << code;
  }
}

TEST(HealthTables, GivenNamesAreKept) {
  struct Row {
    int64_t code;
    const char* identifier;
    const char* nameZh;
    const char* nameEn;  // "" = not checked
  };
  const Row rows[] = {
      {2, "height", "身高", "Height"}, {7, "", "步数", "Steps"},  {5, "", "心率", ""},
      {63, "", "睡眠", "Sleep"},       {124, "vo2Max", "", ""},   {79, "workout", "", ""},
      {62, "", "体温", ""},            {3, "", "体重", ""},       {114, "", "腰围", ""},
      {15, "", "血糖", ""},            {80, "", "血压", ""},      {99, "", "正念", ""},
      {144, "", "", "ECG"},            {277, "", "水温", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    const auto* t = findHealthType(r.code);
    ASSERT_NE(t, nullptr);
    if (*r.identifier) {
      EXPECT_EQ(t->identifier, r.identifier);
    }
    if (*r.nameZh) {
      EXPECT_EQ(t->name(false), r.nameZh);
    }
    if (*r.nameEn) {
      EXPECT_EQ(t->name(true), r.nameEn);
    }
  }
  const auto* h = findHealthType(2);
  EXPECT_EQ(h->detail(false), "身高");
  EXPECT_EQ(h->detail(true), "Height");
}

TEST(HealthTables, UnknownCodeGetsGeneratedIdentifierAndDefaultUnit) {
  for (int64_t code : {11, 123, 500}) {
    EXPECT_EQ(findHealthType(code), nullptr);
    EXPECT_EQ(healthIdentifier(code), "type_" + std::to_string(code));
    auto u = healthUnit(code);
    EXPECT_EQ(u.mode, "avg");
    EXPECT_EQ(u.unit, "");
    EXPECT_EQ(u.scale, 1.0);
  }
  EXPECT_EQ(healthIdentifier(2), "height");
}

TEST(HealthTables, EventTypesKeepZeroSamples) {
  for (int64_t code : {119, 76, 79, 102, 144}) EXPECT_TRUE(isHealthEventType(code)) << code;
  EXPECT_EQ(healthEventTypes().size(), 5u);
  EXPECT_FALSE(isHealthEventType(5));
  EXPECT_EQ(healthUnit(63).mode, healthDurationMode);
}

TEST(HealthTables, SummaryRowsSortByDisplayOrderThenUnlistedThenSources) {
  struct Row {
    int64_t code;
    std::string table;
  };
  std::vector<Row> rows = {{-1, "sources"}, {500, "type_500"}, {116, "x"}, {12, "a"}, {7, "b"}, {11, "type_11"}};
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return healthSortKey(a.code, a.table) < healthSortKey(b.code, b.table); });
  std::vector<int64_t> order;
  for (const auto& r : rows) order.push_back(r.code);
  EXPECT_EQ(order, (std::vector<int64_t>{7, 12, 116, 11, 500, -1}));
  EXPECT_EQ(healthSortKey(7, "stepCount"), 0);
  EXPECT_EQ(healthSortKey(116, ""), 71);
  EXPECT_EQ(healthSortKey(500, "type_500"), 500 + 1048576);
  EXPECT_EQ(healthSortKey(7, "sources"), 1073741824);
}

}  // namespace
}  // namespace tovrax::tables
