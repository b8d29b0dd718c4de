// Keyed archives: object graphs in the layout of Foundation's NSKeyedArchiver, stored as a property
// list. `archiveObject` writes one value as such an archive (binary property list); `unarchiveObjects`
// reads one back into values.
//
// Values are held by `ArchiveValue`, a holder of any copyable C++ value identified by its exact type:
//   archivable primitives   std::string, bool, int32_t, int64_t, uint64_t, float, double, Bytes
//   generic containers      ArchiveList (list), ArchiveDict (text-keyed dictionary)
//   archived classes        the records of plist/archived_classes.h and plist/testrun_config.h
// and, when decoding, the property-list scalars as stored (text, bool, int64_t for signed and
// uint64_t for unsigned integers, double or float for reals, Bytes), lists, dictionaries and the
// decoded records (ArchivedError, ArchivedDate, ...).
//
//   auto bytes = archiveObject("_requestChannelWithCode:identifier:");
//   auto values = unarchiveObjects(*bytes);   // values->at(0).get<std::string>()
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "plist/value.h"

namespace tovrax::plist {

class ArchiveValue;
using ArchiveList = std::vector<ArchiveValue>;
// Dictionaries are ordered by key: the encoder writes keys in this order.
using ArchiveDict = std::map<std::string, ArchiveValue>;

class ArchiveValue {
 public:
  ArchiveValue() = default;  // empty: no value at all (refused by the encoder)
  ArchiveValue(std::string s) : v_(std::move(s)) {}  // NOLINT: texts convert implicitly
  ArchiveValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  ArchiveValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  // Any other value is held as its own type. 64-bit integers are held as int64_t or uint64_t
  // whatever their spelling (long long, unsigned long, ...), so that they archive alike.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ArchiveValue> &&
             !std::is_same_v<std::remove_cvref_t<T>, std::any> &&
             !std::is_convertible_v<T, std::string_view>)
  ArchiveValue(T&& v) : v_(normalize(std::forward<T>(v))) {}  // NOLINT

  bool empty() const { return !v_.has_value(); }
  const std::type_info& type() const { return v_.type(); }
  // The held value when it is exactly of type T, else null.
  template <class T>
  const T* get() const {
    return std::any_cast<T>(&v_);
  }
  template <class T>
  bool is() const {
    return get<T>() != nullptr;
  }

  // Shortcuts for the decoded kinds.
  const std::string* asString() const { return get<std::string>(); }
  const ArchiveList* asList() const { return get<ArchiveList>(); }
  const ArchiveDict* asDict() const { return get<ArchiveDict>(); }
  const Bytes* asBytes() const { return get<Bytes>(); }
  // Any integer kind that fits.
  std::optional<int64_t> asInt() const;
  std::optional<uint64_t> asUint() const;

 private:
  template <class T>
  static auto normalize(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool> && sizeof(D) == 8) {
      if constexpr (std::is_signed_v<D>) return static_cast<int64_t>(v);
      else return static_cast<uint64_t>(v);
    } else {
      return D(std::forward<T>(v));
    }
  }
  std::any v_;
};

// The readable name of a value's type, as in the unsupported-type error ("int8", "ArchivedDate").
std::string archiveTypeName(const ArchiveValue& v);

// The default text of a value: texts as they are, integers in decimal, reals in their shortest form
// ("1.5", "1e+06"), lists "[a b]", dictionaries "map[k:v]", records by their own text form.
std::string archiveValueText(const ArchiveValue& v);

// ---- errors ----
// Identities of keyed-archive failures; each error has a text of its own.
inline const Sentinel errArchiveUnsupportedType{"keyed archive: unsupported value type"};
inline const Sentinel errArchiveInvalid{"keyed archive: invalid archive"};
inline const Sentinel errArchiveUnknownClass{"keyed archive: unknown class"};

// Bounds on decoding. References are followed without sharing (an entry referred to twice is decoded
// twice), so a small hostile archive can describe an enormous or endless graph: decoding stops at
// a reference cycle, at `maxDepth` nested objects, or after `maxObjects` decoded values (fewer for
// a small document: 16 for each of its bytes and 4096 more).
struct UnarchiveLimits {
  size_t maxDepth = 256;
  size_t maxObjects = size_t{1} << 20;
};

// ---- entry points ----
// The value as a keyed archive in binary property-list form. Fails on a value (at any depth) that
// has no archive form.
Result<Bytes> archiveObject(const ArchiveValue& value);
// The archive dictionary before it is written ($archiver, $version, $top, $objects).
Result<ValuePtr> buildArchiveGraph(const ArchiveValue& value);

// The top objects of an archive in any property-list form: the "root" object alone, or the objects
// "$0", "$1", ... in that order. Every failure, including a malformed graph, is an error; nothing
// partial is returned.
Result<ArchiveList> unarchiveObjects(ByteView bytes, const UnarchiveLimits& limits = {});

// The root object of a keyed archive as plain values, without decoding classes: each UID replaced
// by the object it names, an archived dictionary ("NS.keys" with "NS.objects") as a dictionary, an
// archived list ("NS.objects" alone) as its array, "$class" entries left out; "$null", UID 0, a
// dangling UID, a reference cycle and anything deeper than `maxDepth` levels resolve to nothing.
// Every shared object (one UID named often, or a container the document stores once and refers
// to many times) is resolved once, so the work and the result stay in proportion to the document.
// Null when the bytes are no archive (no "$top" dictionary, or no "$objects").
ValuePtr resolveKeyedArchive(ByteView bytes, int maxDepth = 24);

}  // namespace tovrax::plist
