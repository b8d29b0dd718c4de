// Health data-type tables: names, aggregation mode, unit and scale, the types listed as single
// events, and the display order of the Health summary. A data-type code is the number the Health
// database stores with each sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tovrax::tables {

struct HealthTypeInfo {
  std::string identifier;
  std::string nameZh;
  std::string nameEn;
  std::string detailZh;
  std::string detailEn;
  const std::string& name(bool english) const { return english ? nameEn : nameZh; }
  const std::string& detail(bool english) const { return english ? detailEn : detailZh; }
};

struct HealthUnitInfo {
  std::string mode;  // "sum", "avg" or healthDurationMode
  std::string unit;
  double scale = 1.0;
};

// The mode of sleep: summed per night and shown in hours (seconds divided by 3600, no scale); the
// daily series keeps its zero samples.
inline constexpr const char* healthDurationMode = "duration";
// Sort key of the summary's "sources" row and the offset of codes outside the display order.
inline constexpr int64_t healthSourcesSortKey = 1073741824;  // 2^30
inline constexpr int64_t healthUnlistedSortBase = 1048576;   // 2^20

const std::unordered_map<int64_t, HealthTypeInfo>& healthTypeInfo();
const std::unordered_map<int64_t, HealthUnitInfo>& healthUnitInfo();
const std::unordered_map<int64_t, bool>& healthEventTypes();
const std::vector<int64_t>& healthTypeOrderList();
const std::unordered_map<int64_t, int>& healthTypeOrder();

// The info of a code, or null when the code has none.
const HealthTypeInfo* findHealthType(int64_t code);
// The identifier of a code: its table identifier, else "type_<code>".
std::string healthIdentifier(int64_t code);
// The unit entry of a code, or {"avg", "", 1.0} when it has none.
HealthUnitInfo healthUnit(int64_t code);
bool isHealthEventType(int64_t code);
// Position in the display order, or none for an unlisted code.
std::optional<int> healthOrderPosition(int64_t code);
// Sort key of a Health summary row: "sources" last of all, listed codes by position, any other
// code after every listed one.
int64_t healthSortKey(int64_t code, std::string_view table);

namespace detail {
Status buildHealthTables();
}

}  // namespace tovrax::tables
