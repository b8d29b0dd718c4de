#include "workbench/device_models.h"

#include <re2/re2.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "base/bytes.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/timefmt.h"
#include "tables/device.h"
#include "workbench/device_info_protocol.h"

namespace tovrax::workbench {

namespace {

constexpr std::string_view kModelSpecDocument =
#include "workbench/device_models_table.inc"
    ;

// Part kind -> code prefix -> vendor id.
constexpr std::string_view kPartVendorDocument = R"json({
  "battery": {"F5D": "desay_huizhou", "F8Y": "sunwoda", "FG9": "simplo"},
  "camera": {"F0W": "foxconn", "F6D": "ofilm", "G8R": "ofilm", "DN8": "lg_innotek", "DNL": "sharp", "GCF": "lg_innotek"},
  "display": {"F7C": "toshiba", "G9N": "samsung_display", "G9P": "samsung_display", "G9Q": "samsung_display",
              "GVC": "lg_display", "GH3": "lg_display"},
  "board": {}
})json";

const std::map<std::string, ModelSpec, std::less<>>& modelTable() {
  static std::once_flag once;
  static std::map<std::string, ModelSpec, std::less<>> table;
  std::call_once(once, [] {
    auto j = Json::parse(kModelSpecDocument, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      log::error("model table: the built-in document does not parse", {{"error", "not a JSON object"}});
      return;
    }
    std::map<std::string, ModelSpec, std::less<>> built;
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto row = json::decode<ModelSpec>(it.value());
      if (!row) {
        log::error("model table: the built-in document does not parse", {{"error", row.error()}});
        return;
      }
      built.emplace(it.key(), std::move(*row));
    }
    table = std::move(built);
  });
  return table;
}

const std::map<std::string, std::map<std::string, std::string>>& vendorTable() {
  static std::once_flag once;
  static std::map<std::string, std::map<std::string, std::string>> table;
  std::call_once(once, [] {
    auto j = Json::parse(kPartVendorDocument, nullptr, false);
    auto t = j.is_discarded() ? Result<std::map<std::string, std::map<std::string, std::string>>>(fail("not JSON"))
                              : json::decode<std::map<std::string, std::map<std::string, std::string>>>(j);
    if (!t) {
      log::error("part vendor table: the built-in document does not parse", {{"error", t.error()}});
      return;
    }
    table = std::move(*t);
  });
  return table;
}

bool isEmptyValue(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return false;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

int currentYear() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

int parseInt(const std::string& s) {
  if (s.empty()) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<ModelSpec> lookupModelSpec(std::string_view productType) {
  const auto& t = modelTable();
  auto it = t.find(productType);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

size_t modelSpecCount() { return modelTable().size(); }

void applyModelSpec(Json& result) {
  auto pt = result.find(std::string(devinfo::kKeyProductType));
  if (pt == result.end() || !pt->is_string() || pt->get_ref<const std::string&>().empty()) return;
  std::string productType = pt->get<std::string>();
  auto spec = lookupModelSpec(productType);
  if (!spec) {
    log::info("model table: unknown product type", {{"productType", productType}});
    return;
  }
  auto fillIfEmpty = [&](const char* key, Json value) {
    auto it = result.find(key);
    if (it == result.end() || isEmptyValue(*it)) result[key] = std::move(value);
  };
  fillIfEmpty("Marketing-name", spec->name);
  fillIfEmpty("Main-screen-width", spec->width);
  fillIfEmpty("Main-screen-height", spec->height);
  if (!spec->chip.empty()) result["ChipName"] = spec->chip;
  if (spec->ram > 0) result["RAM"] = spec->ram;
  if (spec->ramHigh > 0) result["RAMHigh"] = spec->ramHigh;
  if (spec->screen) result["Screen"] = json::encode(*spec->screen);
  if (spec->outerScreen) result["OuterScreen"] = json::encode(*spec->outerScreen);
}

std::string codeToProductionDate(std::string_view code, int nowYear) {
  std::string y, w, d;
  if (!RE2::PartialMatch(re2::StringPiece(code.data(), code.size()), tables::productionDatePattern(), &y, &w, &d))
    return "";
  int yearDigit = parseInt(y), week = parseInt(w), weekday = parseInt(d);
  if (week < 1 || week > 53 || weekday < 1 || weekday > 7) return "";
  int now = nowYear > 0 ? nowYear : currentYear();
  int year = now - now % 10 + yearDigit;
  if (year > now) year -= 10;
  int64_t jan1 = daysFromCivil(year, 1, 1);
  // 1970-01-01 was a Thursday: weekday index with Sunday = 0.
  int64_t dow = ((jan1 % 7) + 7 + 4) % 7;
  int64_t start = jan1 - dow;
  int64_t day = start + 7 * (week - 1) + weekday;
  int64_t yy;
  unsigned mm, dd;
  civilFromDays(day, yy, mm, dd);
  if (yy > year + 1) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(yy), mm, dd);
  return buf;
}

std::optional<PartNote> decodePartCode(std::string_view raw, std::string_view part, std::string_view reference) {
  std::string code = trim(raw);
  for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (code.size() < 7) return std::nullopt;
  PartNote note;
  note.date = codeToProductionDate(code);
  std::string prefix = code.substr(0, 3);
  const auto& vt = vendorTable();
  if (auto p = vt.find(std::string(part)); p != vt.end())
    if (auto v = p->second.find(prefix); v != p->second.end()) note.vendor = v->second;
  if (note.vendor.empty())
    log::info("components: unknown part vendor",
              {{"part", part}, {"prefix", prefix}, {"reference", reference}});
  if (note.vendor.empty() && note.date.empty()) return std::nullopt;
  return note;
}

std::string anyToText(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_binary()) {
    std::string s(v.get_binary().begin(), v.get_binary().end());
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return s;
  }
  return v.dump();
}

int64_t anyToInt(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) return wholeInt64(v.get<double>()).value_or(0);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0) return 0;
    return n;
  }
  return 0;
}

void checkComponents(Json& result) {
  auto text = [&](std::string_view key) {
    auto it = result.find(std::string(key));
    return it == result.end() ? std::string() : anyToText(*it);
  };
  std::string reference = text(devinfo::kKeySerialNumber);
  Json notes = Json::object();
  auto put = [&](const char* name, std::string_view code, std::string_view part) {
    if (code.empty()) return;
    if (auto n = decodePartCode(code, part, reference)) notes[name] = json::encode(*n);
  };
  put("board", text(devinfo::kKeyBoardSerial), "board");
  if (auto b = result.find("Battery"); b != result.end() && b->is_object())
    if (auto s = b->find("Serial"); s != b->end() && s->is_string()) put("battery", s->get<std::string>(), "battery");
  if (auto c = result.find("camera"); c != result.end() && c->is_object()) {
    for (auto [key, name] : {std::pair{devinfo::kBackCameraSerial, "backCamera"},
                             std::pair{devinfo::kFrontCameraSerial, "frontCamera"}})
      if (auto s = c->find(std::string(key)); s != c->end()) put(name, anyToText(*s), "camera");
  }
  std::string panel = text("DisplayPanelID");
  if (auto plus = panel.find('+'); plus != std::string::npos) panel = panel.substr(0, plus);
  put("display", panel, "display");
  if (!notes.empty()) result["PartNotes"] = std::move(notes);
}

Status BatteryAnalyzer::AnalyzeBatteryData(const Json& data) {
  auto outer = data.find(std::string(devinfo::kBatteryWrapper));
  if (outer == data.end()) return ok();
  if (!outer->is_object()) return fail("battery: the diagnostics answer is not a dictionary");
  auto props = outer->find(std::string(devinfo::kIORegistry));
  if (props == outer->end() || !props->is_object()) return fail("battery: the registry entry is not a dictionary");
  Json p = *props;
  if (auto a = p.find(std::string(devinfo::kAdapterDetails)); a != p.end() && a->is_object()) {
    if (auto v = a->find("Voltage"); v != a->end()) AdapterDetailsVoltage = *v;
    if (auto w = a->find("Watts"); w != a->end()) AdapterDetailsWatts = *w;
  }
  // Bytes and dates have no place in the summary; drop them so the decode sees plain values.
  Json plain = Json::object();
  for (auto it = p.begin(); it != p.end(); ++it)
    if (!it.value().is_binary()) plain[it.key()] = it.value();
  Json keepAdapterV = AdapterDetailsVoltage, keepAdapterW = AdapterDetailsWatts;
  if (auto st = json::decodeInto(plain, *this); !st) return fail(wrap("battery: decode", std::move(st).error()));
  // The decode leaves members without a key alone; the adapter's values come from its dictionary.
  AdapterDetailsVoltage = keepAdapterV;
  AdapterDetailsWatts = keepAdapterW;
  fillBatteryFallbacks(*this, p);
  return ok();
}

void fillBatteryFallbacks(BatteryAnalyzer& b, const Json& properties) {
  Json sub;
  if (auto s = properties.find(std::string(devinfo::kBatteryData)); s != properties.end() && s->is_object()) sub = *s;
  auto subValue = [&](std::string_view key) -> Json {
    if (!sub.is_object()) return nullptr;
    auto it = sub.find(std::string(key));
    return it == sub.end() ? Json(nullptr) : *it;
  };
  if (b.DesignCapacity <= 0) b.DesignCapacity = anyToInt(subValue(devinfo::kBatteryDataDesign));
  if (b.NominalChargeCapacity <= 0) {
    b.NominalChargeCapacity = anyToInt(subValue(devinfo::kBatteryDataNominal));
    if (b.NominalChargeCapacity <= 0)
      if (auto r = properties.find(std::string(devinfo::kBatteryRawMax)); r != properties.end())
        b.NominalChargeCapacity = anyToInt(*r);
  }
  b.fallbackHealth = anyToInt(subValue(devinfo::kBatteryDataHealth));
}

Result<BatteryAnalyzer> batteryFromRegistry(const Json& queried) {
  BatteryAnalyzer b;
  Json data = Json::object();
  data[std::string(devinfo::kBatteryWrapper)] = queried;
  TRY(b.AnalyzeBatteryData(data));
  if (b.DesignCapacity > 0 && b.NominalChargeCapacity > 0) {
    b.BatteryHealth = wholeInt64(double(b.NominalChargeCapacity) / double(b.DesignCapacity) * 100.0).value_or(0);
  } else if (b.fallbackHealth > 0) {
    b.BatteryHealth = b.fallbackHealth;
  } else {
    std::string keys, nested;
    if (queried.is_object())
      for (auto it = queried.begin(); it != queried.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
    log::warn("battery: no health figure", {{"keys", keys}, {"batteryDataKeys", nested}});
  }
  return b;
}

// A reply too shared to convert (see plist::expandsModestly) becomes null, and is logged.
Json plistToJson(const plist::ValuePtr& v) { return json::encode(v); }

}  // namespace tovrax::workbench
