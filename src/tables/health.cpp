#include "tables/health.h"

namespace tovrax::tables {
namespace {

std::unordered_map<int64_t, HealthTypeInfo> gTypeInfo;
std::unordered_map<int64_t, HealthUnitInfo> gUnitInfo;
std::unordered_map<int64_t, bool> gEventTypes;
std::unordered_map<int64_t, int> gTypeOrder;

const std::vector<int64_t> kTypeOrderList = {
    7,   8,   9,   10,  286, 12,  75,  186, 70,  83,  110, 111, 113, 101, 57,  279, 89,  5,
    118, 137, 139, 266, 248, 19,  187, 188, 182, 194, 249, 195, 196, 183, 258, 259, 260, 270,
    274, 280, 281, 282, 14,  61,  62,  90,  124, 172, 173, 272, 63,  99,  198, 3,   0,   1,
    2,   4,   114, 15,  16,  17,  80,  29,  87,  78,  144, 119, 79,  76,  102, 269, 277, 116,
};

struct TypeRow {
  int64_t code;
  HealthTypeInfo info;
};

// Names follow the Health app; the detail text repeats the name. Codes 76, 89, 102, 116, 119 and
// 198 are in the display order but have no entry: their Health types could not be identified, and
// the readers show an unknown code as "type_<code>" rather than under a wrong name.
const TypeRow kTypeRows[] = {
    {2, {"height", "身高", "Height", "身高", "Height"}},
    {0, {"bodyMassIndex", "身体质量指数", "Body Mass Index", "身体质量指数", "Body Mass Index"}},
    {1, {"bodyFatPercentage", "体脂率", "Body Fat Percentage", "体脂率", "Body Fat Percentage"}},
    {3, {"bodyMass", "体重", "Weight", "体重", "Weight"}},
    {4, {"leanBodyMass", "去脂体重", "Lean Body Mass", "去脂体重", "Lean Body Mass"}},
    {114, {"waistCircumference", "腰围", "Waist Circumference", "腰围", "Waist Circumference"}},
    {5, {"heartRate", "心率", "Heart Rate", "心率", "Heart Rate"}},
    {118, {"restingHeartRate", "静息心率", "Resting Heart Rate", "静息心率", "Resting Heart Rate"}},
    {137, {"walkingHeartRateAverage", "步行平均心率", "Walking Heart Rate Average", "步行平均心率",
           "Walking Heart Rate Average"}},
    {139, {"heartRateVariabilitySDNN", "心率变异性", "Heart Rate Variability", "心率变异性",
           "Heart Rate Variability"}},
    {266, {"heartRateRecoveryOneMinute", "心率恢复", "Cardio Recovery", "心率恢复", "Cardio Recovery"}},
    {248, {"atrialFibrillationBurden", "房颤历史", "AFib History", "房颤历史", "AFib History"}},
    {19, {"peripheralPerfusionIndex", "末梢灌注指数", "Peripheral Perfusion Index", "末梢灌注指数",
          "Peripheral Perfusion Index"}},
    {14, {"oxygenSaturation", "血氧饱和度", "Blood Oxygen", "血氧饱和度", "Blood Oxygen"}},
    {61, {"respiratoryRate", "呼吸速率", "Respiratory Rate", "呼吸速率", "Respiratory Rate"}},
    {62, {"bodyTemperature", "体温", "Body Temperature", "体温", "Body Temperature"}},
    {90, {"basalBodyTemperature", "基础体温", "Basal Body Temperature", "基础体温", "Basal Body Temperature"}},
    {124, {"vo2Max", "最大摄氧量", "Cardio Fitness", "最大摄氧量", "Cardio Fitness"}},
    {15, {"bloodGlucose", "血糖", "Blood Glucose", "血糖", "Blood Glucose"}},
    {16, {"bloodPressureSystolic", "收缩压", "Systolic Blood Pressure", "收缩压", "Systolic Blood Pressure"}},
    {17, {"bloodPressureDiastolic", "舒张压", "Diastolic Blood Pressure", "舒张压", "Diastolic Blood Pressure"}},
    {80, {"bloodPressure", "血压", "Blood Pressure", "血压", "Blood Pressure"}},
    {7, {"stepCount", "步数", "Steps", "步数", "Steps"}},
    {8, {"distanceWalkingRunning", "步行+跑步距离", "Walking + Running Distance", "步行+跑步距离",
         "Walking + Running Distance"}},
    {9, {"basalEnergyBurned", "静息能量", "Resting Energy", "静息能量", "Resting Energy"}},
    {10, {"activeEnergyBurned", "活动能量", "Active Energy", "活动能量", "Active Energy"}},
    {12, {"flightsClimbed", "已爬楼层", "Flights Climbed", "已爬楼层", "Flights Climbed"}},
    {75, {"appleExerciseTime", "锻炼分钟数", "Exercise Minutes", "锻炼分钟数", "Exercise Minutes"}},
    {186, {"appleStandTime", "站立分钟数", "Stand Minutes", "站立分钟数", "Stand Minutes"}},
    {70, {"appleStandHour", "站立小时数", "Stand Hours", "站立小时数", "Stand Hours"}},
    {286, {"physicalEffort", "体能消耗", "Physical Effort", "体能消耗", "Physical Effort"}},
    {83, {"distanceCycling", "骑行距离", "Cycling Distance", "骑行距离", "Cycling Distance"}},
    {110, {"distanceWheelchair", "轮椅距离", "Wheelchair Distance", "轮椅距离", "Wheelchair Distance"}},
    {111, {"pushCount", "轮椅推动次数", "Pushes", "轮椅推动次数", "Pushes"}},
    {113, {"distanceSwimming", "游泳距离", "Swimming Distance", "游泳距离", "Swimming Distance"}},
    {101, {"swimmingStrokeCount", "游泳划水次数", "Swimming Strokes", "游泳划水次数", "Swimming Strokes"}},
    {57, {"numberOfTimesFallen", "摔倒次数", "Number of Times Fallen", "摔倒次数", "Number of Times Fallen"}},
    {279, {"timeInDaylight", "日光下时间", "Time in Daylight", "日光下时间", "Time in Daylight"}},
    {187, {"walkingSpeed", "步行速度", "Walking Speed", "步行速度", "Walking Speed"}},
    {188, {"walkingStepLength", "步长", "Walking Step Length", "步长", "Walking Step Length"}},
    {182, {"walkingDoubleSupportPercentage", "双足支撑时间", "Double Support Time", "双足支撑时间",
           "Double Support Time"}},
    {194, {"walkingAsymmetryPercentage", "步行不对称性", "Walking Asymmetry", "步行不对称性", "Walking Asymmetry"}},
    {249, {"appleWalkingSteadiness", "步行稳定性", "Walking Steadiness", "步行稳定性", "Walking Steadiness"}},
    {195, {"stairAscentSpeed", "上楼速度", "Stair Speed: Up", "上楼速度", "Stair Speed: Up"}},
    {196, {"stairDescentSpeed", "下楼速度", "Stair Speed: Down", "下楼速度", "Stair Speed: Down"}},
    {183, {"sixMinuteWalkTestDistance", "六分钟步行距离", "Six-Minute Walk", "六分钟步行距离", "Six-Minute Walk"}},
    {258, {"runningStrideLength", "跑步步长", "Running Stride Length", "跑步步长", "Running Stride Length"}},
    {259, {"runningVerticalOscillation", "垂直振幅", "Vertical Oscillation", "垂直振幅", "Vertical Oscillation"}},
    {260, {"runningGroundContactTime", "触地时间", "Ground Contact Time", "触地时间", "Ground Contact Time"}},
    {270, {"runningPower", "跑步功率", "Running Power", "跑步功率", "Running Power"}},
    {274, {"runningSpeed", "跑步速度", "Running Speed", "跑步速度", "Running Speed"}},
    {280, {"cyclingPower", "骑行功率", "Cycling Power", "骑行功率", "Cycling Power"}},
    {281, {"cyclingSpeed", "骑行速度", "Cycling Speed", "骑行速度", "Cycling Speed"}},
    {282, {"cyclingCadence", "骑行踏频", "Cycling Cadence", "骑行踏频", "Cycling Cadence"}},
    {172, {"environmentalAudioExposure", "环境音量", "Environmental Sound Levels", "环境音量",
           "Environmental Sound Levels"}},
    {173, {"headphoneAudioExposure", "耳机音量", "Headphone Audio Levels", "耳机音量", "Headphone Audio Levels"}},
    {272, {"environmentalSoundReduction", "环境声音降低", "Environmental Sound Reduction", "环境声音降低",
           "Environmental Sound Reduction"}},
    {63, {"sleepAnalysis", "睡眠", "Sleep", "睡眠", "Sleep"}},
    {99, {"mindfulSession", "正念", "Mindful Minutes", "正念", "Mindful Minutes"}},
    {29, {"dietaryEnergyConsumed", "膳食能量", "Dietary Energy", "膳食能量", "Dietary Energy"}},
    {87, {"dietaryWater", "水", "Water", "水", "Water"}},
    {78, {"dietaryCaffeine", "咖啡因", "Caffeine", "咖啡因", "Caffeine"}},
    {269, {"underwaterDepth", "水下深度", "Underwater Depth", "水下深度", "Underwater Depth"}},
    {277, {"waterTemperature", "水温", "Water Temperature", "水温", "Water Temperature"}},
    {144, {"ecgSample", "心电图", "ECG", "心电图", "ECG"}},
    {79, {"workout", "体能训练", "Workouts", "体能训练", "Workouts"}},
};

struct UnitRow {
  int64_t code;
  HealthUnitInfo unit;
};

// First the entries whose texts are all fixed by the data they show, then those whose unit label
// is this program's choice.
const UnitRow kUnitRows[] = {
    {0, {"avg", "", 1.0}},          {1, {"avg", "%", 100.0}},       {2, {"avg", "厘米", 100.0}},
    {3, {"avg", "公斤", 1.0}},      {4, {"avg", "公斤", 1.0}},      {114, {"avg", "厘米", 100.0}},
    {5, {"avg", "次/分", 60.0}},    {118, {"avg", "次/分", 1.0}},   {137, {"avg", "次/分", 1.0}},
    {139, {"avg", "毫秒", 1.0}},    {266, {"avg", "次/分", 1.0}},   {248, {"avg", "%", 100.0}},
    {19, {"avg", "%", 100.0}},      {14, {"avg", "%", 100.0}},      {61, {"avg", "次/分", 60.0}},
    {62, {"avg", "°C", 1.0}},       {90, {"avg", "°C", 1.0}},       {7, {"sum", "步", 1.0}},
    {8, {"sum", "公里", 0.001}},    {83, {"sum", "公里", 0.001}},   {110, {"sum", "公里", 0.001}},
    {113, {"sum", "公里", 0.001}},  {9, {"sum", "千卡", 1.0}},      {10, {"sum", "千卡", 1.0}},
    {12, {"sum", "层", 1.0}},       {57, {"sum", "次", 1.0}},       {75, {"sum", "分钟", 1.0}},
    {186, {"sum", "分钟", 1.0}},    {70, {"sum", "小时", 1.0}},     {101, {"sum", "次", 1.0}},
    {111, {"sum", "次", 1.0}},      {279, {"sum", "分钟", 1.0}},    {188, {"avg", "厘米", 100.0}},
    {182, {"avg", "%", 100.0}},     {194, {"avg", "%", 100.0}},     {249, {"avg", "%", 100.0}},
    {195, {"avg", "米/秒", 1.0}},   {196, {"avg", "米/秒", 1.0}},   {183, {"avg", "米", 1.0}},
    {258, {"avg", "米", 1.0}},      {259, {"avg", "厘米", 1.0}},    {260, {"avg", "毫秒", 1.0}},
    {270, {"avg", "瓦", 1.0}},      {280, {"avg", "瓦", 1.0}},      {282, {"avg", "转/分", 1.0}},
    {172, {"avg", "分贝", 1.0}},    {173, {"avg", "分贝", 1.0}},    {272, {"avg", "分贝", 1.0}},
    {29, {"sum", "千卡", 1.0}},     {87, {"sum", "毫升", 1000.0}},  {78, {"sum", "毫克", 1000000.0}},
    {269, {"avg", "米", 1.0}},      {277, {"avg", "°C", 1.0}},
    // Unit labels chosen here: VO2 max, blood glucose, blood pressure, physical effort (METs) and
    // the speeds stored in metres per second, shown in kilometres per hour.
    {124, {"avg", "毫升/(公斤·分钟)", 1.0}},
    {15, {"avg", "毫摩尔/升", 5.5507}},
    {16, {"avg", "毫米汞柱", 1.0}},
    {17, {"avg", "毫米汞柱", 1.0}},
    {286, {"avg", "代谢当量", 1.0}},
    {187, {"avg", "公里/小时", 3.6}},
    {274, {"avg", "公里/小时", 3.6}},
    {281, {"avg", "公里/小时", 3.6}},
    {63, {healthDurationMode, "小时", 1.0}},
};

}  // namespace

const std::unordered_map<int64_t, HealthTypeInfo>& healthTypeInfo() { return gTypeInfo; }
const std::unordered_map<int64_t, HealthUnitInfo>& healthUnitInfo() { return gUnitInfo; }
const std::unordered_map<int64_t, bool>& healthEventTypes() { return gEventTypes; }
const std::vector<int64_t>& healthTypeOrderList() { return kTypeOrderList; }
const std::unordered_map<int64_t, int>& healthTypeOrder() { return gTypeOrder; }

const HealthTypeInfo* findHealthType(int64_t code) {
  auto it = gTypeInfo.find(code);
  if (it == gTypeInfo.end() || it->second.identifier.empty()) return nullptr;
  return &it->second;
}

std::string healthIdentifier(int64_t code) {
  if (const auto* t = findHealthType(code)) return t->identifier;
  return "type_" + std::to_string(code);
}

HealthUnitInfo healthUnit(int64_t code) {
  auto it = gUnitInfo.find(code);
  if (it == gUnitInfo.end()) return {"avg", "", 1.0};
  return it->second;
}

bool isHealthEventType(int64_t code) {
  auto it = gEventTypes.find(code);
  return it != gEventTypes.end() && it->second;
}

std::optional<int> healthOrderPosition(int64_t code) {
  auto it = gTypeOrder.find(code);
  if (it == gTypeOrder.end()) return std::nullopt;
  return it->second;
}

int64_t healthSortKey(int64_t code, std::string_view table) {
  if (table == "sources") return healthSourcesSortKey;
  if (auto pos = healthOrderPosition(code)) return *pos;
  return code + healthUnlistedSortBase;
}

namespace detail {

Status buildHealthTables() {
  std::unordered_map<int64_t, int> order;
  order.reserve(kTypeOrderList.size());
  for (size_t i = 0; i < kTypeOrderList.size(); ++i) order[kTypeOrderList[i]] = static_cast<int>(i);
  gTypeOrder = std::move(order);

  std::unordered_map<int64_t, bool> events;
  for (int64_t c : {119, 76, 79, 102, 144}) events[c] = true;
  gEventTypes = std::move(events);

  std::unordered_map<int64_t, HealthTypeInfo> info;
  info.reserve(72);
  for (const auto& r : kTypeRows) info.emplace(r.code, r.info);
  gTypeInfo = std::move(info);

  std::unordered_map<int64_t, HealthUnitInfo> units;
  units.reserve(62);
  for (const auto& r : kUnitRows) units.emplace(r.code, r.unit);
  gUnitInfo = std::move(units);
  return ok();
}

}  // namespace detail
}  // namespace tovrax::tables
