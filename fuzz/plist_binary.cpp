// Binary property-list reader: parse; when it parses, write the tree and parse it again, and the two
// trees must hold the same values.
#include <cmath>
#include <cstdlib>

#include "plist/plist.h"

using namespace tovrax;
using namespace tovrax::plist;

namespace {

bool sameNumber(const Value& a, const Value& b) {
  // A non-negative integer may change its signed flag (widths below 8 bytes read back unsigned).
  return a.bits() == b.bits() && (a.isSigned() == b.isSigned() || (a.bits() >> 63) == 0);
}

bool sameDate(const Date& a, const Date& b) {
  // Dates travel as a double of seconds: allow the rounding of that double.
  double x = static_cast<double>(a.seconds) + a.nanos / 1e9, y = static_cast<double>(b.seconds) + b.nanos / 1e9;
  return std::fabs(x - y) <= std::max(1e-6, std::fabs(x) * 1e-15);
}

bool same(const ValuePtr& a, const ValuePtr& b) {
  if (!a || !b || a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case Kind::Integer: return sameNumber(*a, *b);
    case Kind::Date: return sameDate(a->dateValue(), b->dateValue());
    case Kind::Array:
      if (a->size() != b->size()) return false;
      for (size_t i = 0; i < a->size(); ++i)
        if (!same(a->at(i), b->at(i))) return false;
      return true;
    case Kind::Dict:  // keys are unique after reading; the writer sorts them
      if (a->size() != b->size()) return false;
      for (size_t i = 0; i < a->size(); ++i)
        if (!same(a->values()[i], b->get(a->keys()[i]))) return false;
      return true;
    default: return a->equals(*b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tree = readBinaryPlist(ByteView(data, size));
  if (!tree) return 0;
  // The writer refuses a tree that shares its nodes far beyond its size.
  if (!expandsModestly(**tree)) return 0;
  auto bytes = EncodePlistBytes(*tree, PlistFormat::Binary);
  if (!bytes) std::abort();
  auto again = readBinaryPlist(*bytes);
  if (!again || !same(*tree, *again)) std::abort();
  return 0;
}
