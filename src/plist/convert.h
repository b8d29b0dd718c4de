// Conversion between program values and property-list trees.
//
// Encoding (toPlist) and decoding (fromPlist) go by the kind of the C++ value:
//   bool; signed and unsigned integers; float (a narrow real) and double; std::string (and, encoding
//   only, std::string_view / const char*); Bytes or std::array<uint8_t, N> (data); std::vector and
//   std::array of anything else (array); std::map / std::unordered_map keyed by std::string
//   (dictionary); std::optional, std::unique_ptr and std::shared_ptr (references, empty = absent);
//   Date; PlistUID; ValuePtr (the generic holder: it receives the tree itself, each dictionary
//   reduced to unique keys, the last value winning); records described by base/record.h.
// Optional hooks, found by their member functions:
//   Result<U> MarshalPlist() const            the value supplies U to be converted in its place
//   Status UnmarshalPlist(const PlistUnmarshaler&)   the value decodes itself from the node
//   Result<std::string> MarshalText() const    the value is written as a string
//   Status UnmarshalText(std::string_view)     the value is read from a string
// Decoding an integer into a type narrower than 64 bits checks the range: a value that does not fit
// is a type mismatch, never silently truncated.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "plist/value.h"

namespace tovrax {
// The system clock's time point is a date-time type too (an instant in UTC); the same alias as
// base/timefmt.h.
using SysTime = std::chrono::system_clock::time_point;
}  // namespace tovrax

namespace tovrax::plist {

class PlistUnmarshaler;

// The value converts to no node at all (absent, a null reference or an empty holder).
inline const Sentinel errPlistNothingToEncode{"plist: nothing to encode"};

namespace detail {

// Codec failures unwind to the entry points as this exception; nothing else is caught there.
struct Raise {
  Error err;
};
[[noreturn]] void raise(Error e);

Date dateFromSysTime(SysTime t);
SysTime sysTimeFromDate(const Date& d);  // saturates outside the clock's range

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsUniquePtr : std::false_type {};
template <class T, class D> struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsSharedPtr : std::false_type {};
template <class T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class T, size_t N> struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsByteArray : std::false_type {};
template <size_t N> struct IsByteArray<std::array<uint8_t, N>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
// Enumerations travel as their underlying integer (PlistUID, an enumeration too, is a UID).
template <class T>
concept IntEnum = std::is_enum_v<T> && !std::is_same_v<T, PlistUID>;
template <class T>
constexpr bool signedInteger() {
  if constexpr (std::is_enum_v<T>) return std::is_signed_v<std::underlying_type_t<T>>;
  else return std::is_signed_v<T>;
}
template <class T>
concept DateTime = std::is_same_v<T, Date> || std::is_same_v<T, SysTime>;

// The destination type's name in conversion errors ("uint8", "string", ...).
template <class T>
std::string typeNameOf() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (Integer<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Bytes>) return "bytes";
  else if constexpr (std::is_same_v<T, Date>) return "date";
  else if constexpr (std::is_same_v<T, PlistUID>) return "PlistUID";
  else if constexpr (std::is_same_v<T, SysTime>) return "time";
  else return rec::shortTypeName<T>();
}

}  // namespace detail

// A value that supplies a replacement to be converted in its place.
template <class T>
concept HasMarshalPlist = requires(const T& t) {
  { t.MarshalPlist().has_value() } -> std::convertible_to<bool>;
  t.MarshalPlist().error();
};
// A value that decodes itself.
template <class T>
concept HasUnmarshalPlist = requires(T& t, const PlistUnmarshaler& u) {
  { t.UnmarshalPlist(u) } -> std::convertible_to<Status>;
};
template <class T>
concept HasMarshalText = requires(const T& t) {
  { t.MarshalText() } -> std::convertible_to<Result<std::string>>;
};
template <class T>
concept HasUnmarshalText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::convertible_to<Status>;
};

// Generic conversion of a tree: each dictionary reduced to unique keys (the last value wins, at the
// position the key first had). Returns the same nodes where nothing changes.
ValuePtr plistToGeneric(const ValuePtr& node);

// Lax conversion of strings (after an OpenStep document, which has nothing but strings): the parsers'
// errors name the text.
Result<int64_t> parseLaxSigned(std::string_view text);
Result<uint64_t> parseLaxUnsigned(std::string_view text);
Result<double> parseLaxReal(std::string_view text);
Result<bool> parseLaxBool(std::string_view text);
Result<Date> parseLaxDate(std::string_view text);

template <class T>
ValuePtr marshalPlistValue(const T& v);
template <class T>
void unmarshalPlistValue(bool lax, const ValuePtr& node, T& dest);

// Given to UnmarshalPlist hooks: decodes the current node into any destination.
class PlistUnmarshaler {
 public:
  PlistUnmarshaler(const ValuePtr& node, bool lax) : node_(node), lax_(lax) {}
  const ValuePtr& node() const { return node_; }
  template <class U>
  Status decode(U& dest) const {
    try {
      unmarshalPlistValue(lax_, node_, dest);
    } catch (detail::Raise& r) {
      return fail(std::move(r.err));
    }
    return ok();
  }

 private:
  const ValuePtr& node_;
  bool lax_;
};

namespace detail {

// Records (types with a fields() descriptor, base/record.h).
template <class T>
ValuePtr marshalPlistRecord(const T& rec);
template <class T>
void unmarshalPlistRecord(bool lax, const ValuePtr& node, T& rec);

[[noreturn]] inline void mismatch(std::string destType, const ValuePtr& node) {
  raise(plistTypeMismatchError(destType, node->typeName()));
}

template <class T>
ValuePtr marshalSequence(const T& seq) {
  std::vector<ValuePtr> items;
  items.reserve(std::size(seq));
  for (const auto& e : seq)
    if (auto n = marshalPlistValue(e)) items.push_back(std::move(n));
  return Value::array(std::move(items));
}

// Narrower destinations take only values in their range (Named: the type the error names).
template <class T, class Named = T>
void storeInteger(uint64_t bits, const ValuePtr& node, T& dest) {
  if constexpr (IntEnum<T>) {
    std::underlying_type_t<T> u{};
    storeInteger<std::underlying_type_t<T>, T>(bits, node, u);
    dest = static_cast<T>(u);
  } else if constexpr (std::is_signed_v<T>) {
    int64_t v = static_cast<int64_t>(bits);
    if constexpr (sizeof(T) < 8)
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        mismatch(typeNameOf<Named>(), node);
    dest = static_cast<T>(v);
  } else {
    if constexpr (sizeof(T) < 8)
      if (bits > std::numeric_limits<T>::max()) mismatch(typeNameOf<Named>(), node);
    dest = static_cast<T>(bits);
  }
}

template <class T>
T unwrapOrRaise(Result<T> r) {
  if (!r) raise(std::move(r).error());
  return std::move(*r);
}

// Strings into other kinds, only when lax.
template <class T>
void convertTextToField(const ValuePtr& node, T& dest) {
  const std::string& s = node->str();
  if constexpr (std::is_same_v<T, bool>) {
    dest = unwrapOrRaise(parseLaxBool(s));
  } else if constexpr (Integer<T> || IntEnum<T>) {
    // The parsed 64-bit value is range-checked like any integer node.
    if constexpr (signedInteger<T>())
      storeInteger(static_cast<uint64_t>(unwrapOrRaise(parseLaxSigned(s))), node, dest);
    else
      storeInteger(unwrapOrRaise(parseLaxUnsigned(s)), node, dest);
  } else if constexpr (std::is_floating_point_v<T>) {
    dest = static_cast<T>(unwrapOrRaise(parseLaxReal(s)));
  } else if constexpr (std::is_same_v<T, Date>) {
    dest = unwrapOrRaise(parseLaxDate(s)).utc();
  } else if constexpr (std::is_same_v<T, SysTime>) {
    dest = sysTimeFromDate(unwrapOrRaise(parseLaxDate(s)));
  } else if constexpr (std::is_same_v<T, PlistUID>) {
    dest = PlistUID{unwrapOrRaise(parseLaxUnsigned(s))};
  } else {
    mismatch(typeNameOf<T>(), node);
  }
}

template <class T>
void unmarshalArray(bool lax, const ValuePtr& node, T& dest) {
  const auto& items = node->items();
  if constexpr (IsVector<T>::value) {
    dest.reserve(dest.size() + items.size());
    for (const auto& item : items) {
      typename T::value_type elem{};
      unmarshalPlistValue(lax, item, elem);
      dest.push_back(std::move(elem));
    }
  } else if constexpr (IsStdArray<T>::value) {
    if (items.size() > dest.size())
      raise(Error("plist: array of " + std::to_string(items.size()) + " elements does not fit a fixed array of " +
                  std::to_string(dest.size())));
    for (size_t i = 0; i < items.size(); ++i) unmarshalPlistValue(lax, items[i], dest[i]);
  } else {
    raise(plistTypeMismatchError(typeNameOf<T>(), "array"));
  }
}

template <class T>
void unmarshalDict(bool lax, const ValuePtr& node, T& dest);

}  // namespace detail

// Converts a value into a tree; null when the value is absent (an empty reference or holder).
template <class T>
ValuePtr marshalPlistValue(const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return nullptr;
  } else if constexpr (HasMarshalPlist<T>) {
    auto r = v.MarshalPlist();
    if (!r.has_value()) raise(std::move(r).error());
    return marshalPlistValue(*r);
  } else if constexpr (std::is_same_v<T, Date>) {
    return Value::date(v);
  } else if constexpr (std::is_same_v<T, SysTime>) {
    return Value::date(dateFromSysTime(v));
  } else if constexpr (HasMarshalText<T>) {
    Result<std::string> r = v.MarshalText();
    if (!r) raise(std::move(r).error());
    return Value::string(std::move(*r));
  } else if constexpr (std::is_same_v<T, ValuePtr> || std::is_same_v<T, std::shared_ptr<Value>>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? marshalPlistValue(*v) : nullptr;
  } else if constexpr (IsUniquePtr<T>::value || IsSharedPtr<T>::value) {
    return v ? marshalPlistValue(*v) : nullptr;
  } else if constexpr (std::is_pointer_v<T> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    return v ? marshalPlistValue(*v) : nullptr;
  } else if constexpr (std::is_same_v<T, PlistUID>) {
    return Value::uid(static_cast<uint64_t>(v));
  } else if constexpr (rec::Record<T>) {
    return detail::marshalPlistRecord(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::boolean(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) return Value::integer(static_cast<int64_t>(v));
    else return Value::unsignedInteger(static_cast<uint64_t>(v));
  } else if constexpr (IntEnum<T>) {
    return marshalPlistValue(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    return Value::real(v, false);
  } else if constexpr (std::is_same_v<T, double>) {
    return Value::real(v, true);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value::string(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Value::data(v);
  } else if constexpr (IsStdArray<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) return Value::data(Bytes(v.begin(), v.end()));
    else return marshalSequence(v);
  } else if constexpr (IsVector<T>::value) {
    return marshalSequence(v);
  } else if constexpr (IsMap<T>::value) {
    if constexpr (std::is_same_v<typename T::key_type, std::string>) {
      std::vector<std::string> keys;
      std::vector<ValuePtr> values;
      keys.reserve(v.size());
      values.reserve(v.size());
      for (const auto& [k, x] : v)
        if (auto n = marshalPlistValue(x)) {
          keys.push_back(k);
          values.push_back(std::move(n));
        }
      return Value::dict(std::move(keys), std::move(values));
    } else {
      raise(plistUnsupportedTypeError(typeNameOf<T>()));
    }
  } else {
    raise(plistUnsupportedTypeError(typeNameOf<T>()));
  }
}

// Stores a node into a destination; no node leaves the destination as it is.
template <class T>
void unmarshalPlistValue(bool lax, const ValuePtr& node, T& dest) {
  using namespace detail;
  if (!node) return;
  if constexpr (IsOptional<T>::value) {
    if (!dest) dest.emplace();
    unmarshalPlistValue(lax, node, *dest);
  } else if constexpr (IsUniquePtr<T>::value) {
    if (!dest) dest = std::make_unique<typename T::element_type>();
    unmarshalPlistValue(lax, node, *dest);
  } else if constexpr (IsSharedPtr<T>::value && !std::is_same_v<T, ValuePtr>) {
    if (!dest) dest = std::make_shared<typename T::element_type>();
    unmarshalPlistValue(lax, node, *dest);
  } else if constexpr (std::is_same_v<T, ValuePtr>) {
    dest = plistToGeneric(node);
  } else if constexpr (HasUnmarshalPlist<T>) {
    PlistUnmarshaler u(node, lax);
    Status st = dest.UnmarshalPlist(u);
    if (!st) raise(std::move(st).error());
  } else {
    if (node->isDate()) {
      if constexpr (std::is_same_v<T, Date>) dest = node->dateValue();
      else if constexpr (std::is_same_v<T, SysTime>) dest = sysTimeFromDate(node->dateValue());
      else mismatch(typeNameOf<T>(), node);
      return;
    }
    if constexpr (!DateTime<T> && HasUnmarshalText<T>) {
      if (!node->isString()) mismatch(typeNameOf<T>(), node);
      Status st = dest.UnmarshalText(node->str());
      if (!st) raise(std::move(st).error());
      return;
    } else {
      switch (node->kind()) {
        case Kind::String:
          if constexpr (std::is_same_v<T, std::string>) dest = node->str();
          else if (lax) convertTextToField(node, dest);
          else mismatch(typeNameOf<T>(), node);
          return;
        case Kind::Integer:
          if constexpr (Integer<T> || IntEnum<T>) storeInteger(node->bits(), node, dest);
          else if constexpr (std::is_same_v<T, PlistUID>) dest = PlistUID{node->bits()};
          else mismatch(typeNameOf<T>(), node);
          return;
        case Kind::Uid:
          if constexpr (Integer<T> || IntEnum<T>) storeInteger(node->bits(), node, dest);
          else if constexpr (std::is_same_v<T, PlistUID>) dest = PlistUID{node->bits()};
          else mismatch(typeNameOf<T>(), node);
          return;
        case Kind::Real:
          if constexpr (std::is_floating_point_v<T>) dest = static_cast<T>(node->realValue());
          else mismatch(typeNameOf<T>(), node);
          return;
        case Kind::Boolean:
          if constexpr (std::is_same_v<T, bool>) dest = node->boolValue();
          else mismatch(typeNameOf<T>(), node);
          return;
        case Kind::Data:
          if constexpr (std::is_same_v<T, Bytes>) {
            dest = node->bytes();
          } else if constexpr (IsByteArray<T>::value) {
            const Bytes& b = node->bytes();
            if (b.size() > dest.size())
              raise(Error("plist: data of " + std::to_string(b.size()) + " bytes does not fit a byte array of " +
                          std::to_string(dest.size())));
            std::copy(b.begin(), b.end(), dest.begin());
          } else {
            mismatch(typeNameOf<T>(), node);
          }
          return;
        case Kind::Array:
          unmarshalArray(lax, node, dest);
          return;
        case Kind::Dict:
          unmarshalDict(lax, node, dest);
          return;
        case Kind::Date:
          return;  // handled above
      }
    }
  }
}

namespace detail {
template <class T>
void unmarshalDict(bool lax, const ValuePtr& node, T& dest) {
  if constexpr (IsMap<T>::value) {
    if constexpr (std::is_same_v<typename T::key_type, std::string>) {
      const auto& keys = node->keys();
      const auto& values = node->values();
      for (size_t i = 0; i < keys.size(); ++i) {
        typename T::mapped_type elem{};
        unmarshalPlistValue(lax, values[i], elem);
        dest.insert_or_assign(keys[i], std::move(elem));
      }
    } else {
      raise(Error("plist: cannot use " + typeNameOf<typename T::key_type>() + " as a dictionary key type"));
    }
  } else if constexpr (rec::Record<T>) {
    unmarshalPlistRecord(lax, node, dest);
  } else {
    raise(plistTypeMismatchError(typeNameOf<T>(), kindName(Kind::Dict)));
  }
}
}  // namespace detail

namespace detail {

template <class T>
ValuePtr marshalPlistRecord(const T& r) {
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  rec::forEachKey<T, rec::Form::plist>([&](const rec::KeyInfo& k, const auto& path) {
    rec::Reach how = rec::Reach::value;
    const auto* field = path.forEncoding(r, k.omitMask, how);
    if (how == rec::Reach::nullEmbedded)
      raise(Error("plist: cannot encode field " + std::string(k.name) + " of " + typeNameOf<T>() +
                  " through a null embedded record"));
    if (!field) return;
    if (ValuePtr n = marshalPlistValue(*field)) {
      keys.emplace_back(k.key);
      values.push_back(std::move(n));
    }
  });
  return Value::dict(std::move(keys), std::move(values));
}

template <class T>
void unmarshalPlistRecord(bool lax, const ValuePtr& node, T& r) {
  const auto& keys = node->keys();
  const auto& values = node->values();
  // Key -> value, the last of repeated keys winning; a scan for small dictionaries.
  std::unordered_map<std::string_view, size_t> index;
  if (keys.size() > 16) {
    index.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) index.insert_or_assign(std::string_view(keys[i]), i);
  }
  auto lookup = [&](std::string_view key) -> const ValuePtr* {
    if (keys.size() > 16) {
      auto it = index.find(key);
      return it == index.end() ? nullptr : &values[it->second];
    }
    for (size_t i = keys.size(); i-- > 0;)
      if (keys[i] == key) return &values[i];
    return nullptr;
  };
  rec::forEachKey<T, rec::Form::plist>([&](const rec::KeyInfo& k, const auto& path) {
    if (const ValuePtr* v = lookup(k.key)) unmarshalPlistValue(lax, *v, path.forDecoding(r));
  });
}

}  // namespace detail

// Entry points that return failures as errors instead of raising them.
template <class T>
Result<ValuePtr> toPlist(const T& value) {
  try {
    ValuePtr n = marshalPlistValue(value);
    if (!n) return fail(errPlistNothingToEncode);
    return n;
  } catch (detail::Raise& r) {
    return fail(std::move(r.err));
  }
}
template <class T>
Status fromPlist(const ValuePtr& tree, T& dest, bool lax = false) {
  try {
    unmarshalPlistValue(lax, tree, dest);
  } catch (detail::Raise& r) {
    return fail(std::move(r.err));
  }
  return ok();
}

}  // namespace tovrax::plist
