// Helpers of the keyed-archive tests: a canonical text of property-list trees (dictionary keys
// sorted, so trees compare whatever order their entries were built in), hand-made archives, and the
// object table that the encoder builds for a value.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "plist/archive.h"
#include "plist/plist.h"

namespace tovrax::plist::archive_test {

// "x" for strings, 5 for unsigned and (int)5 for signed integers, real(1.5) / real32(1.5), @3 for
// UIDs, <0a0b> for data, {key:value,...} with sorted keys, [a,b] for arrays.
inline std::string canon(const ValuePtr& v) {
  if (!v) return "null";
  switch (v->kind()) {
    case Kind::String: return "\"" + v->str() + "\"";
    case Kind::Integer:
      return v->isSigned() ? "(int)" + std::to_string(static_cast<int64_t>(v->bits())) : std::to_string(v->bits());
    case Kind::Real: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s(%.17g)", v->isWide() ? "real" : "real32", v->realValue());
      return buf;
    }
    case Kind::Boolean: return v->boolValue() ? "true" : "false";
    case Kind::Uid: return "@" + std::to_string(v->bits());
    case Kind::Data: {
      std::string out = "<";
      char buf[3];
      for (uint8_t b : v->bytes()) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
      }
      return out + ">";
    }
    case Kind::Date: return "date(" + std::to_string(v->dateValue().seconds) + ")";
    case Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v->size(); ++i) out += (i ? "," : "") + canon(v->at(i));
      return out + "]";
    }
    case Kind::Dict: {
      std::vector<std::string> entries;
      for (size_t i = 0; i < v->size(); ++i) entries.push_back(v->keys()[i] + ":" + canon(v->values()[i]));
      std::sort(entries.begin(), entries.end());
      std::string out = "{";
      for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
      return out + "}";
    }
  }
  return "?";
}

inline ValuePtr U(uint64_t uid) { return Value::uid(uid); }

inline ValuePtr classRec(std::initializer_list<std::string_view> names) {
  std::vector<ValuePtr> chain;
  for (auto n : names) chain.push_back(Value::string(std::string(n)));
  return Value::dict({{"$classname", std::string(*names.begin())}, {"$classes", Value::array(std::move(chain))}});
}

// The archive dictionary of a value (it must be archivable).
inline ValuePtr graphOf(const ArchiveValue& v) {
  auto g = buildArchiveGraph(v);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().text());
  return g ? *g : Value::emptyDict();
}

// The object table the encoder builds for a value.
inline ValuePtr objectsOf(const ArchiveValue& v) { return graphOf(v)->get("$objects"); }

// A hand-made archive in binary form: the given object table under a top dictionary
// (default {"root": @1}).
inline Bytes archiveOf(std::vector<ValuePtr> objects, ValuePtr top = nullptr) {
  if (!top) top = Value::dict({{"root", U(1)}});
  auto bytes = EncodePlistBytes(Value::dict({{"$archiver", "NSKeyedArchiver"},
                                             {"$version", uint64_t{100000}},
                                             {"$top", top},
                                             {"$objects", Value::array(std::move(objects))}}),
                                PlistFormat::Binary);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

}  // namespace tovrax::plist::archive_test
