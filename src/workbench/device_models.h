// What the details add to the device's own answers: the built-in model table, component serial
// numbers decoded into vendor and production date, and the battery summary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "plist/value.h"

namespace tovrax::workbench {

struct ScreenSpec {
  double size = 0;
  std::string type;
  int64_t ppi = 0;
  int64_t refresh = 0;
  std::optional<int64_t> width, height;
  static constexpr auto fields() {
    return std::tuple{rec::field("size", &ScreenSpec::size), rec::field("type", &ScreenSpec::type),
                      rec::field("ppi", &ScreenSpec::ppi), rec::field("refresh", &ScreenSpec::refresh),
                      rec::field("width", &ScreenSpec::width, {.omitEmpty = true}),
                      rec::field("height", &ScreenSpec::height, {.omitEmpty = true})};
  }
};

struct ModelSpec {
  std::string name, chip;
  double ram = 0;
  double ramHigh = 0;
  int64_t width = 0, height = 0;
  std::optional<ScreenSpec> screen, outerScreen;
  static constexpr auto fields() {
    return std::tuple{rec::field("name", &ModelSpec::name), rec::field("chip", &ModelSpec::chip),
                      rec::field("ram", &ModelSpec::ram), rec::field("ramHigh", &ModelSpec::ramHigh, {.omitEmpty = true}),
                      rec::field("width", &ModelSpec::width), rec::field("height", &ModelSpec::height),
                      rec::field("screen", &ModelSpec::screen, {.omitEmpty = true}),
                      rec::field("outerScreen", &ModelSpec::outerScreen, {.omitEmpty = true})};
  }
};

std::optional<ModelSpec> lookupModelSpec(std::string_view productType);
size_t modelSpecCount();
void applyModelSpec(Json& result);

struct PartNote {
  std::string vendor, date;
  static constexpr auto fields() {
    return std::tuple{rec::field("vendor", &PartNote::vendor), rec::field("date", &PartNote::date)};
  }
};
std::optional<PartNote> decodePartCode(std::string_view code, std::string_view part, std::string_view reference);
// `nowYear` is the current year (injectable for tests; 0 = the clock's).
std::string codeToProductionDate(std::string_view code, int nowYear = 0);
std::string anyToText(const Json& value);
int64_t anyToInt(const Json& value);
void checkComponents(Json& result);

struct BatteryAnalyzer {
  std::string Serial;
  Json CurrentCapacity, CycleCount;
  int64_t AbsoluteCapacity = 0, NominalChargeCapacity = 0, DesignCapacity = 0;
  Json Voltage, BootVoltage, AdapterDetailsVoltage, AdapterDetailsWatts;
  std::optional<bool> ExternalConnected;
  Json InstantAmperage, Temperature;
  int64_t BatteryHealth = 0;
  int64_t fallbackHealth = 0;  // never serialised

  static constexpr auto fields() {
    using B = BatteryAnalyzer;
    return std::tuple{rec::field("Serial", &B::Serial, {.omitEmpty = true}),
                      rec::field("CurrentCapacity", &B::CurrentCapacity, {.omitEmpty = true}),
                      rec::field("CycleCount", &B::CycleCount),
                      rec::field("AbsoluteCapacity", &B::AbsoluteCapacity),
                      rec::field("NominalChargeCapacity", &B::NominalChargeCapacity),
                      rec::field("DesignCapacity", &B::DesignCapacity),
                      rec::field("Voltage", &B::Voltage),
                      rec::field("BootVoltage", &B::BootVoltage),
                      rec::field("AdapterDetailsVoltage", &B::AdapterDetailsVoltage, {.omitEmpty = true}),
                      rec::field("AdapterDetailsWatts", &B::AdapterDetailsWatts, {.omitEmpty = true}),
                      rec::field("ExternalConnected", &B::ExternalConnected, {.omitEmpty = true}),
                      rec::field("InstantAmperage", &B::InstantAmperage),
                      rec::field("Temperature", &B::Temperature),
                      rec::field("BatteryHealth", &B::BatteryHealth),
                      rec::field("fallbackHealth", &B::fallbackHealth, {.json = "-", .plist = "-"})};
  }

  Status AnalyzeBatteryData(const Json& data);
};
void fillBatteryFallbacks(BatteryAnalyzer& battery, const Json& properties);
// The health from the capacities, else the fallback; the answer of readBatteryInfo once queried.
Result<BatteryAnalyzer> batteryFromRegistry(const Json& queried);

// A property-list value as JSON: data as base64 text, dates as RFC 3339 text.
Json plistToJson(const plist::ValuePtr& v);

}  // namespace tovrax::workbench
