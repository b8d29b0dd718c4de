// What the details add to the device's answers: the model table, byte sizes, production dates and
// part vendors, and the battery summary.
#include <gtest/gtest.h>

#include "tables/tables.h"
#include "workbench/device_details.h"
#include "workbench/device_models.h"

namespace tovrax::workbench {
namespace {

// The lookup tables are loaded once, before the first test of the suite, and are shared by all of
// them. If loading fails, the error is reported there and not as a series of failed lookups.
class Details : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll("")); }
};

// Units step by 1000, not 1024, with one decimal from kB upwards. The unit is chosen before
// rounding: 999,999 is still below a million, so it stays in kB and 999.999 is rounded to 1000.0.
TEST_F(Details, FormatByteSize) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0B"}, {999, "999B"}, {1000, "1.0kB"}, {1500, "1.5kB"}, {999999, "1000.0kB"},
      {1000000, "1.0MB"}, {128000000000ULL, "128.0GB"}};
  for (auto [n, want] : cases) EXPECT_EQ(formatByteSize(n), want) << n;
}

// The fourth character is the last digit of the year, the next two are the week and the seventh is
// the weekday. The second argument settles the decade: seen from 2026, digit 7 cannot mean 2027. A
// week or weekday out of range, or a code too short, gives an empty string.
TEST_F(Details, ProductionDates) {
  const std::tuple<const char*, int, const char*> cases[] = {
      {"F5D5011ABCD", 2026, "2024-12-30"},  // week 1, weekday 1 of 2025: the Monday after Sunday 29 Dec 2024
      {"F5D7011ABCD", 2026, "2017-01-02"},  // digit 7 in 2026 means 2017
      {"F5D5001ABCD", 2026, ""},            // week 0
      {"F5D5541ABCD", 2026, ""},            // week 54
      {"F5D5010ABCD", 2026, ""},            // weekday 0
      {"F5D5018ABCD", 2026, ""},            // weekday 8
      {"short", 2026, ""},
  };
  for (auto [code, year, want] : cases) EXPECT_EQ(codeToProductionDate(code, year), want) << code;
}

TEST_F(Details, PartCodes) {
  // Surrounding spaces and lower case must not matter: the code is recognised as if it were
  // F5D1234ABCDQ.
  auto battery = decodePartCode(" f5d1234abcdq ", "battery", "REF");
  ASSERT_TRUE(battery);
  EXPECT_EQ(battery->vendor, "desay_huizhou");
  auto unknown = decodePartCode("ZZZ!!!!!", "display", "REF");  // no vendor, no date
  EXPECT_FALSE(unknown);
  EXPECT_FALSE(decodePartCode("F5D12", "battery", "REF"));  // too short
}

TEST_F(Details, ModelTableRows) {
  EXPECT_GT(modelSpecCount(), 100u);
  // A ramHigh of 0 stands for a model with one memory size; the two iPad Pro rows have a second,
  // larger one.
  struct Row {
    const char* type;
    const char* name;
    const char* chip;
    double ram, ramHigh;
    int64_t w, h;
    const char* screenType;
  } rows[] = {
      {"iPhone3,1", "iPhone 4", "A4", 0.5, 0, 640, 960, "LCD"},
      {"iPad8,1", "iPad Pro 11-inch (1st generation)", "A12X Bionic", 4, 6, 1668, 2388, "LCD"},
      {"iPad13,8", "iPad Pro 12.9-inch (5th generation)", "M1", 8, 16, 2048, 2732, "Mini-LED"},
      {"iPhone17,1", "iPhone 16 Pro", "A18 Pro", 8, 0, 1206, 2622, "OLED"},
      {"iPhone19,4", "iPhone Duo", "A20 Pro", 12, 0, 1878, 2670, "OLED"},
  };
  for (const auto& r : rows) {
    auto m = lookupModelSpec(r.type);
    ASSERT_TRUE(m) << r.type;
    EXPECT_EQ(m->name, r.name);
    EXPECT_EQ(m->chip, r.chip);
    EXPECT_EQ(m->ram, r.ram);
    EXPECT_EQ(m->ramHigh, r.ramHigh);
    EXPECT_EQ(m->width, r.w);
    EXPECT_EQ(m->height, r.h);
    // The screen is optional, so its presence is asserted before it is read.
    ASSERT_TRUE(m->screen);
    EXPECT_EQ(m->screen->type, r.screenType);
  }
  auto duo = lookupModelSpec("iPhone19,4");
  // Only this row is checked for a second screen, whose size differs from the 1878 by 2670 of the
  // main one.
  ASSERT_TRUE(duo->outerScreen);
  EXPECT_EQ(duo->outerScreen->width, 1398);
  EXPECT_EQ(duo->outerScreen->height, 2034);
}

TEST_F(Details, ApplyModelSpecFillsOnlyEmptyValues) {
  Json r = Json::object();
  r["ProductType"] = "iPhone17,1";
  r["Main-screen-width"] = 1000;  // the device's own answer stays
  r["Main-screen-height"] = 0;    // zero counts as empty
  r["Marketing-name"] = nullptr;
  r["ChipName"] = "from the device";
  applyModelSpec(r);
  EXPECT_EQ(r["Main-screen-width"], 1000);
  EXPECT_EQ(r["Main-screen-height"], 2622);
  EXPECT_EQ(r["Marketing-name"], "iPhone 16 Pro");
  EXPECT_EQ(r["ChipName"], "A18 Pro");  // always the table's chip
  EXPECT_EQ(r["RAM"], 8.0);
  // The table has no higher memory size for this model, and the key is left out instead of being
  // set to 0.
  EXPECT_FALSE(r.contains("RAMHigh"));
  EXPECT_EQ(r["Screen"]["ppi"], 460);

  // A type the table does not know leaves the record as it was: the existing name stays and no
  // table values are added.
  Json unknown = Json::object();
  unknown["ProductType"] = "iPhone99,9";
  unknown["Marketing-name"] = "Gestalt name";
  applyModelSpec(unknown);
  EXPECT_EQ(unknown["Marketing-name"], "Gestalt name");
  EXPECT_FALSE(unknown.contains("RAM"));
  EXPECT_FALSE(unknown.contains("Screen"));
}

// A double holds every integer only up to 2^53, which is 9007199254740992. Larger magnitudes may
// be rounded by a reader that uses doubles, so they are repeated as text. The negative value lies
// just one past the limit and is listed; 2^53 itself is not.
TEST_F(Details, IntegersBeyondTheDoubleRangeAlsoTravelAsDigits) {
  Json values = Json::object();
  values["DieID"] = uint64_t{0x00F1E2D3C4B5A697};  // 68084868553483927
  values["Largest"] = uint64_t{18446744073709551615u};
  values["Negative"] = int64_t{-9007199254740993};
  values["AtTheEdge"] = uint64_t{1} << 53;          // still exact as a double
  values["ChipID"] = 33040;
  values["DeviceName"] = "x";
  Json r = buildDeviceInfoResult(values, Json::object(), nullptr, Json::object(), nullptr);
  EXPECT_EQ(r["DieID"], values["DieID"]);  // the number itself stays
  EXPECT_EQ(r["ExactIntegers"],
            (Json{{"DieID", "68084868553483927"}, {"Largest", "18446744073709551615"}, {"Negative", "-9007199254740993"}}));

  values.erase("DieID");
  values.erase("Largest");
  values.erase("Negative");
  // With no large value left, the extra key is absent altogether, not an empty object.
  EXPECT_FALSE(buildDeviceInfoResult(values, Json::object(), nullptr, Json::object(), nullptr).contains("ExactIntegers"));
}

TEST_F(Details, BatterySummary) {
  Json entry = Json::object();
  entry["IORegistry"] = {{"Serial", "F5D1234ABCDQ"}, {"CurrentCapacity", 87}, {"CycleCount", 412},
                         {"DesignCapacity", 3227}, {"NominalChargeCapacity", 2950}, {"Voltage", 4012},
                         {"AdapterDetails", {{"Voltage", 5000}, {"Watts", 12}}}};
  auto b = batteryFromRegistry(entry);
  ASSERT_TRUE(b) << b.error().text();
  // Health is nominal charge over design capacity: 2950 / 3227 is about 0.914, hence 91. The
  // current charge of 87 plays no part in it.
  EXPECT_EQ(b->BatteryHealth, 91);
  Json j = json::encode(*b);
  EXPECT_EQ(j["AdapterDetailsWatts"], 12);
  // Values the registry did not supply are left out of the encoded summary.
  EXPECT_FALSE(j.contains("fallbackHealth"));
  EXPECT_FALSE(j.contains("ExternalConnected"));

  // No design capacity: the nested health figure.
  Json fallback = Json::object();
  // A design capacity of 0 cannot serve as a divisor, so the percentage nested under BatteryData
  // is used instead.
  fallback["IORegistry"] = {{"DesignCapacity", 0}, {"BatteryData", {{"MaximumCapacityPercent", 87}}}};
  auto f = batteryFromRegistry(fallback);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->BatteryHealth, 87);
  EXPECT_FALSE(json::encode(*f).contains("Serial"));

  Json broken = Json::object();
  // A registry entry of the wrong type is an error, unlike one that merely lacks some values.
  broken["IORegistry"] = "not a dictionary";
  EXPECT_FALSE(batteryFromRegistry(broken));
}

// Each part's code sits in a different place in the record: nested under the battery, nested under
// the camera, or at the top level for the display, there with a suffix after "+". The record has
// no front camera code, so no note may appear for it.
TEST_F(Details, ComponentNotes) {
  Json r = Json::object();
  r["SerialNumber"] = "REF";
  r["Battery"] = {{"Serial", "F5D5011ABCD"}};
  r["camera"] = {{"BackCameraModuleSerialNumString", "DN85011XYZW"}};
  r["DisplayPanelID"] = "G9N5011ABCD+123";
  checkComponents(r);
  ASSERT_TRUE(r.contains("PartNotes"));
  EXPECT_EQ(r["PartNotes"]["battery"]["vendor"], "desay_huizhou");
  EXPECT_EQ(r["PartNotes"]["backCamera"]["vendor"], "lg_innotek");
  EXPECT_EQ(r["PartNotes"]["display"]["vendor"], "samsung_display");
  EXPECT_FALSE(r["PartNotes"].contains("frontCamera"));
}

// The length of 11 is nine visible characters plus two zero bytes; without it the string would end
// at the first zero. Brackets, quotes and the trailing zeros all have to go.
TEST_F(Details, CleanRegistryText) { EXPECT_EQ(cleanIORegText(std::string("<\"A2633\">\0\0", 11)), "A2633"); }

}  // namespace
}  // namespace tovrax::workbench
