// The plain object graph of a keyed archive, for readers that look for a few members by name
// instead of decoding classes.
#include <unordered_map>
#include <unordered_set>

#include "plist/archive.h"
#include "plist/archive_protocol.h"
#include "plist/plist.h"

namespace tovrax::plist {

namespace ap = archive_protocol;

namespace {

// Rebuilds what is reachable from one value, following UID nodes into the object table and
// unwrapping archived lists and dictionaries. Scalars come back as the document's own nodes;
// containers are built anew, so the document stays unchanged.
class Resolver {
 public:
  Resolver(const std::vector<ValuePtr>& objects, int maxDepth) : objects_(objects), maxDepth_(maxDepth) {}

  // A UID hop costs a level just as a container does. With maxDepth 2, the root UID sits at depth
  // 0, its dictionary at 1 and the members at 2; a member that is itself a UID leads to depth 3
  // and becomes null.
  ValuePtr resolve(const ValuePtr& v, int depth) {
    if (depth > maxDepth_ || !v) return nullptr;
    if (v->isUid()) {
      uint64_t n = v->bits();
      // Entry 0 is the table's null object by the keyed archive convention. An index past the end
      // resolves to null too.
      if (n == 0 || n >= objects_.size()) return nullptr;
      if (auto it = doneUids_.find(n); it != doneUids_.end()) return it->second;
      // One still being resolved is a cycle.
      if (!activeUids_.insert(n).second) return nullptr;
      ValuePtr r = resolve(objects_[n], depth + 1);
      activeUids_.erase(n);
      doneUids_[n] = r;
      return r;
    }
    if (v->isString()) return v->str() == ap::kNullObject ? nullptr : v;
    if (!v->isDict() && !v->isArray()) return v;
    // A container the document stores once can be named many times over (a list holding the same
    // list four times, four times nested...): resolved once, or the walk grows exponentially.
    if (auto it = doneNodes_.find(v.get()); it != doneNodes_.end()) return it->second;
    ValuePtr r = v->isArray() ? resolveArray(*v, depth) : resolveDict(*v, depth);
    doneNodes_[v.get()] = r;
    return r;
  }

 private:
  ValuePtr resolveArray(const Value& v, int depth) {
    std::vector<ValuePtr> out;
    out.reserve(v.items().size());
    // An element that resolves to null keeps its place, so the list's length and positions match
    // the source.
    for (const auto& e : v.items()) out.push_back(resolve(e, depth + 1));
    return Value::array(std::move(out));
  }

  ValuePtr resolveDict(const Value& v, int depth) {
    ValuePtr keys = v.get(ap::kDictKeysKey);
    ValuePtr objs = v.get(ap::kDictValuesKey);
    std::vector<std::string> outKeys;
    std::vector<ValuePtr> outValues;
    if (keys && keys->isArray()) {
      const auto& ks = keys->items();
      for (size_t i = 0; i < ks.size(); i++) {
        ValuePtr k = resolve(ks[i], depth + 1);
        if (!k || !k->isString() || k->str().empty()) continue;
        // Keys and values pair up by position, so a key without a value at the same index is
        // dropped.
        if (!objs || !objs->isArray() || i >= objs->items().size()) continue;
        outKeys.push_back(k->str());
        outValues.push_back(resolve(objs->items()[i], depth + 1));
      }
      return Value::dict(std::move(outKeys), std::move(outValues));
    }
    // Values without keys are an archived list or set: the object becomes the plain array itself.
    if (objs && objs->isArray()) return resolve(objs, depth + 1);
    for (size_t i = 0; i < v.keys().size(); i++) {
      if (v.keys()[i] == ap::kClassKey) continue;
      outKeys.push_back(v.keys()[i]);
      outValues.push_back(resolve(v.values()[i], depth + 1));
    }
    return Value::dict(std::move(outKeys), std::move(outValues));
  }

  const std::vector<ValuePtr>& objects_;
  int maxDepth_;
  std::unordered_map<uint64_t, ValuePtr> doneUids_;
  std::unordered_set<uint64_t> activeUids_;
  // Keyed by node address, which works because the caller keeps the document alive while the
  // resolver runs.
  std::unordered_map<const Value*, ValuePtr> doneNodes_;
};

}  // namespace

ValuePtr resolveKeyedArchive(ByteView bytes, int maxDepth) {
  if (bytes.empty()) return nullptr;
  auto doc = DecodePlistTree(bytes);
  if (!doc || !*doc || !(*doc)->isDict()) return nullptr;
  ValuePtr top = (*doc)->get(ap::kTopKey);
  ValuePtr objects = (*doc)->get(ap::kObjectsKey);
  if (!top || !top->isDict() || !objects || !objects->isArray() || objects->items().empty()) return nullptr;
  Resolver r(objects->items(), maxDepth);
  return r.resolve(top->get(ap::kRootKey), 0);
}

}  // namespace tovrax::plist
