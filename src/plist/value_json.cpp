#include <chrono>

#include "base/bytes.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "plist/value.h"

namespace tovrax::plist {

Json Value::MarshalJSON() const {
  switch (kind()) {
    case Kind::Dict: {
      Json o = Json::object();
      const auto& k = keys();
      const auto& vals = values();
      for (size_t i = 0; i < k.size(); ++i) o[k[i]] = vals[i] ? vals[i]->MarshalJSON() : Json(nullptr);
      return o;
    }
    case Kind::Array: {
      Json a = Json::array();
      for (const auto& i : items()) a.push_back(i ? i->MarshalJSON() : Json(nullptr));
      return a;
    }
    case Kind::String: return str();
    case Kind::Integer:
      if (isSigned()) return static_cast<int64_t>(bits());
      return bits();
    case Kind::Real: return realValue();
    case Kind::Boolean: return boolValue();
    case Kind::Uid: return bits();
    case Kind::Data: return base64Encode(bytes());
    case Kind::Date: return formatRfc3339(SysTime(std::chrono::seconds(dateValue().seconds)));
  }
  return nullptr;
}

}  // namespace tovrax::plist
