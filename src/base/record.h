// Record descriptors. A record type lists its fields once, in declaration order:
//
//   struct DeviceInfo {
//     std::string name;
//     uint64_t size = 0;
//     Common common;                       // a record whose fields are promoted
//     static constexpr auto fields() {
//       return std::tuple{
//           rec::field("DeviceName", &DeviceInfo::name, {.json = "deviceName", .omitEmpty = true}),
//           rec::field("Size", &DeviceInfo::size, {.json = "size", .jsonText = true}),
//           rec::field("Common", &DeviceInfo::common, {.embed = true}),
//       };
//     }
//   };
//
// The first argument is the field's own name and the default key of both forms. Options:
//   .json / .plist      the key in that form; empty = the field's name; "-" = never written or read
//   .omitEmpty          leave the field out of both forms when it is empty (see isEmpty)
//   .jsonOmitEmpty / .plistOmitEmpty   the same for one form only
//   .embed              the field is a record (or an optional / unique_ptr / shared_ptr of one) whose
//                       fields are promoted into this one; its own key is not used. When two fields
//                       reach the same key, the least deeply embedded wins; among equally deep ones the
//                       last declared wins. Its omit option covers every promoted field.
//   .jsonText           JSON only: a number, boolean or string is written and read as JSON text inside
//                       a string (as Go's ",string").
// The JSON codec (base/json.h) and the property-list conversion (src/plist) are driven by this.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovrax::rec {

struct Opts {
  std::string_view json{};
  std::string_view plist{};
  bool omitEmpty = false;
  bool jsonOmitEmpty = false;
  bool plistOmitEmpty = false;
  bool embed = false;
  bool jsonText = false;
};

enum class Form { json, plist };

template <class T, class M>
struct Field {
  using Owner = T;
  using Type = M;
  std::string_view name;
  M T::*member;
  Opts opts;

  constexpr std::string_view key(Form f) const {
    std::string_view k = f == Form::json ? opts.json : opts.plist;
    return k.empty() ? name : k;
  }
  constexpr bool skipped(Form f) const { return key(f) == "-"; }
  constexpr bool omitEmpty(Form f) const {
    return opts.omitEmpty || (f == Form::json ? opts.jsonOmitEmpty : opts.plistOmitEmpty);
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Opts opts = {}) {
  return Field<T, M>{name, member, opts};
}

template <class T>
concept Record = requires { T::fields(); };

// ---------- kinds

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsSmartPtr : std::false_type {};
template <class T, class D> struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class T, size_t N> struct IsStdArray<std::array<T, N>> : std::true_type {};
}  // namespace detail

template <class T> inline constexpr bool isOptional = detail::IsOptional<T>::value;
template <class T> inline constexpr bool isSmartPtr = detail::IsSmartPtr<T>::value;
template <class T> inline constexpr bool isStdArray = detail::IsStdArray<T>::value;

// What an embedded field points at: the record itself, or the record behind an optional or pointer.
template <class M>
struct Embed {
  static constexpr bool ok = false;
};
template <Record R>
struct Embed<R> {
  static constexpr bool ok = true;
  static constexpr bool reference = false;
  using Target = R;
  static const R* get(const R& m) { return &m; }
  static R* get(R& m) { return &m; }
  static R& make(R& m) { return m; }
};
template <Record R>
struct Embed<std::optional<R>> {
  static constexpr bool ok = true;
  static constexpr bool reference = true;
  using Target = R;
  static const R* get(const std::optional<R>& m) { return m ? &*m : nullptr; }
  static R* get(std::optional<R>& m) { return m ? &*m : nullptr; }
  static R& make(std::optional<R>& m) {
    if (!m) m.emplace();
    return *m;
  }
};
template <Record R>
struct Embed<std::unique_ptr<R>> {
  static constexpr bool ok = true;
  static constexpr bool reference = true;
  using Target = R;
  static const R* get(const std::unique_ptr<R>& m) { return m.get(); }
  static R* get(std::unique_ptr<R>& m) { return m.get(); }
  static R& make(std::unique_ptr<R>& m) {
    if (!m) m = std::make_unique<R>();
    return *m;
  }
};
template <Record R>
struct Embed<std::shared_ptr<R>> {
  static constexpr bool ok = true;
  static constexpr bool reference = true;
  using Target = R;
  static const R* get(const std::shared_ptr<R>& m) { return m.get(); }
  static R* get(std::shared_ptr<R>& m) { return m.get(); }
  static R& make(std::shared_ptr<R>& m) {
    if (!m) m = std::make_shared<R>();
    return *m;
  }
};

// Emptiness as the omit options see it: false, zero numbers (NaN is not empty), empty text, empty
// lists, arrays and maps, absent optionals, null pointers and null generic holders (any type with
// is_null()). Records, time points and everything else are never empty.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (isOptional<T>) {
    return !v.has_value();
  } else if constexpr (isSmartPtr<T>) {
    return v == nullptr;
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (requires { v.is_null(); }) {
    return v.is_null();
  } else if constexpr (requires { v.size(); }) {
    return v.size() == 0;
  } else {
    return false;
  }
}

// ---------- direct fields

// Calls fn(field) for each field the record declares, in order (embedded records not expanded).
template <Record T, class Fn>
void forEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::fields());
}

// ---------- promoted key tables

// One key of a record in one form, after embedded records are expanded and conflicts resolved.
struct KeyInfo {
  std::string_view key;   // the object / dictionary key
  std::string_view name;  // the field's own name
  size_t depth;           // 1 for a direct field, +1 per embedded record on the way
  uint64_t omitMask;      // bit i: the field reached at step i is left out when empty
  Opts opts;              // the options of the field itself
  size_t index;           // position in the table
  size_t leaf;            // position among all fields before conflicts were resolved
};

// How a field was reached while encoding.
enum class Reach {
  value,         // there is a value to write
  omitted,       // an omit-flagged step on the way was empty
  nullEmbedded,  // an embedded optional or pointer on the way is null (and was not omit-flagged)
};

// The way from a record of type Root down to one (possibly promoted) field.
template <class Root, class... Steps>
struct FieldPath {
  std::tuple<Steps...> steps;
  static constexpr size_t length = sizeof...(Steps);
  using Leaf = std::tuple_element_t<length - 1, std::tuple<Steps...>>;
  using Type = typename Leaf::Type;

  const Leaf& leaf() const { return std::get<length - 1>(steps); }

  // Reaches the field for writing it out, applying the omit mask step by step.
  const Type* forEncoding(const Root& r, uint64_t omitMask, Reach& how) const { return enc<0>(r, omitMask, how); }
  // Reaches the field for storing into it, creating null embedded optionals / pointers on the way.
  Type& forDecoding(Root& r) const { return dec<0>(r); }
  // The field if every embedded step on the way is present; null otherwise. Creates nothing.
  const Type* find(const Root& r) const {
    Reach how;
    return enc<0>(r, 0, how);
  }

 private:
  template <size_t I, class Cur>
  const Type* enc(const Cur& cur, uint64_t mask, Reach& how) const {
    const auto& f = std::get<I>(steps);
    const auto& v = cur.*(f.member);
    if (((mask >> I) & 1) && isEmpty(v)) {
      how = Reach::omitted;
      return nullptr;
    }
    if constexpr (I + 1 == length) {
      how = Reach::value;
      return &v;
    } else {
      const auto* inner = Embed<std::decay_t<decltype(v)>>::get(v);
      if (!inner) {
        how = Reach::nullEmbedded;
        return nullptr;
      }
      return enc<I + 1>(*inner, mask, how);
    }
  }
  template <size_t I, class Cur>
  Type& dec(Cur& cur) const {
    const auto& f = std::get<I>(steps);
    auto& v = cur.*(f.member);
    if constexpr (I + 1 == length) {
      return v;
    } else {
      return dec<I + 1>(Embed<std::decay_t<decltype(v)>>::make(v));
    }
  }
};

namespace detail {

template <class Root, Form F, class Cur, class Fn, class... Prev>
void walk(const std::tuple<Prev...>& prefix, uint64_t mask, size_t& counter, Fn& fn);

template <class Root, Form F, class Fn, class... Prev, class O, class M>
void walkOne(const std::tuple<Prev...>& prefix, uint64_t mask, size_t& counter, Fn& fn, const Field<O, M>& f) {
  if (f.skipped(F)) return;
  constexpr size_t depth = sizeof...(Prev);
  static_assert(depth < 64, "records embedded too deeply");
  uint64_t m = mask | (f.omitEmpty(F) ? (uint64_t{1} << depth) : 0);
  auto path = std::tuple_cat(prefix, std::tuple<Field<O, M>>(f));
  if constexpr (Embed<M>::ok) {
    if (f.opts.embed) {
      walk<Root, F, typename Embed<M>::Target>(path, m, counter, fn);
      return;
    }
  }
  fn(counter++, f, m, depth + 1, FieldPath<Root, Prev..., Field<O, M>>{path});
}

template <class Root, Form F, class Cur, class Fn, class... Prev>
void walk(const std::tuple<Prev...>& prefix, uint64_t mask, size_t& counter, Fn& fn) {
  std::apply([&](const auto&... f) { (walkOne<Root, F>(prefix, mask, counter, fn, f), ...); }, Cur::fields());
}

bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace detail

// The resolved key table of a record in one form, built once per type and form.
struct Table {
  std::vector<KeyInfo> keys;   // in table order (a winning later field takes the place at the end)
  std::vector<int> byLeaf;     // leaf position -> index in keys, or -1 when it lost or is skipped
  std::vector<size_t> inLeafOrder;  // indexes of keys in declaration order

  // The index of the key, or -1. With foldCase, an exact match is preferred, then the first key
  // equal under ASCII case folding (as JSON member names are matched).
  int find(std::string_view key, bool foldCase = false) const {
    for (const KeyInfo& k : keys)
      if (k.key == key) return static_cast<int>(k.index);
    if (foldCase)
      for (size_t i : inLeafOrder)
        if (detail::equalFoldAscii(keys[i].key, key)) return static_cast<int>(i);
    return -1;
  }
  std::vector<KeyInfo> keysInLeafOrder() const {
    std::vector<KeyInfo> v;
    for (size_t i : inLeafOrder) v.push_back(keys[i]);
    return v;
  }
};

template <Record T, Form F>
const Table& table() {
  static const Table t = [] {
    std::vector<KeyInfo> all;
    size_t counter = 0;
    auto collect = [&](size_t leaf, const auto& f, uint64_t mask, size_t depth, const auto&) {
      all.push_back(KeyInfo{f.key(F), f.name, depth, mask, f.opts, 0, leaf});
    };
    detail::walk<T, F, T>(std::tuple<>{}, 0, counter, collect);
    Table out;
    for (const KeyInfo& e : all) {
      bool shallower = false;
      for (const KeyInfo& k : out.keys)
        if (k.key == e.key && k.depth < e.depth) shallower = true;
      if (shallower) continue;
      std::erase_if(out.keys, [&](const KeyInfo& k) { return k.key == e.key; });
      out.keys.push_back(e);
    }
    out.byLeaf.assign(counter, -1);
    for (size_t i = 0; i < out.keys.size(); ++i) {
      out.keys[i].index = i;
      out.byLeaf[out.keys[i].leaf] = static_cast<int>(i);
    }
    for (int i : out.byLeaf)
      if (i >= 0) out.inLeafOrder.push_back(static_cast<size_t>(i));
    return out;
  }();
  return t;
}

// Calls fn(const KeyInfo&, const FieldPath<T, ...>& path) for every key of the record in that form,
// in declaration order (embedded fields at the place of their embedding field).
template <Record T, Form F, class Fn>
void forEachKey(Fn&& fn) {
  const Table& t = table<T, F>();
  size_t counter = 0;
  auto visit = [&](size_t leaf, const auto&, uint64_t, size_t, const auto& path) {
    int i = t.byLeaf[leaf];
    if (i >= 0) fn(t.keys[static_cast<size_t>(i)], path);
  };
  detail::walk<T, F, T>(std::tuple<>{}, 0, counter, visit);
}

// ---------- names for error texts

std::string demangle(const char* mangled);
// The type's name without namespaces ("DeviceInfo").
std::string shortName(const char* mangled);
template <class T>
std::string shortTypeName() {
  return shortName(typeid(T).name());
}

}  // namespace tovrax::rec
