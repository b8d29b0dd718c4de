// Shared machinery of the keyed-archive encoder and decoder: the object table under construction,
// the generic encoders, the decoding state with its guards, and the class tables. Used only by the
// archive*.cpp, archived_classes.cpp and testrun_config.cpp sources.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "plist/archive.h"
#include "plist/value.h"

namespace tovrax::plist::archive_detail {

ValuePtr uidNode(uint64_t uid);

// ---------------------------------------------------------------------------------------------
// Encoding

// The object table of one archive. Entry 0 is "$null". Object dictionaries are filled in after
// their nested objects have been appended, so they stay open until build().
class ObjectTable {
 public:
  ObjectTable();
  size_t size() const { return entries_.size(); }
  // Appends a finished node (a scalar or a class record); returns its index.
  uint64_t append(ValuePtr node);
  // Appends an empty object dictionary; returns its index.
  uint64_t appendObject();
  // Sets an entry of an object dictionary (a repeated key replaces the earlier value).
  void set(uint64_t object, std::string_view key, ValuePtr value);
  void setUid(uint64_t object, std::string_view key, uint64_t uid) { set(object, key, uidNode(uid)); }
  // The table as an array node.
  ValuePtr build() const;

 private:
  struct Entry {
    ValuePtr node;  // finished entry; null for an object dictionary
    std::vector<std::string> keys;
    std::vector<ValuePtr> values;
  };
  std::vector<Entry> entries_;
};

// A class encoder: appends the objects of one value, returns the index of the value's own object.
using ArchiveValueEncoder = Result<uint64_t> (*)(const ArchiveValue& value, ObjectTable& table);
using ValueEncoderTable = std::unordered_map<std::type_index, ArchiveValueEncoder>;

// Entries of the value-encoder table, registered by the class and test-run sources.
void registerClassEncoders(ValueEncoderTable& table);
void registerTestRunEncoders(ValueEncoderTable& table);

Result<uint64_t> encodeArchiveValue(const ArchiveValue& value, ObjectTable& table);

// {"$classname": names[0], "$classes": [names...]}; names is never empty.
ValuePtr newClassRecord(std::initializer_list<std::string_view> names);
// Appends an object dictionary at n and the class record at n + 1, sets "$class"; returns n.
uint64_t appendClassedObject(ObjectTable& table, ValuePtr classRecord);

// A list object whose items are appended by `item(i)` in order, under `itemsKey`.
template <class ItemFn>
Result<uint64_t> encodeArchiveList(ObjectTable& table, ValuePtr classRecord, std::string_view itemsKey, size_t count,
                                   ItemFn&& item) {
  uint64_t n = appendClassedObject(table, std::move(classRecord));
  std::vector<ValuePtr> uids;
  uids.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Result<uint64_t> uid = item(i);
    if (!uid) return fail(std::move(uid).error());
    uids.push_back(uidNode(*uid));
  }
  table.set(n, itemsKey, Value::array(std::move(uids)));
  return n;
}

Result<uint64_t> encodeArchiveArray(const ArchiveList& items, ObjectTable& table);
Result<uint64_t> encodeArchiveDerivedArray(const ArchiveList& items, ObjectTable& table);
Result<uint64_t> encodeArchiveSet(const ArchiveList& items, ObjectTable& table);
Result<uint64_t> encodeArchiveStrings(const std::vector<std::string>& items, ObjectTable& table);
Result<uint64_t> encodeArchiveDictionary(const ArchiveDict& dict, ObjectTable& table, ValuePtr classRecord);
// A generic dictionary: the NSDictionary chain.
Result<uint64_t> encodeGenericDictionary(const ArchiveDict& dict, ObjectTable& table);

// ---------------------------------------------------------------------------------------------
// Decoding

// A decoding failure unwinding to unarchiveObjects. `trapped` failures are the malformed-input
// faults (their throw site's stack goes to the debug log); `fatal` ones (reference cycles, depth and
// object limits) are never swallowed by a lenient class decoder.
struct DecodeFailure {
  Error err;
  bool trapped = false;
  bool fatal = false;
  int frameCount = 0;
  void* frames[32] = {};
};

// Aborts the decoding with a malformed-input fault.
[[noreturn]] void trap(std::string description);
// Aborts the decoding even inside lenient class decoders.
[[noreturn]] void trapFatal(std::string description);
// Aborts with an error returned as it is (unknown class, bad class reference, bad entry kind).
[[noreturn]] void failDecoding(Error err);

// A short description of a node for error texts ("UID 3", "array of 2 entries", "string \"x\"").
std::string describeNode(const ValuePtr& node);

// A stored property-list node as a decoded value: scalars as their C++ values, any other node
// as the ValuePtr itself, no node as the empty value.
ArchiveValue storedValue(const ValuePtr& node);

class Unarchiver;
// A class decoder: builds the value of one object dictionary.
using ArchiveClassDecoder = ArchiveValue (*)(const Value& object, Unarchiver& u);
using ClassDecoderTable = std::unordered_map<std::string, ArchiveClassDecoder>;
void registerClassDecoders(ClassDecoderTable& table);

// The state of one unarchiveObjects call.
class Unarchiver {
 public:
  Unarchiver(const std::vector<ValuePtr>& objects, const ClassDecoderTable& decoders, const UnarchiveLimits& limits);

  const std::vector<ValuePtr>& objects() const { return objects_; }

  // objects[uid]; a uid at or beyond the end of the table is a fault.
  const ValuePtr& entryAt(uint64_t uid) const;
  // The UID stored under `key` of an object dictionary (missing or not a UID: a fault).
  uint64_t uidAt(const Value& object, std::string_view key) const;
  // The entry that the UID under `key` refers to.
  const ValuePtr& refAt(const Value& object, std::string_view key) const { return entryAt(uidAt(object, key)); }

  // Decodes the entry `uid` (any kind the table may hold).
  ArchiveValue decodeAt(uint64_t uid);
  // Decodes every UID of an array node (not an array, or a non-UID element: a fault).
  ArchiveList decodeArchivedObject(const ValuePtr& uidArray, std::string_view what);
  // The generic dictionary of an object dictionary ("NS.keys" and "NS.objects").
  ArchiveDict decodeArchivedDictionary(const Value& object);
  // The generic dictionary of the object `uid`, or nothing when it fails to decode (only reference
  // cycles and the limits still abort).
  std::optional<ArchiveDict> decodeDictionaryLeniently(uint64_t uid);

  // The class name of an object dictionary's "$class" reference.
  Result<std::string> classNameOf(const ValuePtr& classRef) const;

 private:
  // Marks an object as being decoded for the life of the guard (cycle and depth checks).
  class Visit {
   public:
    Visit(Unarchiver& u, uint64_t uid);
    ~Visit();
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

   private:
    Unarchiver& u_;
    uint64_t uid_;
  };

  ArchiveValue decodeObjectDictionary(const Value& object);
  void count();

  const std::vector<ValuePtr>& objects_;
  const ClassDecoderTable& decoders_;
  UnarchiveLimits limits_;
  std::vector<uint8_t> active_;
  size_t depth_ = 0;
  size_t decoded_ = 0;
};

}  // namespace tovrax::plist::archive_detail
