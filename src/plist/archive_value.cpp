// Names and default texts of archive values.
#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <typeindex>
#include <unordered_map>

#include "plist/archive.h"
#include "plist/archived_classes.h"
#include "plist/testrun_config.h"

namespace tovrax::plist {

// Reads int64, int32 or uint64 content; other types, bool and the 16-bit integers among them, give
// nullopt.
std::optional<int64_t> ArchiveValue::asInt() const {
  if (auto* i = get<int64_t>()) return *i;
  if (auto* i = get<int32_t>()) return *i;
  // A larger uint64 would turn negative in the cast, so 2^63 and above give nullopt.
  if (auto* u = get<uint64_t>(); u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(*u);
  return std::nullopt;
}

// Negative numbers give nullopt instead of wrapping: an int32 of -1 would otherwise become
// 18446744073709551615.
std::optional<uint64_t> ArchiveValue::asUint() const {
  if (auto* u = get<uint64_t>()) return *u;
  if (auto* i = get<int64_t>(); i && *i >= 0) return static_cast<uint64_t>(*i);
  if (auto* i = get<int32_t>(); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

// Looks up the exact stored type, without conversion between related types; types outside the
// table get their demangled C++ name.
std::string archiveTypeName(const ArchiveValue& v) {
  if (v.empty()) return "nil";
  static const std::unordered_map<std::type_index, const char*> names = {
      {typeid(std::string), "string"},
      {typeid(bool), "bool"},
      {typeid(char), "char"},
      {typeid(signed char), "int8"},
      {typeid(unsigned char), "uint8"},
      {typeid(int16_t), "int16"},
      {typeid(uint16_t), "uint16"},
      {typeid(int32_t), "int32"},
      {typeid(uint32_t), "uint32"},
      {typeid(int64_t), "int64"},
      {typeid(uint64_t), "uint64"},
      {typeid(float), "float32"},
      {typeid(double), "float64"},
      {typeid(Bytes), "bytes"},
      {typeid(ArchiveList), "list"},
      {typeid(ArchiveDict), "dictionary"},
      {typeid(ValuePtr), "property-list node"},
      {typeid(std::vector<std::string>), "list of strings"},
      {typeid(ArchivedNull), "ArchivedNull"},
      {typeid(ArchivedDate), "ArchivedDate"},
      {typeid(ArchivedError), "ArchivedError"},
      {typeid(ArchivedUUID), "ArchivedUUID"},
      {typeid(ArchivedURL), "ArchivedURL"},
      {typeid(ArchivedArray), "ArchivedArray"},
      {typeid(ArchivedDerivedArray), "ArchivedDerivedArray"},
      {typeid(ArchivedSet), "ArchivedSet"},
      {typeid(ArchivedDictionary), "ArchivedDictionary"},
      {typeid(ArchivedValue), "ArchivedValue"},
      {typeid(ArchivedClusterInfo), "ArchivedClusterInfo"},
      {typeid(ArchivedTapMessage1), "ArchivedTapMessage1"},
      {typeid(ArchivedTapMessage2), "ArchivedTapMessage2"},
      {typeid(ArchivedTapMessage3), "ArchivedTapMessage3"},
      {typeid(ArchivedTapMessage4), "ArchivedTapMessage4"},
      {typeid(ArchivedTapMessage5), "ArchivedTapMessage5"},
      {typeid(ArchivedCapabilities), "ArchivedCapabilities"},
      {typeid(ArchivedTestConfiguration), "ArchivedTestConfiguration"},
      {typeid(ArchivedTestIdentifier), "ArchivedTestIdentifier"},
      {typeid(ArchivedTestIdentifierSet), "ArchivedTestIdentifierSet"},
      {typeid(ArchivedTestSelection), "ArchivedTestSelection"},
  };
  if (auto it = names.find(std::type_index(v.type())); it != names.end()) return it->second;
  int status = 0;
  // The demangler allocates its result with malloc, so it is copied into out before the free
  // below. On failure it returns null, the raw type name is used, and freeing null does nothing.
  char* d = abi::__cxa_demangle(v.type().name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : v.type().name();
  std::free(d);
  return out;
}

namespace {

// The shortest text that reads back as the same double, laid out as %g does with six significant
// digits as the switch to exponent form ("1.5", "100000", "1e+06").
std::string realText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  int digits = 1;
  // Tries 1 to 16 significant digits and stops at the first text that parses back to d. For 1.5
  // one digit gives 2e+00, two give 1.5e+00. If none matches, digits ends at 17, which is enough
  // for any double.
  for (; digits < 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  // Printed again because a loop that ran out left the 16-digit text in buf.
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, d);
  int exp = std::atoi(std::strchr(buf, 'e') + 1);
  if (exp < -4 || exp >= 6) return buf;
  // The decimals that fixed notation needs for the same precision: 0.00015 has 2 digits and
  // exponent -4, giving 5 decimals; 100000 has 1 digit and exponent 5, giving 0.
  int decimals = std::max(digits - 1 - exp, 0);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
  return buf;
}

}  // namespace

// Lists and dictionaries call this again for their elements, and errors do so through Error() for
// their user info, so nesting in the value becomes nesting in the text.
std::string archiveValueText(const ArchiveValue& v) {
  if (v.empty()) return "<nil>";
  if (auto* s = v.get<std::string>()) return *s;
  if (auto* b = v.get<bool>()) return *b ? "true" : "false";
  // uint64 is left to the next line, which also covers the range that asInt refuses.
  if (auto i = v.asInt(); i && !v.is<uint64_t>()) return std::to_string(*i);
  if (auto* u = v.get<uint64_t>()) return std::to_string(*u);
  if (auto* d = v.get<double>()) return realText(*d);
  if (auto* f = v.get<float>()) return realText(*f);
  // Bytes 1, 2 and 255 give [1 2 255].
  if (auto* b = v.get<Bytes>()) {
    std::string out = "[";
    for (size_t i = 0; i < b->size(); ++i) out += (i ? " " : "") + std::to_string((*b)[i]);
    return out + "]";
  }
  if (auto* l = v.asList()) {
    std::string out = "[";
    for (size_t i = 0; i < l->size(); ++i) out += (i ? " " : "") + archiveValueText((*l)[i]);
    return out + "]";
  }
  if (auto* m = v.asDict()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, x] : *m) {
      out += (first ? "" : " ") + k + ":" + archiveValueText(x);
      first = false;
    }
    return out + "]";
  }
  if (auto* e = v.get<ArchivedError>()) return e->Error();
  if (auto* d = v.get<ArchivedDate>()) return d->String();
  if (auto* u = v.get<ArchivedUUID>()) return u->String();
  if (v.is<ArchivedNull>()) return "{}";
  if (auto* u = v.get<ArchivedURL>()) return "{" + u->path + "}";
  if (auto* x = v.get<ArchivedValue>()) return "{" + std::to_string(x->nsSpecial) + " " + x->nsRectval + "}";
  if (auto* c = v.get<ArchivedClusterInfo>())
    return "{" + std::to_string(c->clusterID) + " " + std::to_string(c->clusterFlags) + "}";
  if (auto* e = v.get<tovrax::Error>()) return e->text();
  // Types without a text form of their own show their name, such as {ArchivedTestConfiguration}.
  return "{" + archiveTypeName(v) + "}";
}

}  // namespace tovrax::plist
