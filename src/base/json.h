// JSON for records and values, driven by record descriptors (base/record.h):
// encode writes members in declared order; decode matches member names exactly first, then without
// regard to ASCII case, and ignores unknown members.
//
// Kinds: bool; integers of every width (decoding checks the range of the destination and fails
// with a type mismatch rather than truncating); float and double; std::string; Bytes (base64 text);
// std::vector, std::array (an array of numbers for bytes too), std::map / std::unordered_map keyed
// by text or integers (keys sorted on output); std::optional, std::unique_ptr, std::shared_ptr
// (null = absent); SysTime (RFC 3339 text); enums (their number); records; Json (held as is).
// Hooks, found by member functions:
//   Json MarshalJSON() const / Status UnmarshalJSON(const Json&)       the value converts itself
//   Result<std::string> MarshalText() const / Status UnmarshalText(std::string_view)
//                                                                     the value is a JSON string
#pragma once

#include <cfloat>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"
#include "base/timefmt.h"

namespace tovrax {

using Json = nlohmann::ordered_json;

namespace json {

// Identity of decode failures where a JSON value does not fit the destination.
inline const Sentinel errTypeMismatch{"json: cannot unmarshal"};

template <class T>
concept HasMarshalJSON = requires(const T& t) {
  { t.MarshalJSON() } -> std::convertible_to<Json>;
};
template <class T>
concept HasUnmarshalJSON = requires(T& t, const Json& j) {
  { t.UnmarshalJSON(j) } -> std::convertible_to<Status>;
};
template <class T>
concept HasMarshalText = requires(const T& t) {
  { t.MarshalText() } -> std::convertible_to<Result<std::string>>;
};
template <class T>
concept HasUnmarshalText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::convertible_to<Status>;
};

namespace detail {

// Failures unwind to the entry points as this exception; nothing else is caught there.
struct Raise {
  Error err;
};
[[noreturn]] void raise(Error e);

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (Integer<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Bytes>) return "[]uint8";
  else if constexpr (std::is_same_v<T, SysTime>) return "time";
  else if constexpr (IsVector<T>::value) return "[]" + typeName<typename T::value_type>();
  else if constexpr (rec::isStdArray<T>) return "[" + std::to_string(std::tuple_size_v<T>) + "]" + typeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value) return "map[" + typeName<typename T::key_type>() + "]" + typeName<typename T::mapped_type>();
  else if constexpr (rec::isOptional<T> || rec::isSmartPtr<T>) return "*" + typeName<std::decay_t<decltype(*std::declval<T>())>>();
  else return rec::shortTypeName<T>();
}

// Where a decode is: the outermost record's name and the member path, for error texts.
struct Where {
  std::string record;
  std::string path;
};

std::string kindOf(const Json& j);
[[noreturn]] void mismatch(const Json& j, const std::string& type, const Where& w);

// The shortest decimal that reads back as the same float, as a double (so 0.1f writes "0.1").
double floatForJson(float f);

template <class T>
Json encodeValue(const T& v);
template <class T>
void decodeValue(const Json& j, T& out, const Where& w);

template <class T>
Json encodeRecord(const T& v) {
  Json obj = Json::object();
  rec::forEachKey<T, rec::Form::json>([&](const rec::KeyInfo& k, const auto& path) {
    rec::Reach how;
    const auto* p = path.forEncoding(v, k.omitMask, how);
    if (how != rec::Reach::value) return;  // omitted, or inside a null embedded record
    using V = std::decay_t<decltype(*p)>;
    if (k.opts.jsonText) {
      if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::string>) {
        obj[std::string(k.key)] = encodeValue(*p).dump();
        return;
      } else if constexpr (rec::isOptional<V> || rec::isSmartPtr<V>) {
        using I = std::decay_t<decltype(**p)>;
        if constexpr (std::is_arithmetic_v<I> || std::is_same_v<I, std::string>) {
          obj[std::string(k.key)] = *p ? Json(encodeValue(**p).dump()) : Json(nullptr);
          return;
        }
      }
    }
    obj[std::string(k.key)] = encodeValue(*p);
  });
  return obj;
}

template <class K>
std::string mapKeyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) return std::string(std::string_view(k));
  else if constexpr (Integer<K>) return std::to_string(k);
  else if constexpr (HasMarshalText<K>) {
    auto r = k.MarshalText();
    if (!r) raise(r.error());
    return *r;
  } else static_assert(sizeof(K) == 0, "map keys must be text, integers or text-convertible");
}

template <class T>
Json encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return Json::parse(v.dump());
  } else if constexpr (HasMarshalJSON<T>) {
    return v.MarshalJSON();
  } else if constexpr (HasMarshalText<T>) {
    auto r = v.MarshalText();
    if (!r) raise(r.error());
    return Json(*r);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) return Json(static_cast<int64_t>(v));
    else return Json(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) raise(Error("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    if constexpr (std::is_same_v<T, float>) return Json(floatForJson(v));
    else return Json(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return encodeValue(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Json(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Json(base64Encode(v));
  } else if constexpr (std::is_same_v<T, SysTime>) {
    return Json(formatRfc3339(v));
  } else if constexpr (rec::isOptional<T> || rec::isSmartPtr<T>) {
    if (!v) return Json(nullptr);
    return encodeValue(*v);
  } else if constexpr (rec::Record<T>) {
    return encodeRecord(v);
  } else if constexpr (IsMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    for (const auto& [k, val] : v) items.emplace_back(mapKeyText(k), &val);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json obj = Json::object();
    for (const auto& [k, val] : items) obj[k] = encodeValue(*val);
    return obj;
  } else if constexpr (requires { v.begin(); v.end(); }) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(encodeValue(e));
    return arr;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be written as JSON");
  }
}

template <class T>
void decodeInteger(const Json& j, T& out, const Where& w) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) mismatch(j, typeName<T>(), w);
    out = static_cast<T>(u);
  } else if (j.is_number_integer()) {
    int64_t s = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        mismatch(j, typeName<T>(), w);
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) || s > static_cast<int64_t>(std::numeric_limits<T>::max()))
        mismatch(j, typeName<T>(), w);
    }
    out = static_cast<T>(s);
  } else {
    mismatch(j, typeName<T>(), w);
  }
}

Where member(const Where& w, std::string_view key);

template <class K>
K mapKeyFrom(const std::string& s, const Json& j, const Where& w) {
  if constexpr (std::is_same_v<K, std::string>) {
    return s;
  } else if constexpr (Integer<K>) {
    // The key text must be a whole number that fits.
    Json n;
    try {
      n = Json::parse(s);
    } catch (...) {
      raise(Error("json: cannot unmarshal number " + s + " into map key of type " + typeName<K>(), errTypeMismatch));
    }
    K k{};
    if (!n.is_number_integer()) raise(Error("json: cannot unmarshal number " + s + " into map key of type " + typeName<K>(), errTypeMismatch));
    decodeInteger(n, k, w);
    return k;
  } else if constexpr (HasUnmarshalText<K>) {
    K k{};
    Status st = k.UnmarshalText(s);
    if (!st) raise(st.error());
    return k;
  } else {
    static_assert(sizeof(K) == 0, "map keys must be text, integers or text-convertible");
  }
}

template <class T>
void decodeRecord(const Json& j, T& out, const Where& w0) {
  if (j.is_null()) return;
  Where w = w0;
  if (w.record.empty()) w.record = rec::shortTypeName<T>();
  if (!j.is_object()) mismatch(j, rec::shortTypeName<T>(), w);
  const rec::Table& t = rec::table<T, rec::Form::json>();
  std::vector<const Json*> vals(t.keys.size(), nullptr);
  for (auto it = j.begin(); it != j.end(); ++it) {
    int i = t.find(it.key(), true);
    if (i >= 0) vals[static_cast<size_t>(i)] = &it.value();
  }
  rec::forEachKey<T, rec::Form::json>([&](const rec::KeyInfo& k, const auto& path) {
    const Json* v = vals[k.index];
    if (!v) return;
    Where here = member(w, k.key);
    using V = typename std::decay_t<decltype(path)>::Type;
    if (k.opts.jsonText) {
      if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::string> || rec::isOptional<V> ||
                    rec::isSmartPtr<V>) {
        if (v->is_null()) return;
        if (!v->is_string())
          raise(Error("json: invalid use of ,string option, trying to unmarshal unquoted value into " +
                          typeName<V>() + " at " + here.record + here.path,
                      errTypeMismatch));
        Json inner;
        try {
          inner = Json::parse(v->get<std::string>());
        } catch (...) {
          raise(Error("json: invalid use of ,string option, trying to unmarshal " + v->dump() + " into " +
                          typeName<V>() + " at " + here.record + here.path,
                      errTypeMismatch));
        }
        if (inner.is_structured())
          raise(Error("json: invalid use of ,string option, trying to unmarshal " + v->dump() + " into " +
                          typeName<V>() + " at " + here.record + here.path,
                      errTypeMismatch));
        decodeValue(inner, path.forDecoding(out), here);
        return;
      }
    }
    decodeValue(*v, path.forDecoding(out), here);
  });
}

template <class T>
void decodeValue(const Json& j, T& out, const Where& w) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = nlohmann::json::parse(j.dump());
  } else if constexpr (rec::isOptional<T>) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    decodeValue(j, *out, w);
  } else if constexpr (rec::isSmartPtr<T>) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    using E = std::decay_t<decltype(*out)>;
    if (!out) {
      if constexpr (std::is_same_v<T, std::shared_ptr<E>>) out = std::make_shared<E>();
      else out = std::make_unique<E>();
    }
    decodeValue(j, *out, w);
  } else if constexpr (HasUnmarshalJSON<T>) {
    Status st = out.UnmarshalJSON(j);
    if (!st) raise(st.error());
  } else if constexpr (HasUnmarshalText<T>) {
    if (j.is_null()) return;
    if (!j.is_string()) mismatch(j, typeName<T>(), w);
    Status st = out.UnmarshalText(j.get_ref<const std::string&>());
    if (!st) raise(st.error());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return;
    if (!j.is_boolean()) mismatch(j, "bool", w);
    out = j.get<bool>();
  } else if constexpr (Integer<T>) {
    if (j.is_null()) return;
    decodeInteger(j, out, w);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return;
    if (!j.is_number()) mismatch(j, typeName<T>(), w);
    double d = j.get<double>();
    if constexpr (std::is_same_v<T, float>)
      if (std::fabs(d) > FLT_MAX) mismatch(j, "float32", w);
    out = static_cast<T>(d);
  } else if constexpr (std::is_enum_v<T>) {
    if (j.is_null()) return;
    std::underlying_type_t<T> u{};
    decodeInteger(j, u, w);
    out = static_cast<T>(u);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return;
    if (!j.is_string()) mismatch(j, "string", w);
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (j.is_string()) {
      std::string s = j.get<std::string>();
      std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
      auto r = base64Decode(s);
      if (!r) raise(Error("json: " + r.error().text() + " at " + w.record + w.path, errTypeMismatch));
      out = std::move(*r);
    } else if (j.is_array()) {
      out.clear();
      for (const auto& e : j) {
        uint8_t b = 0;
        decodeInteger(e, b, w);
        out.push_back(b);
      }
    } else {
      mismatch(j, "[]uint8", w);
    }
  } else if constexpr (std::is_same_v<T, SysTime>) {
    if (j.is_null()) return;
    if (!j.is_string()) mismatch(j, "time", w);
    auto r = parseRfc3339(j.get_ref<const std::string&>());
    if (!r) raise(r.error());
    out = *r;
  } else if constexpr (rec::Record<T>) {
    decodeRecord(j, out, w);
  } else if constexpr (IsMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_object()) mismatch(j, typeName<T>(), w);
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      decodeValue(it.value(), v, w);
      out[mapKeyFrom<typename T::key_type>(it.key(), it.value(), w)] = std::move(v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_array()) mismatch(j, typeName<T>(), w);
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      typename T::value_type v{};
      decodeValue(e, v, w);
      out.push_back(std::move(v));
    }
  } else if constexpr (rec::isStdArray<T>) {
    if (j.is_null()) return;
    if (!j.is_array()) mismatch(j, typeName<T>(), w);
    // As Go: extra elements are dropped, missing ones are zeroed.
    for (size_t i = 0; i < out.size(); ++i) {
      if (i < j.size()) decodeValue(j[i], out[i], w);
      else out[i] = typename T::value_type{};
    }
  } else {
    static_assert(sizeof(T) == 0, "type cannot be read from JSON");
  }
}

}  // namespace detail

void logEncodeFailure(const Error& e);

// Writes a value as JSON. A value that cannot be written (NaN or infinity, a failing MarshalText)
// fails.
template <class T>
Result<Json> tryEncode(const T& v) {
  try {
    return detail::encodeValue(v);
  } catch (detail::Raise& r) {
    return fail(std::move(r.err));
  }
}

// Writes a value as JSON; for values that cannot fail. A failure gives null and is logged.
template <class T>
Json encode(const T& v) {
  auto r = tryEncode(v);
  if (r) return std::move(*r);
  logEncodeFailure(r.error());
  return Json(nullptr);
}

// Stores JSON into an existing value (members that are absent keep their values). Stops at the
// first failure, leaving what was already stored.
template <class T>
Status decodeInto(const Json& j, T& out) {
  try {
    detail::decodeValue(j, out, detail::Where{});
  } catch (detail::Raise& r) {
    return fail(std::move(r.err));
  }
  return ok();
}

template <class T>
Result<T> decode(const Json& j) {
  T out{};
  TRY(decodeInto(j, out));
  return out;
}

// The deepest nesting of arrays and objects read from outside (page messages, files, replies):
// deeper values are never built, so nothing walks, copies or destroys them by recursion.
inline constexpr size_t kMaxDepth = 512;
inline const Sentinel errTooDeep{"json: exceeded max depth"};

// Parses JSON text. Nesting deeper than kMaxDepth levels is refused (errTooDeep).
Result<Json> parse(std::string_view text);

// Parses JSON text, leaving out every array and object that nests deeper than `maxDepth` levels
// (a member or element holding one is dropped as if absent); `cut` tells whether any was. For a
// message that must still be answered when its arguments are too deep.
Result<Json> parseCut(std::string_view text, size_t maxDepth, bool& cut);

struct DumpOptions {
  int indent = -1;           // -1: compact; otherwise spaces (or indentChar) per level
  char indentChar = ' ';
  bool escapeHtml = true;    // "<", ">" and "&" as \u003c, \u003e, \u0026 (as Go writes them)
};

// JSON text. U+2028 and U+2029 are always escaped, so the text can be sent into a web page as a
// script; invalid UTF-8 becomes U+FFFD.
std::string dumps(const Json& j, const DumpOptions& o = {});

template <class T>
std::string encodeText(const T& v, const DumpOptions& o = {}) {
  return dumps(encode(v), o);
}

template <class T>
Result<T> decodeText(std::string_view text) {
  Json j = TRY(parse(text));
  return decode<T>(j);
}

}  // namespace json
}  // namespace tovrax
