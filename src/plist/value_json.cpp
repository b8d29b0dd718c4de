#include <chrono>

#include "base/bytes.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/timefmt.h"
#include "plist/value.h"

namespace tovrax::plist {

namespace {

Json toJson(const Value& v) {
  switch (v.kind()) {
    case Kind::Dict: {
      Json o = Json::object();
      const auto& k = v.keys();
      const auto& vals = v.values();
      for (size_t i = 0; i < k.size(); ++i) o[k[i]] = vals[i] ? toJson(*vals[i]) : Json(nullptr);
      return o;
    }
    case Kind::Array: {
      Json a = Json::array();
      for (const auto& i : v.items()) a.push_back(i ? toJson(*i) : Json(nullptr));
      return a;
    }
    case Kind::String: return v.str();
    case Kind::Integer:
      if (v.isSigned()) return static_cast<int64_t>(v.bits());
      return v.bits();
    case Kind::Real: return v.realValue();
    case Kind::Boolean: return v.boolValue();
    case Kind::Uid: return v.bits();
    case Kind::Data: return base64Encode(v.bytes());
    case Kind::Date:
      if (auto t = unixTime(v.dateValue().seconds)) return formatRfc3339(*t);
      return nullptr;  // beyond the clock: no time rather than a wrapped one
  }
  return nullptr;
}

}  // namespace

Json Value::MarshalJSON() const {
  // JSON has no shared nodes: a tree whose nodes are shared many times over is refused rather than
  // copied out path by path.
  if (!expandsModestly(*this))
    json::detail::raise(Error("plist: value shares its nodes too often or nests too deeply to convert to JSON"));
  return toJson(*this);
}

}  // namespace tovrax::plist
