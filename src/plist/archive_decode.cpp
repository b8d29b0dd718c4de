// Keyed-archive decoding: top-level checks, the walk over the top objects, the generic decoders and
// the dispatch to the class decoders, with the guards that keep hostile graphs finite.
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "base/log.h"
#include "plist/archive.h"
#include "plist/archive_internal.h"
#include "plist/archive_protocol.h"
#include "plist/plist.h"

namespace tovrax::plist {

namespace ap = archive_protocol;
using namespace archive_detail;

namespace archive_detail {

namespace {

Error invalid(std::string text) { return Error(std::move(text), errArchiveInvalid); }

// Every decoding fault leaves through this throw and is caught in unarchiveObjects, or earlier by
// decodeDictionaryLeniently. The stack is captured here, before unwinding destroys it, and only
// for trapped faults.
[[noreturn]] void throwFailure(Error err, bool trapped, bool fatal) {
  DecodeFailure f;
  f.err = std::move(err);
  f.trapped = trapped;
  f.fatal = fatal;
  if (trapped) f.frameCount = ::backtrace(f.frames, static_cast<int>(std::size(f.frames)));
  throw f;
}

// Bounds the text that input can push into an error message. The limit counts bytes: a 45-byte
// string is shown as its first 40 bytes followed by "...", a 40-byte one in full.
std::string quoted(std::string_view s) {
  constexpr size_t kMax = 40;
  std::string out = "\"";
  out.append(s.substr(0, kMax));
  if (s.size() > kMax) out += "...";
  return out + "\"";
}

}  // namespace

void trap(std::string description) { throwFailure(invalid("keyed archive: " + description), true, false); }
void trapFatal(std::string description) { throwFailure(invalid("keyed archive: " + description), true, true); }
void failDecoding(Error err) { throwFailure(std::move(err), false, false); }

std::string describeNode(const ValuePtr& node) {
  if (!node) return "nothing";
  switch (node->kind()) {
    case Kind::Dict: return "dictionary of " + std::to_string(node->size()) + " entries";
    case Kind::Array: return "array of " + std::to_string(node->size()) + " entries";
    case Kind::String: return "string " + quoted(node->str());
    case Kind::Integer:
      // bits() is the raw 64-bit pattern, so the signed flag decides the reading: all bits set
      // prints as -1 when signed and as 18446744073709551615 otherwise.
      return "integer " + (node->isSigned() ? std::to_string(static_cast<int64_t>(node->bits()))
                                            : std::to_string(node->bits()));
    case Kind::Real: {
      char buf[40];
      // %g keeps six significant digits, so the longest results, such as -1.79769e+308, fit well
      // within the buffer.
      std::snprintf(buf, sizeof buf, "%g", node->realValue());
      return std::string("real ") + buf;
    }
    case Kind::Boolean: return node->boolValue() ? "boolean true" : "boolean false";
    case Kind::Uid: return "UID " + std::to_string(node->bits());
    case Kind::Data: return "data of " + std::to_string(node->bytes().size()) + " bytes";
    case Kind::Date: return "date";
  }
  return "value";
}

// The stored width survives: a wide real becomes a double and a narrow one a float, while integers
// come out as int64_t or uint64_t and never as int32_t. Code that tests a decoded value for an
// exact type has to allow for this.
ArchiveValue storedValue(const ValuePtr& node) {
  if (!node) return {};
  switch (node->kind()) {
    case Kind::String: return node->str();
    case Kind::Boolean: return node->boolValue();
    case Kind::Integer:
      if (node->isSigned()) return static_cast<int64_t>(node->bits());
      return node->bits();
    case Kind::Real:
      if (node->isWide()) return node->realValue();
      return static_cast<float>(node->realValue());
    case Kind::Data: return node->bytes();
    default: return node;
  }
}

// ---- Unarchiver ----

Unarchiver::Unarchiver(const std::vector<ValuePtr>& objects, const ClassDecoderTable& decoders,
                       const UnarchiveLimits& limits)
    : objects_(objects), decoders_(decoders), limits_(limits), active_(objects.size(), 0) {}

// Both checks come before any state changes. A constructor that throws never gets its destructor
// run, so marking first would leave the object active and the depth too high after a failure. With
// maxDepth 2, two dictionaries may be open at once and the third traps.
Unarchiver::Visit::Visit(Unarchiver& u, uint64_t uid) : u_(u), uid_(uid) {
  if (u.active_[uid]) trapFatal("object " + std::to_string(uid) + " refers to itself");
  if (u.depth_ >= u.limits_.maxDepth)
    trapFatal("objects nested deeper than " + std::to_string(u.limits_.maxDepth) + " levels");
  u.active_[uid] = 1;
  ++u.depth_;
}

// Runs on normal return and during unwinding alike. That lets one object be referenced many times
// side by side, since only a reference met while the object is still open counts as a cycle.
Unarchiver::Visit::~Visit() {
  u_.active_[uid_] = 0;
  --u_.depth_;
}

void Unarchiver::count() {
  // Exactly maxObjects decodes are allowed and the next one traps. The counter is never lowered,
  // so work done inside a failed lenient decode still uses up the budget.
  if (++decoded_ > limits_.maxObjects)
    trapFatal("more than " + std::to_string(limits_.maxObjects) + " decoded objects");
}

const ValuePtr& Unarchiver::entryAt(uint64_t uid) const {
  if (uid >= objects_.size())
    trap("reference " + std::to_string(uid) + " is beyond the object table of " + std::to_string(objects_.size()) +
         " entries");
  return objects_[uid];
}

uint64_t Unarchiver::uidAt(const Value& object, std::string_view key) const {
  ValuePtr v = object.get(key);
  if (!v || !v->isUid()) trap("entry " + quoted(key) + " is not a UID but " + describeNode(v));
  return v->bits();
}

// Only "$classname" decides the class; the "$classes" chain is not consulted, so an unknown
// subclass is not decoded as its parent. A reference that is not a UID comes back as an error,
// while a malformed class record traps.
Result<std::string> Unarchiver::classNameOf(const ValuePtr& classRef) const {
  if (!classRef || !classRef->isUid())
    return fail(invalid("keyed archive: class reference is not a UID: " + describeNode(classRef)));
  const ValuePtr& record = entryAt(classRef->bits());
  if (!record->isDict()) trap("class record " + std::to_string(classRef->bits()) + " is " + describeNode(record));
  ValuePtr name = record->get(ap::kClassNameKey);
  if (!name || !name->isString()) trap("class name is " + describeNode(name));
  return name->str();
}

// Results are not cached: an entry referenced ten times is decoded and counted ten times. Scalars
// return without a Visit because they cannot refer to anything. Entry 0 gets no special treatment,
// so a reference to "$null" yields that text as an ordinary string.
ArchiveValue Unarchiver::decodeAt(uint64_t uid) {
  count();
  const ValuePtr& entry = entryAt(uid);
  switch (entry->kind()) {
    case Kind::String:
    case Kind::Boolean:
    case Kind::Integer:
    case Kind::Real:
    case Kind::Data:
      return storedValue(entry);
    case Kind::Dict: {
      // Must live until the object's dictionary is fully decoded, because nested references come
      // back through decodeAt and rely on this mark to detect a cycle.
      Visit visit(*this, uid);
      return decodeObjectDictionary(*entry);
    }
    default:
      failDecoding(invalid("keyed archive: unsupported object-table entry " + std::to_string(uid) + ": " +
                           describeNode(entry)));
  }
}

ArchiveList Unarchiver::decodeArchivedObject(const ValuePtr& uidArray, std::string_view what) {
  if (!uidArray || !uidArray->isArray()) trap(std::string(what) + " is not an array but " + describeNode(uidArray));
  const auto& items = uidArray->items();
  // All elements are checked before the first is decoded, so a bad element at the end fails before
  // any nested work is done.
  for (const ValuePtr& item : items)
    if (!item->isUid()) trap(std::string(what) + " holds " + describeNode(item) + " instead of a UID");
  ArchiveList out;
  out.reserve(items.size());
  for (const ValuePtr& item : items) out.push_back(decodeAt(item->bits()));
  return out;
}

ArchiveDict Unarchiver::decodeArchivedDictionary(const Value& object) {
  ArchiveList keys = decodeArchivedObject(object.get(ap::kDictKeysKey), "dictionary keys");
  // Values are decoded even when there are no keys, so a broken value list fails the dictionary in
  // that case too.
  ArchiveList values = decodeArchivedObject(object.get(ap::kDictValuesKey), "dictionary values");
  ArchiveDict out;
  if (keys.empty()) return out;
  // Surplus values are tolerated and dropped: 2 keys with 3 values give 2 entries, while 3 keys
  // with 2 values trap.
  if (values.size() < keys.size())
    trap("dictionary of " + std::to_string(keys.size()) + " keys has " + std::to_string(values.size()) + " values");
  // The first key sets the rule for the rest. If it is text, every key must be text; otherwise
  // each key is turned into text by archiveValueText. When two keys end up equal, the later value
  // replaces the earlier one.
  bool textKeys = keys[0].is<std::string>();
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string key;
    if (textKeys) {
      const std::string* s = keys[i].asString();
      if (!s) trap("dictionary key " + std::to_string(i) + " is not text");
      key = *s;
    } else {
      key = archiveValueText(keys[i]);
    }
    out.insert_or_assign(std::move(key), std::move(values[i]));
  }
  return out;
}

std::optional<ArchiveDict> Unarchiver::decodeDictionaryLeniently(uint64_t uid) {
  if (uid >= objects_.size()) return std::nullopt;
  const ValuePtr& entry = objects_[uid];
  if (!entry->isDict()) return std::nullopt;
  // Stands outside the try block, and its faults are fatal anyway, so a cycle or excess depth
  // found here aborts the whole decoding.
  Visit visit(*this, uid);
  try {
    return decodeArchivedDictionary(*entry);
  } catch (DecodeFailure& f) {
    // Swallowing a fatal fault would let a document hit the limits again and again, each time at
    // the cost of one optional dictionary. The bare throw passes on the same object with its
    // recorded frames.
    if (f.fatal) throw;
    return std::nullopt;
  }
}

ArchiveValue Unarchiver::decodeObjectDictionary(const Value& object) {
  Result<std::string> name = classNameOf(object.get(ap::kClassKey));
  if (!name) failDecoding(std::move(name).error());
  const std::string& n = *name;
  // The built-in names are tested before the class table, so a decoder registered under one of
  // them would never be called. Arrays and sets give the same ArchiveList, with order and
  // duplicates as stored.
  if (n == ap::kArrayClass || n == ap::kSetClass || n == ap::kMutableArrayClass || n == ap::kMutableSetClass)
    return decodeArchivedObject(object.get(ap::kListItemsKey), "list items");
  if (n == ap::kDictionaryClass || n == ap::kMutableDictionaryClass) return decodeArchivedDictionary(object);
  // A missing payload entry gives the empty value rather than a fault, because storedValue accepts
  // a null node.
  if (n == ap::kDataClass) return storedValue(object.get(ap::kDataKey));
  if (n == ap::kMutableStringClass) return storedValue(object.get(ap::kStringKey));
  auto it = decoders_.find(n);
  if (it == decoders_.end()) failDecoding(Error("keyed archive: unknown class " + quoted(n), errArchiveUnknownClass));
  return it->second(object, *this);
}

}  // namespace archive_detail

namespace {

const ClassDecoderTable& classDecoders() {
  // Built once, before the first reader; read-only afterwards.
  static const ClassDecoderTable table = [] {
    ClassDecoderTable t;
    registerClassDecoders(t);
    return t;
  }();
  return table;
}

constexpr size_t kDecodedPerByte = 16;
// The slack keeps small documents from being starved by the per-byte share. A 1000-byte archive
// may decode 16 * 1000 + 4096 = 20096 values, unless the caller's own limit is lower.
constexpr size_t kDecodedSlack = 4096;

Error invalidArchive(const char* text) { return Error(text, errArchiveInvalid); }

// Tests "$top" and "$objects" for presence only; the caller checks their kinds. The version must
// be an unsigned integer node, so one marked signed is refused whatever its bits.
Status checkArchiveTop(const Value& top) {
  ValuePtr archiver = top.get(ap::kArchiverKey);
  if (!archiver) return fail(invalidArchive("keyed archive: no $archiver entry"));
  if (!archiver->isString() || archiver->str() != ap::kArchiverName)
    return fail(invalidArchive("keyed archive: $archiver is not NSKeyedArchiver"));
  if (!top.has(ap::kTopKey)) return fail(invalidArchive("keyed archive: no $top entry"));
  if (!top.has(ap::kObjectsKey)) return fail(invalidArchive("keyed archive: no $objects entry"));
  ValuePtr version = top.get(ap::kVersionKey);
  if (!version) return fail(invalidArchive("keyed archive: no $version entry"));
  if (!version->isInteger() || version->isSigned() || version->bits() != ap::kArchiveVersion)
    return fail(invalidArchive("keyed archive: unsupported $version"));
  return ok();
}

ArchiveList walkArchiveRoot(const Value& top, Unarchiver& u) {
  // "root" takes precedence: when it is present, any other top entries are ignored and the result
  // has exactly one element.
  if (ValuePtr root = top.get(ap::kRootKey)) {
    if (!root->isUid()) trap("\"root\" is not a UID but " + describeNode(root));
    return ArchiveList{u.decodeAt(root->bits())};
  }
  // Without "root", the names must run from "$0" to "$(n-1)" with no gap. Two entries named "$0"
  // and "$2" fail at the missing "$1", and an empty top dictionary gives an empty list.
  size_t n = top.size();
  std::vector<uint64_t> uids;
  uids.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string key = std::string(ap::kTopIndexPrefix) + std::to_string(i);
    ValuePtr ref = top.get(key);
    if (!ref || !ref->isUid()) trap("top entry " + key + " is " + (ref ? describeNode(ref) : "missing"));
    uids.push_back(ref->bits());
  }
  ArchiveList out;
  out.reserve(n);
  for (uint64_t uid : uids) out.push_back(u.decodeAt(uid));
  return out;
}

std::string symbolize(void* const* frames, int n) {
  std::string out;
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += syms ? syms[i] : "?";
  }
  // backtrace_symbols returns the pointers and their strings in a single malloc block, so one free
  // releases everything. It returns null on failure, which free accepts.
  std::free(syms);
  return out;
}

}  // namespace

Result<ArchiveList> unarchiveObjects(ByteView bytes, const UnarchiveLimits& limits) {
  try {
    // Called inside the try block so that an exception during registration becomes an error
    // result; the static table is then built anew on the next call.
    const ClassDecoderTable& decoders = classDecoders();
    PlistDecoder dec(bytes);
    ValuePtr archive = TRY(dec.readDocument());
    if (!archive->isDict()) trap("the archive is " + describeNode(archive) + ", not a dictionary");
    // Has to precede the lookups below, which dereference the "$objects" and "$top" nodes without
    // a null check.
    TRY(checkArchiveTop(*archive));
    ValuePtr objects = archive->get(ap::kObjectsKey);
    if (!objects->isArray()) trap("$objects is " + describeNode(objects) + ", not an array");
    ValuePtr top = archive->get(ap::kTopKey);
    if (!top->isDict()) trap("$top is " + describeNode(top) + ", not a dictionary");
    // Each decoded value follows a reference the document spells out, unless the document stores
    // a list of references once and names it many times over: in proportion to the document.
    UnarchiveLimits bounded = limits;
    bounded.maxObjects = std::min(limits.maxObjects, kDecodedPerByte * bytes.size() + kDecodedSlack);
    // The Unarchiver keeps references to the item vector and the decoder table, so the objects
    // node must outlive it.
    Unarchiver u(objects->items(), decoders, bounded);
    return walkArchiveRoot(*top, u);
  } catch (DecodeFailure& f) {
    // The caller (and so the page) gets the description only; where it happened is for the debug log.
    if (f.trapped && log::enabled(log::Level::debug))
      log::debug("keyed archive decoding failed", {{"error", f.err}, {"stack", symbolize(f.frames, f.frameCount)}});
    return fail(std::move(f.err));
  } catch (const std::bad_alloc&) {
    return fail(invalidArchive("keyed archive: out of memory while decoding"));
  } catch (const std::exception& e) {
    log::debug("keyed archive decoding failed", {{"error", e.what()}});
    return fail(Error(std::string("keyed archive: decoding failed: ") + e.what(), errArchiveInvalid));
  }
}

}  // namespace tovrax::plist
