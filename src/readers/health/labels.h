// Display texts of the health reader that no table carries: electrocardiogram classifications and
// the name of a data type the tables do not know.
#pragma once

#include <cstdint>

namespace tovrax::readers::health {

struct HealthLabel {
  int64_t code;
  const char* zh;
  const char* en;
};

// Classification codes as the device stores them with a recording.
inline constexpr HealthLabel kECGClassifications[] = {
    {3, "窦性心律", "Sinus rhythm"},
    {4, "心房颤动", "Atrial fibrillation"},
    {5, "无法判断：心率过低", "Inconclusive: low heart rate"},
    {6, "无法判断：心率过高", "Inconclusive: high heart rate"},
    {7, "无法判断：记录不佳", "Inconclusive: poor recording"},
    {8, "无法判断", "Inconclusive"},
};
inline constexpr HealthLabel kECGUnclassified = {0, "未分类", "Unclassified"};
inline constexpr HealthLabel kUnknownHealthType = {0, "未知指标", "Unknown metric"};

// In an average-mode day series, rows with a value of 0 or less are dropped unless the type is an
// event type; a series whose mode is this word keeps them all. No unit entry carries it today, so
// every average series drops them.
inline constexpr const char* kKeepAllMode = "raw";

}  // namespace tovrax::readers::health
