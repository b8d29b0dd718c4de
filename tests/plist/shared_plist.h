// Binary property lists written object by object, so that one stored object can be named many
// times over: the writer copies a container for each reference, a hostile document need not. The
// archive below stores a list holding one list four times, that one holding the next four times,
// and so on: a few hundred bytes naming 4^levels paths. Dates written object by object can lie
// anywhere a 64-bit float reaches, far beyond what any clock holds.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "plist/plist.h"

namespace tovrax::plist::testing {

class SharedPlist {
 public:
  size_t text(std::string_view s) {
    size_t i = begin();
    marker(0x50, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return i;
  }
  size_t integer(uint32_t v) {
    size_t i = begin();
    out_.push_back(0x12);
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
    return i;
  }
  // A date: a 64-bit float of seconds since 2001-01-01.
  size_t date(double appleSeconds) {
    size_t i = begin();
    out_.push_back(0x33);
    uint64_t bits = std::bit_cast<uint64_t>(appleSeconds);
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(bits >> shift));
    return i;
  }
  size_t uid(uint8_t v) {
    size_t i = begin();
    out_.push_back(0x80);
    out_.push_back(v);
    return i;
  }
  size_t array(const std::vector<size_t>& refs) {
    size_t i = begin();
    marker(0xA0, refs.size());
    for (size_t r : refs) ref(r);
    return i;
  }
  size_t dict(const std::vector<std::pair<size_t, size_t>>& entries) {
    size_t i = begin();
    marker(0xD0, entries.size());
    for (const auto& e : entries) ref(e.first);
    for (const auto& e : entries) ref(e.second);
    return i;
  }
  // The document with `top` as its root (two-byte offsets and references).
  Bytes bytes(size_t top) const {
    Bytes doc = out_;
    uint64_t table = doc.size();
    for (size_t off : offsets_) {
      doc.push_back(static_cast<uint8_t>(off >> 8));
      doc.push_back(static_cast<uint8_t>(off));
    }
    Bytes trailer(32, 0);
    trailer[6] = 2;  // offset size
    trailer[7] = 2;  // reference size
    auto be64 = [&](size_t at, uint64_t v) {
      for (int k = 0; k < 8; ++k) trailer[at + k] = static_cast<uint8_t>(v >> (56 - 8 * k));
    };
    be64(8, offsets_.size());
    be64(16, top);
    be64(24, table);
    doc.insert(doc.end(), trailer.begin(), trailer.end());
    return doc;
  }

 private:
  size_t begin() {
    offsets_.push_back(out_.size());
    return offsets_.size() - 1;
  }
  void marker(uint8_t kind, size_t n) {
    if (n < 15) {
      out_.push_back(static_cast<uint8_t>(kind | n));
      return;
    }
    out_.push_back(static_cast<uint8_t>(kind | 0x0F));
    out_.push_back(0x11);
    ref(n);
  }
  void ref(size_t r) {
    out_.push_back(static_cast<uint8_t>(r >> 8));
    out_.push_back(static_cast<uint8_t>(r));
  }
  Bytes out_{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<size_t> offsets_;
};

// The innermost of `levels` nested lists, each holding the one below it four times; the bottom
// one holds a text.
inline size_t sharedLists(SharedPlist& p, int levels) {
  size_t below = p.array({p.text("leaf")});
  for (int i = 1; i < levels; ++i) below = p.array({below, below, below, below});
  return below;
}

// A keyed archive whose root is an archived dictionary {"richLinkMetadata": metadata}, the
// metadata holding the shared lists under "summary" (and nothing a preview shows).
inline Bytes sharedListArchive(int levels) {
  SharedPlist p;
  size_t lists = sharedLists(p, levels);
  size_t cls = p.dict({{p.text("$classname"), p.text("LPLinkMetadata")}});
  size_t meta = p.dict({{p.text("$class"), p.uid(4)}, {p.text("summary"), lists}});
  size_t key = p.text("richLinkMetadata");
  size_t root = p.dict({{p.text("NS.keys"), p.array({p.uid(2)})}, {p.text("NS.objects"), p.array({p.uid(3)})}});
  size_t objects = p.array({p.text("$null"), root, key, meta, cls});
  size_t top = p.dict({{p.text("root"), p.uid(1)}});
  size_t doc = p.dict({{p.text("$archiver"), p.text("NSKeyedArchiver")},
                       {p.text("$objects"), objects},
                       {p.text("$top"), top},
                       {p.text("$version"), p.integer(100000)}});
  return p.bytes(doc);
}

// The dates a binary document can hold that no clock can: the largest and smallest 64-bit floats,
// the infinities and NaN, and the first seconds past either end of the nanosecond clock (about
// 1677-09-21 and 2262-04-11).
inline const double kDatesBeyondTheClock[] = {
    std::numeric_limits<double>::max(),       -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::infinity(),  -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(), 9223372037.0 - 978307200.0,
    -9223372037.0 - 978307200.0,
};

// The date node a binary document holding just that date reads as (null when it does not read).
inline ValuePtr binaryDate(double appleSeconds) {
  SharedPlist p;
  size_t d = p.date(appleSeconds);
  size_t root = p.array({d});
  ValuePtr tree;
  if (auto [format, st] = DecodePlistBytes(p.bytes(root), tree); !st || !tree || !tree->isArray() || tree->size() != 1)
    return nullptr;
  return tree->at(0);
}

}  // namespace tovrax::plist::testing
