// Keyed-archive encoding: the top-level layout, the object table and the generic encoders.
#include <mutex>
#include <utility>

#include "plist/archive.h"
#include "plist/archive_internal.h"
#include "plist/archive_protocol.h"
#include "plist/plist.h"

namespace tovrax::plist {

namespace ap = archive_protocol;
using namespace archive_detail;

namespace archive_detail {

ValuePtr uidNode(uint64_t uid) { return Value::uid(uid); }

// Entry 0 is taken from the start, so the first real object gets index 1 and UID 0 can stand for a
// null reference.
ObjectTable::ObjectTable() { entries_.push_back(Entry{Value::string(std::string(ap::kNullObject)), {}, {}}); }

// The returned index is the UID other objects use to refer to this entry. Entries are never
// removed or reordered, so it stays valid while the table grows.
uint64_t ObjectTable::append(ValuePtr node) {
  entries_.push_back(Entry{std::move(node), {}, {}});
  return entries_.size() - 1;
}

// The null node marks the entry as an open dictionary, which is how build() tells it from a
// finished one. Keys set on an entry that has a node would not appear in the output.
uint64_t ObjectTable::appendObject() {
  entries_.push_back(Entry{});
  return entries_.size() - 1;
}

// Replacing a value keeps the key's original position, so the order of first insertion is the
// order written. An index beyond the table makes at() throw.
void ObjectTable::set(uint64_t object, std::string_view key, ValuePtr value) {
  Entry& e = entries_.at(object);
  for (size_t i = 0; i < e.keys.size(); ++i)
    if (e.keys[i] == key) {
      e.values[i] = std::move(value);
      return;
    }
  e.keys.emplace_back(key);
  e.values.push_back(std::move(value));
}

ValuePtr ObjectTable::build() const {
  std::vector<ValuePtr> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.node ? e.node : Value::dict(e.keys, e.values));
  return Value::array(std::move(out));
}

// The first name doubles as "$classname", so callers list the most derived class first and
// NSObject last.
ValuePtr newClassRecord(std::initializer_list<std::string_view> names) {
  std::vector<ValuePtr> chain;
  for (std::string_view n : names) chain.push_back(Value::string(std::string(n)));
  return Value::dict({{ap::kClassNameKey, Value::string(std::string(*names.begin()))},
                      {ap::kClassChainKey, Value::array(std::move(chain))}});
}

// The object is reserved before its class record and its contents, so a parent always has a lower
// index than what it holds. Each call appends a record of its own; records are not shared between
// objects.
uint64_t appendClassedObject(ObjectTable& table, ValuePtr classRecord) {
  uint64_t n = table.appendObject();
  uint64_t c = table.append(std::move(classRecord));
  table.setUid(n, ap::kClassKey, c);
  return n;
}

namespace {

template <class List>
Result<uint64_t> encodeValues(const List& items, ObjectTable& table, ValuePtr classRecord, std::string_view key) {
  return encodeArchiveList(table, std::move(classRecord), key, items.size(),
                           [&](size_t i) { return encodeArchiveValue(items[i], table); });
}

}  // namespace

// For the list "a", "b" in a fresh table, the array is entry 1, its class record 2 and the strings
// 3 and 4, so "NS.objects" holds the UIDs 3 and 4.
Result<uint64_t> encodeArchiveArray(const ArchiveList& items, ObjectTable& table) {
  return encodeValues(items, table, newClassRecord({ap::kArrayClass, ap::kBaseClass}), ap::kListItemsKey);
}

// Differs from encodeArchiveArray only in the class record; the decoder turns both into the same
// kind of list.
Result<uint64_t> encodeArchiveDerivedArray(const ArchiveList& items, ObjectTable& table) {
  return encodeValues(items, table, newClassRecord({ap::kMutableArrayClass, ap::kArrayClass, ap::kBaseClass}),
                      ap::kDerivedListItemsKey);
}

Result<uint64_t> encodeArchiveSet(const ArchiveList& items, ObjectTable& table) {
  return encodeValues(items, table, newClassRecord({ap::kSetClass, ap::kBaseClass}), ap::kSetItemsKey);
}

// Appends the strings directly, without wrapping each one in an ArchiveValue. Equal strings are
// stored again rather than shared.
Result<uint64_t> encodeArchiveStrings(const std::vector<std::string>& items, ObjectTable& table) {
  return encodeArchiveList(table, newClassRecord({ap::kArrayClass, ap::kBaseClass}), ap::kListItemsKey, items.size(),
                           [&](size_t i) -> Result<uint64_t> { return table.append(Value::string(items[i])); });
}

// For {x: 1, y: 2} in a fresh table, the dictionary is entry 1, the class record 2, the keys 3 and
// 4 and the values 5 and 6. An error in a value returns before the lists are set, leaving a
// half-filled table that must be discarded.
Result<uint64_t> encodeArchiveDictionary(const ArchiveDict& dict, ObjectTable& table, ValuePtr classRecord) {
  uint64_t n = appendClassedObject(table, std::move(classRecord));
  // One pass over the keys fixes the order of both lists, so keys and values pair up by position;
  // every key object precedes every value object.
  std::vector<ValuePtr> keys, values;
  keys.reserve(dict.size());
  values.reserve(dict.size());
  for (const auto& [k, v] : dict) keys.push_back(uidNode(table.append(Value::string(k))));
  for (const auto& [k, v] : dict) {
    // A nested list or dictionary appends several entries here, so the returned index must be
    // used; it cannot be worked out from the loop position.
    uint64_t uid = TRY(encodeArchiveValue(v, table));
    values.push_back(uidNode(uid));
  }
  table.set(n, ap::kDictKeysKey, Value::array(std::move(keys)));
  table.set(n, ap::kDictValuesKey, Value::array(std::move(values)));
  return n;
}

Result<uint64_t> encodeGenericDictionary(const ArchiveDict& dict, ObjectTable& table) {
  return encodeArchiveDictionary(dict, table, newClassRecord({ap::kDictionaryClass, ap::kBaseClass}));
}

namespace {

const ValueEncoderTable& valueEncoders() {
  // Built once, before the first reader; read-only afterwards.
  static const ValueEncoderTable table = [] {
    ValueEncoderTable t;
    registerClassEncoders(t);
    registerTestRunEncoders(t);
    return t;
  }();
  return table;
}

// The primitive kinds, stored in the table as they are.
ValuePtr primitiveNode(const ArchiveValue& v) {
  if (auto* s = v.get<std::string>()) return Value::string(*s);
  if (auto* b = v.get<bool>()) return Value::boolean(*b);
  if (auto* i = v.get<int32_t>()) return Value::integer(*i);
  if (auto* i = v.get<int64_t>()) return Value::integer(*i);
  if (auto* u = v.get<uint64_t>()) return Value::unsignedInteger(*u);
  // The flag records the width, which lets storedValue restore a float as a float and a double as
  // a double.
  if (auto* f = v.get<float>()) return Value::real(*f, false);
  if (auto* d = v.get<double>()) return Value::real(*d, true);
  if (auto* d = v.get<Bytes>()) return Value::data(*d);
  return nullptr;
}

}  // namespace

// Recursion point for nested values. Primitives, lists and dictionaries are matched first, so the
// type table is consulted only for other types, and by exact type. An empty value has no encoding
// and ends in the unsupported-type error, which also fails any list or dictionary holding it.
Result<uint64_t> encodeArchiveValue(const ArchiveValue& value, ObjectTable& table) {
  if (ValuePtr node = primitiveNode(value)) return table.append(std::move(node));
  if (auto* list = value.asList()) return encodeArchiveArray(*list, table);
  if (auto* dict = value.asDict()) return encodeGenericDictionary(*dict, table);
  if (!value.empty()) {
    const ValueEncoderTable& encoders = valueEncoders();
    if (auto it = encoders.find(std::type_index(value.type())); it != encoders.end()) return it->second(value, table);
  }
  return fail(Error("keyed archive: unsupported value type " + archiveTypeName(value), errArchiveUnsupportedType));
}

}  // namespace archive_detail

namespace {

// Writes the version as an unsigned integer because checkArchiveTop refuses a signed one.
ValuePtr newArchiveRoot(ValuePtr top, ValuePtr objects) {
  return Value::dict({{ap::kArchiverKey, Value::string(std::string(ap::kArchiverName))},
                      {ap::kVersionKey, Value::unsignedInteger(ap::kArchiveVersion)},
                      {ap::kTopKey, std::move(top)},
                      {ap::kObjectsKey, std::move(objects)}});
}

Result<Bytes> writeArchiveBinary(const ValuePtr& archive) {
  Bytes out;
  BytesSink sink(out);
  PlistEncoder enc(sink, PlistFormat::Binary);
  enc.indent.clear();
  enc.xmlVersion = "1.0";
  enc.xmlStyle = 0;
  // On failure the partly written buffer is dropped and only the error is returned.
  TRY(enc.encodeTree(archive));
  return out;
}

}  // namespace

Result<ValuePtr> buildArchiveGraph(const ArchiveValue& value) {
  ObjectTable table;
  // The whole value must be encoded before build(), which takes a snapshot of the table. The root
  // index comes from the encoder's result rather than being assumed.
  uint64_t root = TRY(encodeArchiveValue(value, table));
  return newArchiveRoot(Value::dict({{ap::kRootKey, uidNode(root)}}), table.build());
}

Result<Bytes> archiveObject(const ArchiveValue& value) {
  ValuePtr archive = TRY(buildArchiveGraph(value));
  return writeArchiveBinary(archive);
}

}  // namespace tovrax::plist
