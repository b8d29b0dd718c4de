/*
 * Writes a tree of nodes as a binary property list and reads one back. The writer flattens the
 * tree into a numbered object list, then emits header, objects, offset table and trailer, noting
 * where each object starts. The reader goes the other way round: it checks the trailer, loads the
 * offset table and builds objects on demand from the top one, keeping finished nodes in a cache.
 * Both signal failure inside by exceptions of their own, which become error results before control
 * returns to the caller.
 */
#include "plist/binary.h"

#include <algorithm>
#include <optional>
#include <bit>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/numbers.h"
#include "base/text.h"
#include "plist/plist.h"

namespace tovrax::plist {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of binary dates.
constexpr int64_t kAppleEpoch = 978307200;

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// ---------------------------------------------------------------- writer

int widthFor(uint64_t v) {
  // Picks among 1, 2, 4 and 8 bytes because putUint accepts no other width.
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFull) return 4;
  return 8;
}

// Thrown inside the writer and turned into a Status by generateDocument; errors from the sink
// travel as detail::Raise instead and keep their own text.
struct WriteFail {
  std::string text;
};

// Flattening and output are separate passes because the size of a reference depends on the final
// object count. The writer holds pointers into the tree, so the tree must stay alive and unchanged
// until generateDocument returns.
class BinaryWriter {
 public:
  explicit BinaryWriter(ByteSink& out) : out_(out) {}

  Status generateDocument(const ValuePtr& root) {
    try {
      objects_.clear();
      objects_.reserve(16);
      ids_.clear();
      guard_.emplace(*root);
      size_t top = flatten(root.get(), 0);
      uint64_t count = objects_.size();
      // Uses the count, not the highest index: 256 objects get 2-byte references although index
      // 255 would fit in one. The reader insists on the same relation.
      refSize_ = widthFor(count);
      static const uint8_t kHeader[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
      put(kHeader, 8);
      std::vector<uint64_t> offsets;
      offsets.reserve(objects_.size());
      for (const Obj& o : objects_) {
        // Position in the document, counting bytes already handed to the sink plus those still
        // buffered.
        offsets.push_back(written_ + buf_.size());
        writeObject(o);
      }
      uint64_t tableOffset = written_ + buf_.size();
      // Object offsets all lie below the table's own offset, so a width that holds tableOffset
      // holds them too.
      int offSize = widthFor(tableOffset);
      for (uint64_t off : offsets) putUint(off, offSize);
      // The bytes not set below stay zero; the reader finds the fields at these same positions.
      uint8_t trailer[32] = {};
      trailer[6] = static_cast<uint8_t>(offSize);
      trailer[7] = static_cast<uint8_t>(refSize_);
      putBe(trailer + 8, count, 8);
      putBe(trailer + 16, ids_.latest(top), 8);
      putBe(trailer + 24, tableOffset, 8);
      put(trailer, 32);
      flush();
    } catch (WriteFail& f) {
      return fail(Error("plist: binary writer: " + f.text));
    } catch (detail::Raise& r) {
      return fail(std::move(r.err));
    }
    return ok();
  }

 private:
  // The identity map: identity key -> object index, open addressing over entry numbers. A
  // reference is an entry number, read when the container is written: by then each key maps to its
  // most recent object, as references resolved through the map at that time would.
  class IdMap {
   public:
    void clear() {
      keys_.clear();
      latest_.clear();
      slots_.assign(1024, Slot{});
    }
    // The entry of the key, created when new; *inserted says which.
    size_t findOrAdd(const IdentityKey& k, uint64_t index, bool* inserted) {
      // Keeps at least half the slots free, so probing ends at a free slot: with 1024 slots the
      // 513th key doubles the table first. The mask works because the size stays a power of two.
      if ((keys_.size() + 1) * 2 > slots_.size()) grow();
      size_t h = IdentityKeyHash{}(k), mask = slots_.size() - 1;
      for (size_t i = h & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.entry == 0) {
          keys_.push_back(k);
          latest_.push_back(index);
          s = Slot{h, keys_.size()};
          *inserted = true;
          return keys_.size() - 1;
        }
        if (s.hash == h && keys_[s.entry - 1] == k) {
          *inserted = false;
          return s.entry - 1;
        }
      }
    }
    // The reference is valid until the next findOrAdd, which may reallocate latest_.
    uint64_t& latest(size_t entry) { return latest_[entry]; }

   private:
    struct Slot {
      size_t hash = 0;
      size_t entry = 0;  // entry number + 1; 0 for a free slot
    };
    // Entry numbers do not change, so references already stored in refs_ stay right. The keys are
    // known to differ, so the slots are placed without comparing them.
    void grow() {
      std::vector<Slot> slots(slots_.size() * 2);
      size_t mask = slots.size() - 1;
      for (const Slot& s : slots_) {
        if (s.entry == 0) continue;
        size_t i = s.hash & mask;
        while (slots[i].entry != 0) i = (i + 1) & mask;
        slots[i] = s;
      }
      slots_ = std::move(slots);
    }
    std::vector<IdentityKey> keys_;
    std::vector<uint64_t> latest_;
    std::vector<Slot> slots_ = std::vector<Slot>(1024);
  };

  // An object to write: a node, or a dictionary key (a string object without a node of its own).
  struct Obj {
    const Value* node = nullptr;
    const std::string* key = nullptr;
    size_t refStart = 0;  // containers: their references in refs_ (keys, then values)
  };

  // Kinds for which a repeated identity reuses the object already listed. Containers, booleans and
  // UIDs that come up again are listed again.
  static bool sharable(Kind k) {
    return k == Kind::String || k == Kind::Integer || k == Kind::Real || k == Kind::Date || k == Kind::Data;
  }
  static IdentityKey keyIdentity(const std::string& s) {
    IdentityKey k;
    k.kind = Kind::String;
    k.ptr = s.data();
    k.len = s.size();
    return k;
  }

  // A key whose identity is already in the map adds no object and returns the existing entry.
  size_t addKeyString(const std::string& s) {
    bool inserted;
    size_t e = ids_.findOrAdd(keyIdentity(s), objects_.size(), &inserted);
    if (inserted) objects_.push_back(Obj{nullptr, &s, 0});
    return e;
  }

  const Value* child(const ValuePtr& x) {
    if (!guard_->admits(x)) throw detail::Raise{Error(std::string(ShareGuard::kRefusal))};
    return x.get();
  }

  // Lists v ahead of its children, so the first node visited, the root, takes index 0. The return
  // value is an entry number of ids_, not an object index.
  size_t flatten(const Value* v, size_t depth) {
    if (!v) throw WriteFail{"null node in tree"};
    // Trees come from the program or from the readers, whose nesting is bounded; a program tree
    // nested this deep is refused instead of exhausting the stack.
    if (depth > 16 * kMaxBinaryPlistDepth) throw WriteFail{"tree nested too deeply"};
    bool inserted;
    size_t e = ids_.findOrAdd(v->identity(), objects_.size(), &inserted);
    if (!inserted) {
      if (sharable(v->kind())) return e;
      // The repeated node is about to be listed again, and references to it, earlier ones
      // included, will name the new object.
      ids_.latest(e) = objects_.size();
    }
    // An index rather than a reference, since objects_ may reallocate as objects are added.
    size_t self = objects_.size();
    objects_.push_back(Obj{v, nullptr, 0});
    if (v->isDict()) {
      const auto& keys = v->keys();
      const auto& values = v->values();
      size_t n = keys.size(), start = refs_.size();
      objects_[self].refStart = start;
      // Sets aside the whole block before descending, so that nested containers append theirs
      // behind it and this one's references stay contiguous.
      refs_.resize(start + 2 * n);
      if (std::is_sorted(keys.begin(), keys.end())) {
        for (size_t i = 0; i < n; ++i) refs_[start + i] = addKeyString(keys[i]);
        // Since C++17 the right side of an assignment is evaluated before the left, so the slot is
        // looked up after nested calls have finished resizing refs_.
        for (size_t i = 0; i < n; ++i) refs_[start + n + i] = flatten(child(values[i]), depth + 1);
      } else {
        // Keys are written in sorted order and the values follow suit: keys b, a give order 1, 0,
        // so the references run a, b, value of a, value of b.
        std::vector<uint32_t> order = v->sortedOrder();
        for (size_t i = 0; i < n; ++i) refs_[start + i] = addKeyString(keys[order[i]]);
        for (size_t i = 0; i < n; ++i) refs_[start + n + i] = flatten(child(values[order[i]]), depth + 1);
      }
    } else if (v->isArray()) {
      const auto& items = v->items();
      size_t start = refs_.size();
      objects_[self].refStart = start;
      refs_.resize(start + items.size());
      for (size_t i = 0; i < items.size(); ++i) refs_[start + i] = flatten(child(items[i]), depth + 1);
    }
    return e;
  }

  // ---- output (buffered in 64 KiB chunks over the sink) ----
  void put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    if (buf_.size() >= (64u << 10)) flush();
  }
  void putByte(uint8_t b) {
    buf_.push_back(b);
    if (buf_.size() >= (64u << 10)) flush();
  }
  static void putBe(uint8_t* dst, uint64_t v, int width) {
    // Fills from the last byte backwards: 0x1234 in width 2 stores 0x34, then 0x12 before it.
    for (int i = width - 1; i >= 0; --i) {
      dst[i] = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
  void putUint(uint64_t v, int width) {
    if (width != 1 && width != 2 && width != 4 && width != 8)
      throw WriteFail{"illegal integer width " + std::to_string(width)};
    uint8_t b[8];
    putBe(b, v, width);
    put(b, static_cast<size_t>(width));
  }
  void flush() {
    if (buf_.empty()) return;
    Status st = out_.write(ByteView(buf_.data(), buf_.size()));
    if (!st) throw detail::Raise{std::move(st).error()};
    written_ += buf_.size();
    buf_.clear();
  }

  // Eight-byte integers are read as signed, so an unsigned value above 0x7FFFFFFFFFFFFFFF gets 16
  // bytes with a zero upper half, while a negative one keeps eight. Shorter forms are read as
  // unsigned, so 200 fits one byte as 0x10 0xC8.
  void writeInteger(uint64_t v, bool isSigned) {
    if (v <= 0xFF) {
      putByte(0x10);
      putUint(v, 1);
    } else if (v <= 0xFFFF) {
      putByte(0x11);
      putUint(v, 2);
    } else if (v <= 0xFFFFFFFFull) {
      putByte(0x12);
      putUint(v, 4);
    } else if (!isSigned && v > 0x7FFFFFFFFFFFFFFFull) {
      putByte(0x14);
      putUint(0, 8);
      putUint(v, 8);
    } else {
      putByte(0x13);
      putUint(v, 8);
    }
  }
  void writeCounted(uint8_t marker, uint64_t count) {
    // Up to 14 fits in the marker, so an array of 14 starts with 0xAE. A nibble of 15 announces an
    // integer object: 20 entries give 0xAF 0x10 0x14.
    if (count < 15) {
      putByte(static_cast<uint8_t>(marker | count));
    } else {
      putByte(static_cast<uint8_t>(marker | 0x0F));
      writeInteger(count, false);
    }
  }
  // Text beyond ASCII is stored as big-endian UTF-16 and counted in 16-bit units, not bytes:
  // U+00E9 gives 0x61 0x00 0xE9.
  void writeString(const std::string& s) {
    bool ascii = true;
    for (unsigned char c : s)
      if (c >= 0x80) {
        ascii = false;
        break;
      }
    if (ascii) {
      writeCounted(0x50, s.size());
      put(s.data(), s.size());
      return;
    }
    units_.clear();
    utf8ToUtf16(s, units_);
    writeCounted(0x60, units_.size());
    for (uint16_t u : units_) {
      uint8_t b[2] = {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
      put(b, 2);
    }
  }
  void writeRefs(size_t start, size_t n) {
    for (size_t i = 0; i < n; ++i) putUint(ids_.latest(refs_[start + i]), refSize_);
  }

  void writeObject(const Obj& o) {
    if (o.key) {
      writeString(*o.key);
      return;
    }
    const Value& v = *o.node;
    switch (v.kind()) {
      case Kind::Boolean:
        putByte(v.boolValue() ? 0x09 : 0x08);
        return;
      case Kind::Integer:
        writeInteger(v.bits(), v.isSigned());
        return;
      case Kind::Real:
        // The width the node came with is kept, so a 32-bit real reads back as one.
        if (v.isWide()) {
          putByte(0x23);
          putUint(std::bit_cast<uint64_t>(v.realValue()), 8);
        } else {
          putByte(0x22);
          putUint(std::bit_cast<uint32_t>(static_cast<float>(v.realValue())), 4);
        }
        return;
      case Kind::Date: {
        const Date& d = v.dateValue();
        // In floating point: the seconds may lie anywhere in the 64-bit range.
        double secs = (static_cast<double>(d.seconds) - static_cast<double>(kAppleEpoch)) +
                      static_cast<double>(d.nanos) / 1e9;
        // Stored as seconds since 2001: 978307201 s and 500000000 ns become 1.5.
        putByte(0x33);
        putUint(std::bit_cast<uint64_t>(secs), 8);
        return;
      }
      case Kind::Data:
        writeCounted(0x40, v.bytes().size());
        put(v.bytes().data(), v.bytes().size());
        return;
      case Kind::String:
        writeString(v.str());
        return;
      case Kind::Uid: {
        int w = widthFor(v.bits());
        // The low nibble holds the width less one: 300 takes two bytes and gives 0x81 0x01 0x2C.
        putByte(static_cast<uint8_t>(0x80 + (w - 1)));
        putUint(v.bits(), w);
        return;
      }
      case Kind::Array:
        writeCounted(0xA0, v.items().size());
        writeRefs(o.refStart, v.items().size());
        return;
      case Kind::Dict:
        writeCounted(0xD0, v.keys().size());
        // Twice the count, because flatten put the values' references right behind the keys'.
        writeRefs(o.refStart, 2 * v.keys().size());
        return;
    }
    throw WriteFail{"unexpected node " + std::string(v.typeName())};
  }

  ByteSink& out_;
  Bytes buf_;
  uint64_t written_ = 0;
  int refSize_ = 1;
  std::vector<Obj> objects_;
  std::vector<size_t> refs_;  // entry numbers of the identity map
  IdMap ids_;
  std::optional<ShareGuard> guard_;
  std::vector<uint16_t> units_;
};

// ---------------------------------------------------------------- reader

struct ReadFail {
  std::string text;
  // Byte offset of the trouble, or -1 when it belongs to no single place.
  int64_t position;
};

[[noreturn]] void failAt(int64_t pos, std::string text) { throw ReadFail{std::move(text), pos}; }

// Expects a code point that is not a surrogate and is at most 0x10FFFF; parseAt combines or
// replaces surrogates before calling.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// a + b and a * b without wrapping; false when the result does not fit 64 bits.
bool addOk(uint64_t a, uint64_t b, uint64_t* r) { return !__builtin_add_overflow(a, b, r); }
bool mulOk(uint64_t a, uint64_t b, uint64_t* r) { return !__builtin_mul_overflow(a, b, r); }

// Holds a view of the document, not a copy. The nodes it builds own their text and bytes, so the
// input is needed just until readDocument returns.
class BinaryReader {
 public:
  explicit BinaryReader(ByteView doc) : doc_(doc) {}

  ValuePtr readDocument() {
    // 40 is the 8-byte header plus the 32-byte trailer. Below 32 bytes the trailer position
    // computed next would wrap around.
    if (doc_.size() < 40) failAt(-1, "document too short (" + std::to_string(doc_.size()) + " bytes)");
    // Compares seven bytes, so the eighth, the version character, may be anything.
    if (std::memcmp(doc_.data(), "bplist0", 7) != 0) failAt(0, "bad header");
    version_ = doc_[7];
    trailerPos_ = doc_.size() - 32;
    const uint8_t* t = doc_.data() + trailerPos_;
    offSize_ = t[6];
    refSize_ = t[7];
    count_ = be(t + 8, 8);
    top_ = be(t + 16, 8);
    tableOff_ = be(t + 24, 8);
    int64_t tp = static_cast<int64_t>(trailerPos_);

    if (count_ == 0) failAt(tp, "trailer: object count is zero");
    if (offSize_ == 0) failAt(tp, "trailer: offset size is zero");
    if (refSize_ == 0) failAt(tp, "trailer: reference size is zero");
    if (tableOff_ >= trailerPos_)
      failAt(tp, "trailer: offset table at " + std::to_string(tableOff_) + " is not before the trailer at " +
                     std::to_string(trailerPos_));
    if (tableOff_ < 9) failAt(tp, "trailer: offset table at " + std::to_string(tableOff_) + " lies in the header");
    uint64_t tableLen = 0, tableEnd = 0;
    if (!mulOk(offSize_, count_, &tableLen) || !addOk(tableOff_, tableLen, &tableEnd) || tableEnd > trailerPos_)
      failAt(tp, "trailer: offset table runs into the trailer");
    // The table must fill the gap exactly: offset 100 with 10 entries of 2 bytes requires the
    // trailer at 120.
    if (tableEnd < trailerPos_) failAt(tp, "trailer: bytes left between the offset table and the trailer");
    // The size test comes first because shifting by 64 would be undefined. One-byte references
    // allow at most 255 objects.
    if (refSize_ < 8 && count_ >= (uint64_t{1} << (8 * refSize_)))
      failAt(tp, "trailer: " + std::to_string(count_) + " objects cannot be addressed with " +
                     std::to_string(refSize_) + "-byte references");
    if (offSize_ < 8 && tableOff_ >= (uint64_t{1} << (8 * offSize_)))
      failAt(tp, "trailer: offset table offset does not fit the offset size");
    if (top_ >= count_)
      failAt(tp, "trailer: top object " + std::to_string(top_) + " is not below the object count " +
                     std::to_string(count_));

    // The object count is now bounded by the document length (each entry takes at least a byte).
    offsets_.resize(count_);
    bool increasing = true;
    for (uint64_t i = 0; i < count_; ++i) {
      uint64_t off = sized(tableOff_ + i * offSize_, offSize_).lo;
      if (off >= tableOff_)
        failAt(static_cast<int64_t>(tableOff_ + i * offSize_),
               "object " + std::to_string(i) + " at offset " + std::to_string(off) + " is not before the offset table at " +
                   std::to_string(tableOff_));
      // Strictly rising offsets are all different, so the map below can be skipped.
      if (i > 0 && off <= offsets_[i - 1]) increasing = false;
      offsets_[i] = off;
    }
    uint64_t topOff = offsets_[top_];
    if (topOff < 8 || topOff >= tableOff_)
      failAt(tp, "top object offset " + std::to_string(topOff) + " is outside the object area");

    // Several indexes naming one offset share one node, so a hostile offset table cannot make the
    // reader build the same object over and over.
    if (!increasing) {
      std::unordered_map<uint64_t, uint64_t> first;
      first.reserve(count_);
      canonical_.resize(count_);
      // try_emplace keeps the first index seen for an offset: offsets 8, 20, 8 give 0, 1, 0.
      for (uint64_t i = 0; i < count_; ++i) canonical_[i] = first.try_emplace(offsets_[i], i).first->second;
    }
    cache_.assign(count_, nullptr);
    return objectAt(top_, 0);
  }

 private:
  struct Wide {
    uint64_t lo = 0, hi = 0;
  };

  static uint64_t be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }
  void need(uint64_t pos, uint64_t n) const {
    uint64_t end;
    if (!addOk(pos, n, &end) || end > doc_.size())
      failAt(static_cast<int64_t>(std::min<uint64_t>(pos, doc_.size())), "read past the end of the document");
  }
  // Widths 1 to 7 are unsigned. An eight-byte value with its top bit set gets an all-ones hi,
  // which parseAt takes as the sign mark; 16 bytes carry hi explicitly. Counts, offsets and
  // references use lo alone.
  Wide sized(uint64_t pos, uint64_t width) const {
    Wide w;
    switch (width) {
      case 1: case 2: case 3: case 4: case 5: case 6: case 7:
        need(pos, width);
        w.lo = be(doc_.data() + pos, width);
        break;
      case 8:
        need(pos, 8);
        w.lo = be(doc_.data() + pos, 8);
        if (w.lo >> 63) w.hi = ~uint64_t{0};
        break;
      case 16:
        need(pos, 16);
        w.hi = be(doc_.data() + pos, 8);
        w.lo = be(doc_.data() + pos + 8, 8);
        break;
      default:
        failAt(static_cast<int64_t>(pos), "illegal integer size " + std::to_string(width));
    }
    return w;
  }

  // The node in its cache slot (the cache never grows, so the reference stays valid).
  const ValuePtr& objectAt(uint64_t index, size_t depth) {
    if (index >= count_)
      failAt(-1, "object reference " + std::to_string(index) + " is not below the object count " + std::to_string(count_));
    uint64_t slot = canonical_.empty() ? index : canonical_[index];
    if (cache_[slot]) return cache_[slot];
    uint64_t off = offsets_[slot];
    if (off < 8 || off >= tableOff_)
      failAt(static_cast<int64_t>(off), "object " + std::to_string(index) + " at offset " + std::to_string(off) +
                                            " is outside the object area ending at " + std::to_string(tableOff_));
    ValuePtr v = parseAt(off, depth);
    // Filled after parsing, so a container met again while still open finds its slot empty and
    // gets to parseContainer, which reports the cycle.
    cache_[slot] = std::move(v);
    return cache_[slot];
  }

  // Reads a count: the low nibble, or an integer object after the marker. Returns the content start.
  uint64_t readCount(uint64_t off, uint8_t marker, uint64_t* count) {
    if ((marker & 0x0F) != 0x0F) {
      *count = marker & 0x0F;
      return off + 1;
    }
    uint64_t p = off + 1;
    if (p >= tableOff_) failAt(static_cast<int64_t>(off), "count of object at " + std::to_string(off) + " is missing");
    uint8_t m = doc_[p];
    if ((m & 0xF0) != 0x10)
      failAt(static_cast<int64_t>(off),
             "count of object at " + std::to_string(off) + " has marker " + hex(m) + ", not an integer");
    // The integer's low nibble is a power of two. With 0x5F at offset 100, then 0x10 0x14, the
    // count is 20 and the content starts at 103.
    uint64_t width = uint64_t{1} << (m & 0x0F);
    *count = sized(p + 1, width).lo;
    return p + 1 + width;
  }

  void checkSpan(uint64_t off, uint64_t start, uint64_t len) const {
    uint64_t end;
    if (!addOk(start, len, &end) || end > tableOff_)
      failAt(static_cast<int64_t>(off), "object at " + std::to_string(off) + ": " + std::to_string(len) +
                                            " bytes do not fit the " + std::to_string(tableOff_ - std::min(start, tableOff_)) +
                                            " bytes before the offset table");
  }

  ValuePtr parseAt(uint64_t off, size_t depth) {
    // objectAt has checked that off lies between the header and the offset table.
    uint8_t marker = doc_[off];
    int64_t pos = static_cast<int64_t>(off);
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return Value::boolean(false);
        if (marker == 0x09) return Value::boolean(true);
        break;
      case 0x1: {
        Wide w = sized(off + 1, uint64_t{1} << (marker & 0x0F));
        return Value::integerBits(w.lo, w.hi == ~uint64_t{0});
      }
      case 0x2: {
        uint64_t width = uint64_t{1} << (marker & 0x0F);
        if (width == 4) {
          need(off + 1, 4);
          return Value::real(std::bit_cast<float>(static_cast<uint32_t>(be(doc_.data() + off + 1, 4))), false);
        }
        if (width == 8) {
          need(off + 1, 8);
          return Value::real(std::bit_cast<double>(be(doc_.data() + off + 1, 8)), true);
        }
        failAt(pos, "illegal real size " + std::to_string(width) + " at " + std::to_string(off));
      }
      case 0x3: {
        need(off + 1, 8);
        return Value::date(dateFrom(std::bit_cast<double>(be(doc_.data() + off + 1, 8))));
      }
      case 0x4: {
        uint64_t n;
        uint64_t start = readCount(off, marker, &n);
        checkSpan(off, start, n);
        return Value::data(Bytes(doc_.begin() + static_cast<ptrdiff_t>(start),
                                 doc_.begin() + static_cast<ptrdiff_t>(start + n)));
      }
      case 0x5: {
        uint64_t n;
        uint64_t start = readCount(off, marker, &n);
        checkSpan(off, start, n);
        const uint8_t* p = doc_.data() + start;
        bool ascii = true;
        for (uint64_t i = 0; i < n; ++i)
          if (p[i] >= 0x80) {
            ascii = false;
            break;
          }
        if (ascii) return Value::string(std::string(reinterpret_cast<const char*>(p), n));
        std::string s;
        s.reserve(n * 2);
        // Bytes from 0x80 up are taken as code points of the same number: 0xE9 becomes the UTF-8
        // pair 0xC3 0xA9.
        for (uint64_t i = 0; i < n; ++i) appendUtf8(s, p[i]);
        return Value::string(std::move(s));
      }
      case 0x6: {
        uint64_t n;
        uint64_t start = readCount(off, marker, &n);
        uint64_t bytes;
        // A count too large to double becomes the maximum, so checkSpan rejects it instead of
        // seeing a wrapped, small length.
        if (!mulOk(n, 2, &bytes)) bytes = std::numeric_limits<uint64_t>::max();
        checkSpan(off, start, bytes);
        const uint8_t* p = doc_.data() + start;
        std::string s;
        s.reserve(n * 2);
        for (uint64_t i = 0; i < n; ++i) {
          uint32_t u = (uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
          if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            uint32_t u2 = (uint32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
            if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
              // The units 0xD83D 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              appendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
              ++i;
              continue;
            }
          }
          // A surrogate without its partner becomes the replacement character, since valid UTF-8
          // cannot carry it.
          if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
          appendUtf8(s, u);
        }
        return Value::string(std::move(s));
      }
      case 0x8: {
        uint64_t width = (marker & 0x0F) + 1u;
        if (width > 8 && width < 16) failAt(pos, "illegal UID size " + std::to_string(width));
        return Value::uid(sized(off + 1, width).lo);
      }
      case 0xA:
      case 0xD:
        return parseContainer(off, marker, depth);
      default:
        break;
    }
    failAt(pos, "unexpected marker " + hex(marker) + " at offset " + std::to_string(off));
  }

  static Date dateFrom(double appleSeconds) {
    double unixSecs = appleSeconds + static_cast<double>(kAppleEpoch);
    // Beyond what 64-bit seconds can hold (or not a number): the earliest representable instant,
    // which no clock holds either, so every reader of the date sees no time.
    auto whole = wholeInt64(unixSecs);
    if (!whole) return Date{std::numeric_limits<int64_t>::min(), 0, 0};
    int64_t sec = *whole;
    int64_t nanos = static_cast<int64_t>((unixSecs - std::trunc(unixSecs)) * 1e9);
    // Before 1970 the fraction is negative: -1.25 gives -1 and -250000000, which become -2 and
    // 750000000.
    if (nanos < 0) {
      nanos += 1000000000;
      sec -= 1;
    }
    if (nanos >= 1000000000) nanos = 999999999;
    return Date{sec, static_cast<int32_t>(nanos), 0};
  }

  ValuePtr parseContainer(uint64_t off, uint8_t marker, size_t depth) {
    // stack_ holds the offsets of the containers still open, so a match means a cycle. The search
    // is short, as the depth is limited below.
    if (std::find(stack_.begin(), stack_.end(), off) != stack_.end()) {
      std::string chain;
      for (uint64_t o : stack_) chain += hex(o) + " > ";
      failAt(static_cast<int64_t>(off), "container at " + hex(off) + " contains itself: " + chain + hex(off));
    }
    if (depth >= kMaxBinaryPlistDepth)
      failAt(static_cast<int64_t>(off), "containers nested deeper than " + std::to_string(kMaxBinaryPlistDepth));
    stack_.push_back(off);
    // Pops on every way out of the function, exceptions included.
    struct Pop {
      std::vector<uint64_t>& s;
      ~Pop() { s.pop_back(); }
    } pop{stack_};

    uint64_t n;
    uint64_t start = readCount(off, marker, &n);
    bool isDict = (marker >> 4) == 0xD;
    uint64_t refs = n, span;
    if (isDict && !mulOk(n, 2, &refs)) refs = std::numeric_limits<uint64_t>::max();
    // After the addition span is the end of the references. Passing this test is what keeps the
    // reserve calls and the ref reads below in bounds.
    if (!mulOk(refs, refSize_, &span) || !addOk(start, span, &span) || span > tableOff_)
      failAt(static_cast<int64_t>(off), "references at " + std::to_string(start) + " for " + std::to_string(n) +
                                            " entries run past the offset table at " + std::to_string(tableOff_));
    // n is now bounded by the document length.
    if (!isDict) {
      std::vector<ValuePtr> items;
      items.reserve(n);
      for (uint64_t i = 0; i < n; ++i) items.push_back(objectAt(ref(start, i), depth + 1));
      return Value::array(std::move(items));
    }
    std::vector<std::string> keys;
    std::vector<ValuePtr> values;
    // Besides saving time, this keeps keys from reallocating: seen may hold views of its strings,
    // which could dangle if they moved.
    keys.reserve(n);
    values.reserve(n);
    std::vector<uint64_t> keep;  // value positions of the keys kept (first occurrence wins)
    keep.reserve(n);
    // Writers usually emit keys in ascending order, which proves them unique; only keys out of
    // order need the set.
    std::unordered_set<std::string_view> seen;
    bool ascending = true;
    for (uint64_t i = 0; i < n; ++i) {
      const ValuePtr& k = objectAt(ref(start, i), depth + 1);
      if (!k->isString())
        failAt(static_cast<int64_t>(off), "dictionary at " + std::to_string(off) + ": key " + std::to_string(i) +
                                              " is not a string");
      const std::string& key = k->str();  // the node stays alive in the cache
      if (ascending && !keys.empty() && !(keys.back() < key)) {
        ascending = false;
        // Up to 16 entries a linear search of keys does the job; longer dictionaries load the
        // earlier keys into the set once.
        if (n > 16) {
          seen.reserve(n);
          for (const auto& earlier : keys) seen.insert(earlier);
        }
      }
      if (!ascending) {
        // With keys a, b, a the third breaks the order, is found and skipped, so keep holds 0 and
        // 1.
        if (n <= 16 ? std::find(keys.begin(), keys.end(), key) != keys.end() : !seen.insert(key).second) continue;
      }
      keys.push_back(key);
      keep.push_back(i);
    }
    // Values are built after all keys have been checked, and a dropped key's value is not built
    // for it.
    for (uint64_t i : keep) values.push_back(objectAt(ref(start, n + i), depth + 1));
    return Value::dict(std::move(keys), std::move(values));
  }

  uint64_t ref(uint64_t start, uint64_t i) const { return sized(start + i * refSize_, refSize_).lo; }

  ByteView doc_;
  uint8_t version_ = 0;
  uint64_t trailerPos_ = 0;
  uint64_t offSize_ = 0, refSize_ = 0, count_ = 0, top_ = 0, tableOff_ = 0;
  std::vector<uint64_t> offsets_;
  // Maps an index to the first index with the same offset; empty when the offsets strictly rise.
  std::vector<uint64_t> canonical_;
  std::vector<ValuePtr> cache_;
  std::vector<uint64_t> stack_;
};

}  // namespace

Result<ValuePtr> readBinaryPlist(ByteView in) {
  try {
    BinaryReader r(in);
    return r.readDocument();
  } catch (ReadFail& f) {
    return fail(plistMalformedError("binary", Error(std::move(f.text)), f.position));
  }
}

Status writeBinaryPlist(ByteSink& out, const ValuePtr& root) {
  if (!root) return fail(errPlistNothingToEncode);
  // A fresh writer for each document, because the stored offsets rely on written_ starting at 0.
  BinaryWriter w(out);
  return w.generateDocument(root);
}

}  // namespace tovrax::plist
