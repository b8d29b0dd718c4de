/*
 * Builds the property-list nodes and answers questions about them: lookup, conversion, comparison,
 * sorting and how far shared nodes would expand. A factory makes a node of one kind and fills the
 * field that kind uses, with text, data and containers in the variant `body_`; after that the node
 * is handed out as pointer-to-const. Accessors check the kind and give null, an empty value or the
 * caller's default on a mismatch, so lookups can be chained without tests. Identity keys and
 * `equals` are two separate notions of sameness. The last part turns parsed entries into
 * dictionaries or UID nodes and builds the codec errors.
 */
#include "plist/value.h"

#include "plist/form_util.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include <zlib.h>

namespace tovrax::plist {

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Dict: return "dictionary";
    case Kind::Array: return "array";
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Real: return "real";
    case Kind::Boolean: return "boolean";
    case Kind::Uid: return "UID";
    case Kind::Data: return "data";
    case Kind::Date: return "date";
  }
  return "unknown";
}

uint32_t crc32Ieee(ByteView bytes) {
  // The call with `Z_NULL` yields zlib's starting value, which is also the result for empty input.
  // Feeding each chunk's result into the next call gives the same checksum as one pass over all
  // the bytes.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {  // zlib takes a 32-bit length
    uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

bool IdentityKey::operator==(const IdentityKey& o) const {
  // Signed 5 and unsigned 5 have the same bits but a different flavor, so they stop here. The same
  // holds for a wide and a narrow real.
  if (kind != o.kind || flavor != o.flavor) return false;
  switch (kind) {
    case Kind::Dict:
    case Kind::Array:
      return ptr == o.ptr;
    case Kind::String:
    case Kind::Data:
      // The length test comes first so that `memcmp` never reads past the shorter content, and
      // empty content skips it because an empty vector's data pointer may be null.
      return len == o.len && (len == 0 || std::memcmp(ptr, o.ptr, len) == 0);
    default:
      return bits == o.bits && extra == o.extra;
  }
}

// Must agree with `operator==`: whatever compares equal there has to hash alike. That is why
// strings and data are hashed by content, so two nodes with the same text meet in one bucket,
// while containers are hashed by address.
size_t IdentityKeyHash::operator()(const IdentityKey& k) const {
  uint64_t h;
  switch (k.kind) {
    case Kind::Dict:
    case Kind::Array:
      h = reinterpret_cast<uintptr_t>(k.ptr);
      break;
    case Kind::Data:
      h = crc32Ieee(ByteView(static_cast<const uint8_t*>(k.ptr), k.len));
      break;
    case Kind::String: {
      h = std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(k.ptr), k.len));
      break;
    }
    default:
      h = k.bits ^ (static_cast<uint64_t>(k.extra) * 0x9E3779B97F4A7C15ull);
  }
  // Kind and flavor go into the hash too, so that a UID 7, a signed 7 and an unsigned 7, all with
  // the same bits, spread apart.
  h ^= (static_cast<uint64_t>(k.kind) << 8 | k.flavor) * 0xC2B2AE3D27D4EB4Full;
  // Mix every bit into the low ones: aligned addresses and small integers differ only in a few.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

// ---- Item ----
Item::Item(const char* s) : v_(Value::string(std::string(s))) {}
Item::Item(std::string s) : v_(Value::string(std::move(s))) {}
Item::Item(std::string_view s) : v_(Value::string(std::string(s))) {}
// String literals reach the `const char*` constructor instead of this one. Without that overload a
// literal would become a boolean, since pointer-to-bool is a built-in conversion and beats the one
// to a string class.
Item::Item(bool b) : v_(Value::boolean(b)) {}
// Always a wide real; a narrow one has to be made with `Value::real(x, false)` and passed as a
// node.
Item::Item(double d) : v_(Value::real(d, true)) {}
Item::Item(const Bytes& b) : v_(Value::data(b)) {}
Item::Item(Date d) : v_(Value::date(d)) {}
Item::Item(PlistUID u) : v_(Value::uid(static_cast<uint64_t>(u))) {}
ValuePtr Item::makeSigned(int64_t v) { return Value::integer(v); }
ValuePtr Item::makeUnsigned(uint64_t v) { return Value::unsignedInteger(v); }

// ---- factories ----
namespace {
// Returns a pointer to a non-const node so that the factory can fill it in; the conversion to
// `ValuePtr` on return ends that. Kinds that keep their content outside `body_` leave the variant
// at `monostate`.
std::shared_ptr<Value> make(Kind k) { return std::make_shared<Value>(Value::Private{}, k); }
// The accessors return references, so a kind mismatch needs something that outlives the call;
// these shared empties serve for it.
const std::string kEmptyString;
const Bytes kEmptyBytes;
const std::vector<ValuePtr> kEmptyNodes;
const std::vector<std::string> kEmptyKeys;
}  // namespace

ValuePtr Value::string(std::string s) {
  auto v = make(Kind::String);
  v->body_ = std::move(s);
  return v;
}
// The sign is kept only in the flag: -1 signed and 2^64-1 unsigned have the same bits, and readers
// of `bits_` must consult `flag_` to tell them apart.
ValuePtr Value::integerBits(uint64_t bits, bool isSigned) {
  auto v = make(Kind::Integer);
  v->bits_ = bits;
  v->flag_ = isSigned;
  return v;
}
ValuePtr Value::integer(int64_t x) { return integerBits(static_cast<uint64_t>(x), true); }
ValuePtr Value::unsignedInteger(uint64_t x) { return integerBits(x, false); }
ValuePtr Value::real(double x, bool wide) {
  auto v = make(Kind::Real);
  v->real_ = x;
  v->flag_ = wide;
  return v;
}
ValuePtr Value::boolean(bool b) {
  auto v = make(Kind::Boolean);
  v->flag_ = b;
  return v;
}
ValuePtr Value::uid(uint64_t x) {
  auto v = make(Kind::Uid);
  v->bits_ = x;
  return v;
}
ValuePtr Value::data(Bytes b) {
  auto v = make(Kind::Data);
  v->body_ = std::move(b);
  return v;
}
ValuePtr Value::date(Date d) {
  auto v = make(Kind::Date);
  v->date_ = d;
  return v;
}
ValuePtr Value::array(std::vector<ValuePtr> items) {
  auto v = make(Kind::Array);
  v->body_ = std::move(items);
  return v;
}
ValuePtr Value::array(std::initializer_list<Item> items) {
  std::vector<ValuePtr> nodes;
  nodes.reserve(items.size());
  // The elements of an initializer list are const, so `ptr()` here copies the pointer and raises
  // the holder count rather than moving it out.
  for (const Item& it : items)
    if (it.ptr()) nodes.push_back(it.ptr());
  return array(std::move(nodes));
}
ValuePtr Value::dict(std::vector<std::string> keys, std::vector<ValuePtr> values) {
  auto v = make(Kind::Dict);
  // Surplus values are dropped and missing ones become null pointers: three keys with two values
  // leave the third key with null, which `get` reports just like an absent key.
  values.resize(keys.size());  // parallel lists of equal length, whatever the caller passed
  v->body_ = DictBody{std::move(keys), std::move(values)};
  return v;
}
ValuePtr Value::dict(std::initializer_list<std::pair<std::string_view, Item>> entries) {
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  keys.reserve(entries.size());
  values.reserve(entries.size());
  for (const auto& [k, it] : entries) {
    if (!it.ptr()) continue;
    keys.emplace_back(k);
    values.push_back(it.ptr());
  }
  return dict(std::move(keys), std::move(values));
}

// ---- content ----
IdentityKey Value::identity() const {
  IdentityKey k;
  k.kind = kind_;
  switch (kind_) {
    case Kind::Dict:
    case Kind::Array:
      // Two arrays with equal elements get different keys; only the same node reached twice gives
      // the same one.
      k.ptr = this;
      break;
    case Kind::String: {
      const std::string& s = std::get<std::string>(body_);
      k.ptr = s.data();
      k.len = s.size();
      break;
    }
    case Kind::Data: {
      const Bytes& b = std::get<Bytes>(body_);
      k.ptr = b.data();
      k.len = b.size();
      break;
    }
    case Kind::Integer:
      k.flavor = flag_ ? 1 : 0;
      k.bits = bits_;
      break;
    case Kind::Real:
      k.flavor = flag_ ? 1 : 0;
      // A narrow real is identified by its 32-bit pattern, so doubles that round to the same float
      // share a key. Bit patterns also keep 0.0 and -0.0 apart, although `equals` treats them as
      // equal.
      k.bits = flag_ ? std::bit_cast<uint64_t>(real_) : std::bit_cast<uint32_t>(static_cast<float>(real_));
      break;
    case Kind::Boolean:
      k.bits = flag_ ? 1 : 0;
      break;
    case Kind::Uid:
      k.bits = bits_;
      break;
    case Kind::Date:
      k.bits = static_cast<uint64_t>(date_.seconds);
      // Nanoseconds fill the upper half of `extra` and the zone offset the lower. The cast to
      // `uint32_t` stops a negative offset, such as -3600, from being sign-extended over the
      // nanoseconds.
      k.extra = (static_cast<int64_t>(date_.nanos) << 32) ^ static_cast<uint32_t>(date_.zoneOffset);
      break;
  }
  return k;
}

const std::string& Value::str() const {
  if (auto* s = std::get_if<std::string>(&body_)) return *s;
  return kEmptyString;
}
const Bytes& Value::bytes() const {
  if (auto* b = std::get_if<Bytes>(&body_)) return *b;
  return kEmptyBytes;
}
const std::vector<ValuePtr>& Value::items() const {
  if (auto* a = std::get_if<std::vector<ValuePtr>>(&body_)) return *a;
  return kEmptyNodes;
}
const std::vector<std::string>& Value::keys() const {
  if (auto* d = std::get_if<DictBody>(&body_)) return d->keys;
  return kEmptyKeys;
}
const std::vector<ValuePtr>& Value::values() const {
  if (auto* d = std::get_if<DictBody>(&body_)) return d->values;
  return kEmptyNodes;
}
size_t Value::size() const {
  if (auto* d = std::get_if<DictBody>(&body_)) return d->keys.size();
  if (auto* a = std::get_if<std::vector<ValuePtr>>(&body_)) return a->size();
  return 0;
}

ValuePtr Value::get(std::string_view key) const {
  auto* d = std::get_if<DictBody>(&body_);
  if (!d) return nullptr;
  // Runs from the last entry to the first so that a repeated key yields its last value. The test
  // happens before the decrement, so index 0 is still visited and an empty dictionary never enters
  // the loop.
  for (size_t i = d->keys.size(); i-- > 0;)
    if (d->keys[i] == key) return d->values[i];
  return nullptr;
}
// An empty path gives null, not this node. A step through something that is not a dictionary ends
// the same way as a missing key, because `get` returns null for both.
ValuePtr Value::getPath(std::initializer_list<std::string_view> path) const {
  const Value* cur = this;
  ValuePtr hold;
  for (std::string_view k : path) {
    hold = cur->get(k);
    if (!hold) return nullptr;
    cur = hold.get();
  }
  return hold;
}
ValuePtr Value::at(size_t i) const {
  const auto& a = items();
  return i < a.size() ? a[i] : nullptr;
}

std::optional<std::string_view> Value::asString() const {
  if (kind_ != Kind::String) return std::nullopt;
  return std::string_view(str());
}
std::optional<uint64_t> Value::asUint() const {
  if (kind_ != Kind::Integer) return std::nullopt;
  // A signed -1 would otherwise come back as 18446744073709551615.
  if (flag_ && static_cast<int64_t>(bits_) < 0) return std::nullopt;
  return bits_;
}
std::optional<int64_t> Value::asInt() const {
  if (kind_ != Kind::Integer) return std::nullopt;
  if (!flag_ && bits_ > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(bits_);
}
std::optional<double> Value::asReal() const {
  if (kind_ == Kind::Real) return real_;
  // The flag decides how the bits are read before conversion; magnitudes above 2^53 may be
  // rounded, as a double has 53 bits of precision.
  if (kind_ == Kind::Integer)
    return flag_ ? static_cast<double>(static_cast<int64_t>(bits_)) : static_cast<double>(bits_);
  return std::nullopt;
}
std::optional<bool> Value::asBool() const {
  if (kind_ != Kind::Boolean) return std::nullopt;
  return flag_;
}
std::optional<Date> Value::asDate() const {
  if (kind_ != Kind::Date) return std::nullopt;
  return date_;
}
std::optional<uint64_t> Value::asUid() const {
  if (kind_ != Kind::Uid) return std::nullopt;
  return bits_;
}

// A value of another kind gives the default just as a missing key does. The result is a copy, so
// it depends neither on the node nor on the storage behind `def`.
std::string Value::getString(std::string_view key, std::string_view def) const {
  auto v = get(key);
  auto s = v ? v->asString() : std::nullopt;
  return std::string(s ? *s : def);
}
// Also falls back when the integer does not fit: a stored -1 yields `def`.
uint64_t Value::getUint(std::string_view key, uint64_t def) const {
  auto v = get(key);
  auto x = v ? v->asUint() : std::nullopt;
  return x ? *x : def;
}
int64_t Value::getInt(std::string_view key, int64_t def) const {
  auto v = get(key);
  auto x = v ? v->asInt() : std::nullopt;
  return x ? *x : def;
}
bool Value::getBool(std::string_view key, bool def) const {
  auto v = get(key);
  auto x = v ? v->asBool() : std::nullopt;
  return x ? *x : def;
}

bool Value::equals(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::String: return str() == o.str();
    case Kind::Data: return bytes() == o.bytes();
    case Kind::Integer: return bits_ == o.bits_ && flag_ == o.flag_;
    case Kind::Uid: return bits_ == o.bits_;
    case Kind::Boolean: return flag_ == o.flag_;
    case Kind::Real:
      // Only NaN differs from itself, so the second half makes any two NaNs of the same width
      // equal; otherwise a tree holding one would differ from its own copy.
      return flag_ == o.flag_ && (real_ == o.real_ || (real_ != real_ && o.real_ != o.real_));
    // Compares the zone offset as well, so one instant shown in two zones is unequal here;
    // `Date::sameInstant` ignores the zone.
    case Kind::Date: return date_ == o.date_;
    case Kind::Array: {
      const auto &a = items(), &b = o.items();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!equalTrees(a[i], b[i])) return false;
      return true;
    }
    case Kind::Dict: {
      // Order counts: the same entries in another order are unequal. Matching key lists also make
      // both value lists equally long, as the factories keep them parallel, so indexing `b` below
      // stays in range.
      if (keys() != o.keys()) return false;
      const auto &a = values(), &b = o.values();
      for (size_t i = 0; i < a.size(); ++i)
        if (!equalTrees(a[i], b[i])) return false;
      return true;
    }
  }
  return false;
}

namespace {

struct Expansion {
  std::unordered_map<const Value*, uint64_t> paths;  // per container held more than once, saturating
  uint64_t distinct = 0;                             // distinct containers and their entries
  bool tooDeep = false;
};

// Both operands of the sum in `countPaths` are at most 2^62, so it reaches at most 2^63 and cannot
// wrap before `min` clamps it.
constexpr uint64_t kPathCap = uint64_t{1} << 62;

// `holders` is the number of pointers holding v. A container held once hangs under one parent
// slot, so the walk reaches it once for each time it expands that parent: remembering only the
// containers held more often keeps the walk to the distinct nodes, and a tree that shares nothing
// (most documents) costs a plain walk without a single lookup.
uint64_t countPaths(const Value& v, long holders, int depth, Expansion& e) {
  if (!v.isDict() && !v.isArray()) return 1;
  bool shared = holders != 1;
  if (shared)
    if (auto it = e.paths.find(&v); it != e.paths.end()) return it->second;
  if (depth > form::kMaxWriteNesting) {
    e.tooDeep = true;
    return kPathCap;
  }
  const auto& children = v.isDict() ? v.values() : v.items();
  // Runs once for a shared container, since later visits return from the lookup above, whereas its
  // path count is added at every reference. An array holding one ten-integer array ten times has
  // 11 + 11 = 22 distinct but 1 + 10 * 11 = 111 paths.
  e.distinct += 1 + children.size();
  uint64_t n = 1;
  for (const auto& c : children) {
    if (c) n = std::min(kPathCap, n + countPaths(*c, c.use_count(), depth + 1, e));
    // The verdict is already settled, so the whole recursion unwinds without visiting further
    // siblings.
    if (e.tooDeep) break;
  }
  if (shared) e.paths[&v] = n;
  return n;
}

}  // namespace

// Twenty nested arrays that each hold the next one twice, ending in an empty array, have 61
// distinct against a budget of 61 * 16 + 4096 = 5072, but 2^21 - 1 paths, so the default limits
// refuse them.
bool expandsModestly(const Value& root, uint64_t factor, uint64_t slack) {
  Expansion e;
  uint64_t paths = countPaths(root, 1, 0, e);
  if (e.tooDeep) return false;
  // Dividing first tells whether the product and sum would pass the cap, without computing them.
  // `factor` must not be zero, and `slack` must not exceed `kPathCap` or the subtraction wraps.
  uint64_t budget = e.distinct > (kPathCap - slack) / factor ? kPathCap : e.distinct * factor + slack;
  return paths <= budget;
}

bool equalTrees(const ValuePtr& a, const ValuePtr& b) {
  // Settles two nulls and also spares walking a subtree that both sides share.
  if (a == b) return true;
  if (!a || !b) return false;
  return a->equals(*b);
}

// std::string's comparison is by unsigned bytes (char_traits<char>::compare uses memcmp), shorter
// prefix first.
bool Value::less(size_t i, size_t j) const {
  // Both indexes must be below `size()`; nothing checks them, and for a node that is not a
  // dictionary no index is valid.
  const auto& k = keys();
  return k[i] < k[j];
}
// Position r of the result holds the index of the entry that ranks r-th: keys b, a, c give 1, 0,
// 2. The sort is not stable, so entries with equal keys have no fixed order among themselves.
std::vector<uint32_t> Value::sortedOrder() const {
  const auto& k = keys();
  std::vector<uint32_t> order(k.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&k](uint32_t a, uint32_t b) { return k[a] < k[b]; });
  return order;
}
void Value::swap(size_t i, size_t j) {
  if (auto* d = std::get_if<DictBody>(&body_)) {
    std::swap(d->keys[i], d->keys[j]);
    std::swap(d->values[i], d->values[j]);
  }
}
void Value::sortKeys() {
  auto* d = std::get_if<DictBody>(&body_);
  if (!d) return;
  // The order has to be complete before any key is moved out, because the comparisons read the
  // keys in place. Each index occurs once in it, so no entry is moved twice.
  auto order = sortedOrder();
  DictBody sorted;
  sorted.keys.reserve(order.size());
  sorted.values.reserve(order.size());
  for (uint32_t i : order) {
    sorted.keys.push_back(std::move(d->keys[i]));
    sorted.values.push_back(std::move(d->values[i]));
  }
  *d = std::move(sorted);
}

// Keys a, b, a with values 1, 2, 3 become a: 3, b: 2.
ValuePtr buildPlistDict(std::vector<std::string> keys, std::vector<ValuePtr> values) {
  values.resize(keys.size());
  std::unordered_map<std::string_view, size_t> position;
  std::vector<std::string> outKeys;
  std::vector<ValuePtr> outValues;
  // Needed for correctness, not just speed: `position` holds views into these strings, and a short
  // string keeps its characters inside the string object, so a reallocation would leave the views
  // dangling.
  outKeys.reserve(keys.size());
  outValues.reserve(keys.size());
  position.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = position.find(keys[i]);
    if (it != position.end()) {
      outValues[it->second] = std::move(values[i]);
      continue;
    }
    outKeys.push_back(std::move(keys[i]));
    outValues.push_back(std::move(values[i]));
    // The key now lives in outKeys; reserve() keeps its storage from moving.
    position.emplace(outKeys.back(), outKeys.size() - 1);
  }
  return Value::dict(std::move(outKeys), std::move(outValues));
}

ValuePtr collapseUidDict(const ValuePtr& dict, bool lax) {
  if (!dict || !dict->isDict() || dict->keys().size() != 1 || dict->values().size() != 1 ||
      dict->keys()[0] != "CF$UID" || !dict->values()[0])
    return dict;
  const Value& v = *dict->values()[0];
  if (v.isInteger()) return Value::uid(v.bits());
  if (lax && v.isString()) {
    const std::string& s = v.str();
    // Without this test the loop would run zero times and turn an empty string into UID 0.
    if (s.empty()) return dict;
    uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return dict;
      unsigned d = static_cast<unsigned>(c - '0');
      // Tests for overflow before multiplying. With n = 1844674407370955161 a last digit of 5
      // gives exactly 2^64-1 and passes, while for 6 the bound drops to 1844674407370955160 and
      // the dictionary is returned as it was.
      if (n > (UINT64_MAX - d) / 10) return dict;
      n = n * 10 + d;
    }
    return Value::uid(n);
  }
  return dict;
}

// ---- errors ----
namespace {
// Shared by the two format errors, so that message, sentinel and payload stay in step. The
// position goes only into the payload, not the text; an empty format simply drops its word, as in
// "plist: malformed property list".
Error formatError(bool recognized, std::string_view format, std::optional<Error> cause,
                  int64_t position, const Sentinel& id) {
  // "plist: malformed binary property list", "plist: input is not in XML property-list form"
  std::string text = recognized ? "plist: malformed " : "plist: input is not in ";
  if (!format.empty()) {
    text += format;
    text += ' ';
  }
  text += recognized ? "property list" : "property-list form";
  Error e = cause ? wrap(text, std::move(*cause), id) : Error(std::move(text), id);
  e.attach(PlistFormatError{recognized, std::string(format), position});
  return e;
}
}  // namespace

Error plistNotRecognizedError(std::string_view format, std::optional<Error> cause) {
  return formatError(false, format, std::move(cause), -1, errPlistNotRecognized);
}
Error plistMalformedError(std::string_view format, std::optional<Error> cause, int64_t position) {
  return formatError(true, format, std::move(cause), position, errPlistMalformed);
}
Error plistUnsupportedTypeError(std::string_view type) {
  Error e("plist: unsupported type " + std::string(type), errPlistUnsupportedType);
  e.attach(PlistUnsupportedType{std::string(type)});
  return e;
}
// The destination type is the first argument although the message names the node's kind first;
// both are strings, so swapping them would compile.
Error plistTypeMismatchError(std::string_view destinationType, std::string_view kind) {
  Error e("plist: cannot store " + std::string(kind) + " into a value of type " + std::string(destinationType),
          errPlistTypeMismatch);
  e.attach(PlistTypeMismatch{std::string(destinationType), std::string(kind)});
  return e;
}

}  // namespace tovrax::plist
