// The property-list value tree shared by every property-list form (binary, XML, OpenStep and
// GNUstep text), the error kinds of the codecs, and the small helpers the readers and writers share.
//
// A tree is made of immutable `Value` nodes held by `ValuePtr` (shared ownership): a reader may hand
// out one node for an object that a document references several times, so a tree is a DAG, never a
// cycle. Build trees with the factories (`Value::dict({{"Key", 1}, {"Name", "x"}})`,
// `Value::array({...})`) and read them with the accessors (`v->get("Key")`, `asString()`, `asUint()`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tovrax {

// The same aliases as base/bytes.h (an identical alias may be declared twice).
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

namespace plist {

// The form of a property-list document. On output Auto means binary; on input it means that no form
// was recognised.
enum class PlistFormat : int { Auto = 0, Xml = 1, Binary = 2, OpenStep = 3, GNUstep = 4 };

// An instant with the time zone it is shown in (a fixed offset east of UTC, in seconds).
struct Date {
  int64_t seconds = 0;     // since 1970-01-01T00:00:00 UTC
  int32_t nanos = 0;       // 0 .. 999,999,999, always added to seconds
  int32_t zoneOffset = 0;  // 0 for UTC

  static Date fromUnix(int64_t seconds, int32_t nanos = 0) { return Date{seconds, nanos, 0}; }
  // The same instant in UTC.
  Date utc() const { return Date{seconds, nanos, 0}; }
  bool sameInstant(const Date& o) const { return seconds == o.seconds && nanos == o.nanos; }
  friend bool operator==(const Date&, const Date&) = default;
};

// An archive object reference: a UID node (never equal to an integer). PlistUID{7}; the number is
// static_cast<uint64_t>(uid). Zero counts as empty for the omit-if-empty option.
enum class PlistUID : uint64_t {};

class Value;
using ValuePtr = std::shared_ptr<const Value>;

// The nine node kinds.
enum class Kind : uint8_t { Dict, Array, String, Integer, Real, Boolean, Uid, Data, Date };

// The kind name used in conversion errors: "dictionary", "array", "string", "integer", "real",
// "boolean", "UID", "data", "date".
std::string_view kindName(Kind k);

// A node's identity: equal keys mean the binary writer may write the nodes once. Typed, so keys of
// different kinds or widths never compare equal; containers are identified by their own address.
// Strings and data refer to the node's content, so a key lives no longer than its node.
struct IdentityKey {
  Kind kind = Kind::Dict;
  uint8_t flavor = 0;   // integer: 1 signed; real: 1 wide
  uint64_t bits = 0;    // integer value, real bit pattern, boolean, UID, date seconds
  int64_t extra = 0;    // date: nanos and zone offset packed
  const void* ptr = nullptr;  // container node; string/data content start
  size_t len = 0;             // string/data content length

  bool operator==(const IdentityKey& o) const;
};
struct IdentityKeyHash {
  size_t operator()(const IdentityKey& k) const;
};

// CRC-32 (IEEE) of bytes: the hash of a data node's identity.
uint32_t crc32Ieee(ByteView bytes);

// A value for the factories: anything that can become a node, converted implicitly, so trees read
// like literals: Value::dict({{"Label", "tovrax"}, {"Count", 3}, {"Items", Value::array({1, 2})}}).
class Item {
 public:
  Item(ValuePtr v) : v_(std::move(v)) {}  // NOLINT
  Item(const char* s);                    // NOLINT
  Item(std::string s);                    // NOLINT
  Item(std::string_view s);               // NOLINT
  Item(bool b);                           // NOLINT
  Item(double d);                         // NOLINT
  Item(const Bytes& b);                   // NOLINT
  Item(Date d);                           // NOLINT
  Item(PlistUID u);                       // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Item(T v)  // NOLINT
      : v_(std::is_signed_v<T> ? makeSigned(static_cast<int64_t>(v)) : makeUnsigned(static_cast<uint64_t>(v))) {}

  const ValuePtr& ptr() const& { return v_; }
  ValuePtr ptr() && { return std::move(v_); }

 private:
  static ValuePtr makeSigned(int64_t v);
  static ValuePtr makeUnsigned(uint64_t v);
  ValuePtr v_;
};

class Value {
 public:
  struct DictBody {
    std::vector<std::string> keys;
    std::vector<ValuePtr> values;
  };

  // ---- factories ----
  static ValuePtr string(std::string s);
  static ValuePtr integer(int64_t v);           // signed
  static ValuePtr unsignedInteger(uint64_t v);  // unsigned
  static ValuePtr integerBits(uint64_t bits, bool isSigned);
  static ValuePtr real(double v, bool wide = true);
  static ValuePtr boolean(bool b);
  static ValuePtr uid(uint64_t v);
  static ValuePtr data(Bytes b);
  static ValuePtr date(Date d);
  static ValuePtr array(std::vector<ValuePtr> items);
  // A null ValuePtr among the items or entries is left out, so optional parts can be passed as
  // null: Value::dict({{"Label", label}, {"HostID", hostId.empty() ? nullptr : Value::string(hostId)}}).
  static ValuePtr array(std::initializer_list<Item> items);
  static ValuePtr dict(std::initializer_list<std::pair<std::string_view, Item>> entries);
  // Keys and values are taken as given (parallel, equal length; repeated keys are kept).
  static ValuePtr dict(std::vector<std::string> keys, std::vector<ValuePtr> values);
  static ValuePtr emptyDict() { return dict(std::vector<std::string>{}, std::vector<ValuePtr>{}); }

  // The value as JSON (so records holding a ValuePtr encode): data as base64 text, dates as
  // RFC 3339 text, UIDs as numbers.
  nlohmann::ordered_json MarshalJSON() const;

  // ---- kind ----
  Kind kind() const { return kind_; }
  std::string_view typeName() const { return kindName(kind_); }
  IdentityKey identity() const;
  bool isDict() const { return kind_ == Kind::Dict; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isString() const { return kind_ == Kind::String; }
  bool isInteger() const { return kind_ == Kind::Integer; }
  bool isReal() const { return kind_ == Kind::Real; }
  bool isBoolean() const { return kind_ == Kind::Boolean; }
  bool isUid() const { return kind_ == Kind::Uid; }
  bool isData() const { return kind_ == Kind::Data; }
  bool isDate() const { return kind_ == Kind::Date; }

  // ---- raw content (valid for the matching kind; neutral values otherwise) ----
  // Integer: the 64-bit pattern and whether it is signed (two's complement). UID: the value.
  uint64_t bits() const { return bits_; }
  bool isSigned() const { return kind_ == Kind::Integer && flag_; }
  // Real: the value and whether it is a 64-bit (wide) real; a narrow real came from, or is written
  // as, a 32-bit float.
  double realValue() const { return real_; }
  bool isWide() const { return kind_ == Kind::Real && flag_; }
  bool boolValue() const { return kind_ == Kind::Boolean && flag_; }
  // String text (UTF-8); empty for other kinds.
  const std::string& str() const;
  // Data bytes; empty for other kinds.
  const Bytes& bytes() const;
  // Date; the zero Date for other kinds.
  const Date& dateValue() const { return date_; }
  // Array elements; empty for other kinds.
  const std::vector<ValuePtr>& items() const;
  // Dictionary keys and values (parallel); empty for other kinds.
  const std::vector<std::string>& keys() const;
  const std::vector<ValuePtr>& values() const;
  size_t size() const;  // entries of a dictionary, elements of an array, else 0

  // ---- convenient accessors ----
  // The value under a dictionary key (the last entry for a repeated key); null when this is not a
  // dictionary or the key is absent.
  ValuePtr get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }
  // Follows dictionary keys; null as soon as one step is missing.
  ValuePtr getPath(std::initializer_list<std::string_view> path) const;
  // The element at index i of an array, or null.
  ValuePtr at(size_t i) const;

  std::optional<std::string_view> asString() const;
  // An integer that fits: asUint refuses negative signed values, asInt unsigned values above INT64_MAX.
  std::optional<uint64_t> asUint() const;
  std::optional<int64_t> asInt() const;
  // Reals, and integers as a float.
  std::optional<double> asReal() const;
  std::optional<bool> asBool() const;
  std::optional<Date> asDate() const;
  std::optional<uint64_t> asUid() const;
  const Bytes* asData() const { return kind_ == Kind::Data ? &bytes() : nullptr; }

  // Key lookups with a default, for reading device replies.
  std::string getString(std::string_view key, std::string_view def = {}) const;
  uint64_t getUint(std::string_view key, uint64_t def = 0) const;
  int64_t getInt(std::string_view key, int64_t def = 0) const;
  bool getBool(std::string_view key, bool def = false) const;

  // Structural equality: same kind, same flags and content, dictionaries entry by entry in order.
  bool equals(const Value& o) const;

  // ---- dictionary sort interface (Len, Less, Swap): keys by unsigned bytes, shorter prefix first ----
  size_t len() const { return size(); }
  bool less(size_t i, size_t j) const;
  // Entry order sorted by key, without touching the node (what the sorting writers walk).
  std::vector<uint32_t> sortedOrder() const;
  // Sorting in place is for trees the caller owns exclusively (freshly built, not yet shared).
  void swap(size_t i, size_t j);
  void sortKeys();

  // Use the factories; public only for std::make_shared.
  struct Private {};
  Value(Private, Kind k) : kind_(k) {}

 private:
  Kind kind_;
  bool flag_ = false;
  uint64_t bits_ = 0;
  double real_ = 0;
  Date date_{};
  std::variant<std::monostate, std::string, Bytes, std::vector<ValuePtr>, DictBody> body_;
};

// Whether a walk that copies shared nodes (into JSON, say) stays in proportion to the tree: the
// nodes on every path through it are at most `factor` times the distinct nodes and their entries,
// plus `slack`. A reader hands out one node for an object its document names many times, so a
// few hundred bytes can describe a tree of billions of paths; a tree nested deeper than the
// writers accept also fails.
bool expandsModestly(const Value& root, uint64_t factor = 16, uint64_t slack = 4096);

// The same check for a writer, which copies a shared node for each reference, folded into the
// walk it makes anyway: it asks before entering each child. Only a container that more than one
// pointer holds may be shared, and the first such one has the whole tree measured, once; a tree
// that shares nothing (most documents) costs a look at each container's holder count.
class ShareGuard {
 public:
  explicit ShareGuard(const Value& root) : root_(root) {}
  // False once the tree is known to share its nodes too often to be written path by path.
  bool admits(const ValuePtr& child) {
    if (measured_ || child.use_count() <= 1 || (!child->isDict() && !child->isArray())) return modest_;
    measured_ = true;
    modest_ = expandsModestly(root_);
    return modest_;
  }
  static constexpr std::string_view kRefusal = "plist: the tree shares its nodes too often to be written";

 private:
  const Value& root_;
  bool measured_ = false;
  bool modest_ = true;
};

// Deep structural comparison of two (possibly null) trees.
bool equalTrees(const ValuePtr& a, const ValuePtr& b);

// Normalises a freshly parsed dictionary: the first occurrence of a key fixes its position, a later
// one replaces the value there. Unique keys in first-seen order, each with its last value.
ValuePtr buildPlistDict(std::vector<std::string> keys, std::vector<ValuePtr> values);
// A dictionary that is exactly {"CF$UID": integer} becomes a UID node; with lax also
// {"CF$UID": "<decimal below 2^64>"}. Anything else is returned unchanged.
ValuePtr collapseUidDict(const ValuePtr& dict, bool lax);

// ---- error kinds ----
// Identities of the codec failures; the payloads below say which form and where.
inline const Sentinel errPlistNotRecognized{"plist: not a property list"};
inline const Sentinel errPlistMalformed{"plist: malformed property list"};
inline const Sentinel errPlistUnsupportedType{"plist: unsupported type"};
inline const Sentinel errPlistTypeMismatch{"plist: type mismatch"};

// Payload of errPlistNotRecognized / errPlistMalformed.
struct PlistFormatError {
  bool recognized = false;  // false: not a property list of this form; true: malformed
  std::string format;       // "binary", "XML", "text", or empty for an empty input
  int64_t position = -1;    // byte offset in the input where known, else -1
};
// Payload of errPlistUnsupportedType.
struct PlistUnsupportedType {
  std::string type;
};
// Payload of errPlistTypeMismatch.
struct PlistTypeMismatch {
  std::string destinationType;
  std::string kind;  // the node's kind name
};

// "plist: input is not in <format> property-list form[: cause]".
Error plistNotRecognizedError(std::string_view format, std::optional<Error> cause = std::nullopt);
// "plist: malformed <format> property list[: cause]"; position -1 when unknown.
Error plistMalformedError(std::string_view format, std::optional<Error> cause = std::nullopt,
                          int64_t position = -1);
// "plist: unsupported type <type>".
Error plistUnsupportedTypeError(std::string_view type);
// "plist: cannot store <kind> into a value of type <type>".
Error plistTypeMismatchError(std::string_view destinationType, std::string_view kind);

// ---- character sets of the text forms ----
// A set of the characters 0..255 as four 64-bit words: c is bit (c mod 64) of word (c div 64).
class PlistCharSet {
 public:
  constexpr PlistCharSet() = default;
  // Every byte of `chars` is in the set.
  constexpr explicit PlistCharSet(std::string_view chars) {
    for (unsigned char c : chars) add(c);
  }
  constexpr PlistCharSet& add(unsigned char c) {
    words_[c >> 6] |= uint64_t{1} << (c & 63);
    return *this;
  }
  constexpr PlistCharSet& addRange(unsigned char lo, unsigned char hi) {
    for (unsigned c = lo; c <= hi; ++c) add(static_cast<unsigned char>(c));
    return *this;
  }
  constexpr bool ContainsByte(uint8_t c) const { return (words_[c >> 6] >> (c & 63)) & 1; }
  constexpr bool Contains(char32_t c) const { return c <= 255 && ContainsByte(static_cast<uint8_t>(c)); }
  // The character when contained, else -1 (a mapping pass drops it).
  constexpr int32_t Map(char32_t c) const { return Contains(c) ? static_cast<int32_t>(c) : -1; }
  constexpr uint64_t word(int i) const { return words_[i]; }

 private:
  uint64_t words_[4] = {0, 0, 0, 0};
};

}  // namespace plist
}  // namespace tovrax
