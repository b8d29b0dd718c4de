/*
 * Supplies the untemplated half of plist conversion that the templates in convert.h call into. One
 * part turns system-clock times into dates and back. Another rewrites a tree so that no dictionary
 * repeats a key, sharing every subtree that needs no change; a decode into a ValuePtr goes through
 * it. The rest parses strings into numbers, booleans and dates for lax decoding, returning
 * failures as errors that the templates then raise.
 */
#include "plist/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/numbers.h"
#include "plist/plist.h"

namespace tovrax::plist {

namespace detail {
void raise(Error e) { throw Raise{std::move(e)}; }

Date dateFromSysTime(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000, rem = ns % 1000000000;
  if (rem < 0) {
    // Division truncates toward zero, so an instant before 1970 leaves a negative remainder.
    // Borrowing a second keeps the nanoseconds in 0..999999999: -1 ns becomes second -1 plus
    // 999999999 ns.
    rem += 1000000000;
    sec -= 1;
  }
  return Date{sec, static_cast<int32_t>(rem), 0};
}

SysTime sysTimeFromDate(const Date& d) {
  if (auto t = unixTime(d.seconds, d.nanos)) return *t;
  return d.seconds < 0 ? SysTime::min() : SysTime::max();
}
}  // namespace detail

namespace {
bool hasRepeatedKey(const std::vector<std::string>& keys) {
  if (keys.size() < 2) return false;
  bool ascending = true;
  for (size_t i = 1; i < keys.size() && ascending; ++i) ascending = keys[i - 1] < keys[i];
  if (ascending) return false;  // strictly ascending keys are unique
  // Up to 8 keys need at most 28 comparisons, so the set is built only for larger dictionaries.
  if (keys.size() <= 8) {
    for (size_t i = 0; i < keys.size(); ++i)
      for (size_t j = i + 1; j < keys.size(); ++j)
        if (keys[i] == keys[j]) return true;
    return false;
  }
  // The views point into keys, which must stay unmodified while the set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(keys.size());
  for (const auto& k : keys)
    if (!seen.insert(k).second) return true;
  return false;
}

// Containers are converted once each (a tree may share them), so a small document describing a
// huge shared structure costs no more than its distinct nodes.
ValuePtr toGeneric(const ValuePtr& node, std::unordered_map<const Value*, ValuePtr>& memo) {
  // Null nodes and scalars come back as they are and never enter the memo.
  if (!node || (!node->isArray() && !node->isDict())) return node;
  if (auto it = memo.find(node.get()); it != memo.end()) return it->second;
  const auto& children = node->isArray() ? node->items() : node->values();
  std::vector<ValuePtr> out;
  bool changed = false;
  for (size_t i = 0; i < children.size(); ++i) {
    ValuePtr g = toGeneric(children[i], memo);
    if (g != children[i] && !changed) {
      // Copying starts at the first child that changed. With children a, b, c where only b
      // changes, out receives a here, then the new b, then c.
      changed = true;
      out.reserve(children.size());
      out.assign(children.begin(), children.begin() + static_cast<ptrdiff_t>(i));
    }
    if (changed) out.push_back(std::move(g));
  }
  ValuePtr result = node;
  if (node->isArray()) {
    if (changed) result = Value::array(std::move(out));
  } else if (changed || hasRepeatedKey(node->keys())) {
    result = buildPlistDict(node->keys(), changed ? std::move(out) : node->values());
  }
  memo.emplace(node.get(), result);
  return result;
}
}  // namespace

ValuePtr plistToGeneric(const ValuePtr& node) {
  // The memo is keyed by raw address, which stays valid because the caller's tree keeps its nodes
  // alive during the call.
  std::unordered_map<const Value*, ValuePtr> memo;
  return toGeneric(node, memo);
}

namespace {
Error syntaxError(std::string_view func, std::string_view text) {
  return Error("strconv." + std::string(func) + ": parsing \"" + std::string(text) + "\": invalid syntax");
}
Error rangeError(std::string_view func, std::string_view text) {
  return Error("strconv." + std::string(func) + ": parsing \"" + std::string(text) + "\": value out of range");
}
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

Result<int64_t> parseLaxSigned(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!allDigits(s)) return fail(syntaxError("ParseInt", text));
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // The text is known to be all digits by now, so a failure here can only be overflow of 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return fail(rangeError("ParseInt", text));
  if (!neg && mag > static_cast<uint64_t>(INT64_MAX)) return fail(rangeError("ParseInt", text));
  if (neg && mag > static_cast<uint64_t>(INT64_MAX) + 1) return fail(rangeError("ParseInt", text));
  // Negating while unsigned avoids signed overflow for the minimum: "-9223372036854775808" has
  // magnitude 2^63, which no int64_t holds.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

Result<uint64_t> parseLaxUnsigned(std::string_view text) {
  // Signs are not digits, so "+5" is a syntax error here although parseLaxSigned takes it.
  if (!allDigits(text)) return fail(syntaxError("ParseUint", text));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return fail(rangeError("ParseUint", text));
  return v;
}

Result<double> parseLaxReal(std::string_view text) {
  std::string_view s = text;
  // std::from_chars rejects a leading plus, so it is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return fail(syntaxError("ParseFloat", text));
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Leftover text is tested before range, so "1e999x" is a syntax error and "1e999" a range error.
  if (p != s.data() + s.size()) return fail(syntaxError("ParseFloat", text));
  if (ec == std::errc::result_out_of_range) return fail(rangeError("ParseFloat", text));
  if (ec != std::errc()) return fail(syntaxError("ParseFloat", text));
  return v;
}

// Only these exact spellings match; "yes" or "tRUE" is an error.
Result<bool> parseLaxBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return fail(syntaxError("ParseBool", text));
}

Result<Date> parseLaxDate(std::string_view text) { return parseTextPlistDate(text); }

}  // namespace tovrax::plist
