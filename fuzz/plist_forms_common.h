// Tree comparison for the XML and text fuzz targets: the values a re-read document must give back.
#pragma once

#include <cmath>

#include "plist/form_util.h"
#include "plist/value.h"

namespace tovrax::plist::fuzzcheck {

// The same number, whatever the signed flag of a non-negative integer says.
inline bool sameInteger(const Value& a, const Value& b) {
  return a.bits() == b.bits() && (a.isSigned() == b.isSigned() || (a.bits() >> 63) == 0);
}

// Dictionaries by key (the writers sort them), dates by instant, NaN equal to NaN.
inline bool same(const ValuePtr& a, const ValuePtr& b) {
  if (!a || !b || a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case Kind::Integer: return sameInteger(*a, *b);
    case Kind::Real:
      return (std::isnan(a->realValue()) && std::isnan(b->realValue())) || a->realValue() == b->realValue();
    case Kind::Date: return a->dateValue().sameInstant(b->dateValue());
    case Kind::Array:
      if (a->size() != b->size()) return false;
      for (size_t i = 0; i < a->size(); ++i)
        if (!same(a->at(i), b->at(i))) return false;
      return true;
    case Kind::Dict:
      if (a->size() != b->size()) return false;
      for (size_t i = 0; i < a->size(); ++i)
        if (!same(a->values()[i], b->get(a->keys()[i]))) return false;
      return true;
    default: return a->equals(*b);
  }
}

// True when the tree holds a date the writers refuse (a year outside 0000-9999 once in UTC).
inline bool hasUnwritableDate(const ValuePtr& v) {
  if (v->isDate()) return !form::formatIsoDate(v->dateValue());
  for (const auto& c : v->isDict() ? v->values() : v->items())
    if (hasUnwritableDate(c)) return true;
  return false;
}

// True when the tree holds a dictionary whose only key is "CF$UID": whether the text reader turns it
// into a UID depends on what the document showed before it, which rewriting can change.
inline bool hasUidLikeDict(const ValuePtr& v) {
  if (v->isDict() && v->size() == 1 && v->keys()[0] == "CF$UID") return true;
  for (const auto& c : v->isDict() ? v->values() : v->items())
    if (hasUidLikeDict(c)) return true;
  return false;
}

// True when an array holds an empty string, which the text reader drops.
inline bool hasEmptyStringInArray(const ValuePtr& v) {
  if (v->isArray())
    for (const auto& c : v->items())
      if (c->isString() && c->str().empty()) return true;
  for (const auto& c : v->isDict() ? v->values() : v->items())
    if (hasEmptyStringInArray(c)) return true;
  return false;
}

}  // namespace tovrax::plist::fuzzcheck
