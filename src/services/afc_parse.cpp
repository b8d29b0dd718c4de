// Reply payload parsers, number texts, slash paths and name patterns of the file service.
#include <cstring>
#include <limits>

#include "services/afc.h"

namespace tovrax::afc {

// Each name must end in a NUL: bytes after the last NUL are dropped. For "a\0..\0b\0" the result
// is "a" and "b".
std::vector<std::string> splitNulStrings(ByteView payload) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i < payload.size(); i++) {
    if (payload[i] != 0) continue;
    std::string name(reinterpret_cast<const char*>(payload.data()) + start, i - start);
    start = i + 1;
    if (name.empty() || name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  return names;
}

// Keys and values alternate, each ended by a NUL. An empty key or a missing terminator ends the
// parse and keeps the pairs found so far, while an empty value is accepted.
std::vector<std::pair<std::string, std::string>> parseKeyValues(ByteView payload) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const char* p = reinterpret_cast<const char*>(payload.data());
  size_t n = payload.size(), pos = 0;
  auto next = [&](std::string& out) {
    const void* z = pos < n ? std::memchr(p + pos, 0, n - pos) : nullptr;
    if (!z) return false;
    size_t end = static_cast<const char*>(z) - p;
    out.assign(p + pos, end - pos);
    pos = end + 1;
    return true;
  };
  for (;;) {
    std::string key, value;
    if (!next(key) || key.empty()) break;
    if (!next(value)) break;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

namespace {

// Digits of `text` in `base` into an unsigned value; false when a character is not a digit or the
// text is empty; `overflow` set when the value passes `limit`.
bool parseDigits(std::string_view text, unsigned base, uint64_t limit, uint64_t& value, bool& overflow) {
  value = 0;
  overflow = false;
  if (text.empty()) return false;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    // Letters give 10 to 35 whatever the base, so this check is what rejects "9" in octal or "g"
    // in hexadecimal.
    if (d >= base) return false;
    // Scanning goes on after an overflow, because a later character that is not a digit must still
    // make the whole text invalid.
    if (overflow) continue;
    // Dividing the limit instead of multiplying the value keeps the test itself from wrapping.
    // With limit 4294967295, base 10 and value 429496729, digit 5 passes (4294967290 / 10 =
    // 429496729) but digit 6 overflows (4294967289 / 10 = 429496728).
    if (value > (limit - d) / base) {
      overflow = true;
      continue;
    }
    value = value * base + d;
  }
  return true;
}

}  // namespace

// Text that is not a number, a lone sign included, gives 0, and a value out of range is clamped to
// the nearest int64_t limit.
int64_t parseSigned(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // The negative side reaches one further than the positive, so "-9223372036854775808" is parsed
  // without counting as overflow.
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v;
  bool overflow;
  if (!parseDigits(text, 10, limit, v, overflow)) return 0;
  if (overflow) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // Negating while still unsigned avoids signed overflow for the magnitude 2^63, which int64_t
  // cannot hold as a positive number.
  return neg ? int64_t(0 - v) : int64_t(v);
}

// No sign is accepted here: "+5" gives 0, as other malformed text does. Too large a value becomes
// the uint64_t maximum.
uint64_t parseUnsigned(std::string_view text) {
  uint64_t v;
  bool overflow;
  if (!parseDigits(text, 10, std::numeric_limits<uint64_t>::max(), v, overflow)) return 0;
  return overflow ? std::numeric_limits<uint64_t>::max() : v;
}

uint32_t parseMode(std::string_view text) {
  unsigned base = 10;
  // A prefix picks the base: "0755" is read as octal 755, which is 493, and "0x1ff" as 511. The
  // length test leaves a lone "0" to the decimal case.
  if (text.size() >= 2 && text[0] == '0') {
    char p = text[1];
    if (p == 'x' || p == 'X') base = 16, text.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, text.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, text.remove_prefix(2);
    else base = 8, text.remove_prefix(1);
  }
  uint64_t v;
  bool overflow;
  if (!parseDigits(text, base, std::numeric_limits<uint32_t>::max(), v, overflow)) return 0;
  return overflow ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
}

// A path ending in a slash comes back whole, so "/" stays "/" and the result is empty only for an
// empty path.
std::string statName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// Unknown keys are ignored and fields whose key is absent keep what the caller put in info. If a
// key repeats, the last value wins.
void parseAfcStatPairs(ByteView payload, AfcFileInfo& info) {
  for (auto& [k, v] : parseKeyValues(payload)) {
    if (k == kStatType) info.Type = v;
    else if (k == kStatSize) info.Size = parseSigned(v);
    else if (k == kStatMode) info.Mode = parseMode(v);
    else if (k == kStatBlocks) info.Blocks = parseSigned(v);
    else if (k == kStatNlink) info.Nlink = parseSigned(v);
    else if (k == kStatMtime) info.MTimeNs = parseSigned(v);
    else if (k == kStatBirthtime) info.BTimeNs = parseSigned(v);
    else if (k == kStatLinkTarget) info.LinkTarget = v;
  }
}

AfcDeviceInfo parseDeviceInfo(ByteView payload) {
  AfcDeviceInfo info;
  for (auto& [k, v] : parseKeyValues(payload)) {
    if (k == kInfoModel) info.Model = v;
    else if (k == kInfoTotalBytes) info.TotalBytes = parseUnsigned(v);
    else if (k == kInfoFreeBytes) info.FreeBytes = parseUnsigned(v);
    else if (k == kInfoBlockSize) info.BlockSize = parseUnsigned(v);
  }
  return info;
}

std::string dirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept in the part handed to cleanPath, so the parent of "/x" is passed as "/" and
  // stays distinct from a path with no slash, passed as empty.
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

// Pulling joins device names into local relative paths, so a name must be exactly one path
// element: a "/" would add levels and ".." would climb out of the folder.
bool isSafeEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {

// One UTF-8 character of `s` (an invalid byte counts as one character of its own).
uint32_t decodeChar(std::string_view s, size_t& len) {
  // The text must not be empty; callers check before calling.
  uint8_t b = s[0];
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A stray continuation byte or a sequence cut off by the end of the text takes one byte, so
  // loops that step by len always move on.
  if (n == 0 || n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  // The mask drops the length bits of the lead byte. For C3 A9, C3 & 1F is 3, and adding six bits
  // from A9 gives E9.
  uint32_t c = n == 1 ? b : b & (0x7F >> n);
  for (size_t i = 1; i < n; i++) {
    if ((uint8_t(s[i]) >> 6) != 2) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (uint8_t(s[i]) & 0x3F);
  }
  len = n;
  return c;
}

// One character, "?" or "[...]" class of the pattern against the character `c`; advances `p`.
// A malformed class or a dangling escape is an error.
Result<bool> matchOne(std::string_view& p, uint32_t c) {
  size_t len;
  if (p[0] == '?') {
    p.remove_prefix(1);
    return c != '/';
  }
  if (p[0] == '\\') {
    if (p.size() < 2) return fail("afc: bad pattern");
    p.remove_prefix(1);
    bool m = decodeChar(p, len) == c;
    p.remove_prefix(len);
    return m;
  }
  if (p[0] != '[') {
    bool m = decodeChar(p, len) == c;
    p.remove_prefix(len);
    return m;
  }
  p.remove_prefix(1);
  bool negated = !p.empty() && p[0] == '^';
  if (negated) p.remove_prefix(1);
  bool matched = false;
  size_t ranges = 0;
  // Reads one class member, escaped or plain. An unescaped "-" or "]" is refused here, so "[a-]"
  // is malformed and a literal one needs a backslash.
  auto classChar = [&](uint32_t& out) -> bool {
    if (p.empty() || p[0] == '-' || p[0] == ']') return false;
    if (p[0] == '\\') {
      p.remove_prefix(1);
      if (p.empty()) return false;
    }
    out = decodeChar(p, len);
    p.remove_prefix(len);
    return true;
  };
  for (;;) {
    // A class needs at least one member before it can close, so "[]" and "[^]" are errors.
    if (!p.empty() && p[0] == ']' && ranges > 0) {
      p.remove_prefix(1);
      break;
    }
    uint32_t lo, hi;
    if (!classChar(lo)) return fail("afc: bad pattern");
    hi = lo;
    if (!p.empty() && p[0] == '-') {
      p.remove_prefix(1);
      if (!classChar(hi)) return fail("afc: bad pattern");
    }
    // The loop does not stop at a hit: p must end up past the closing bracket, and a malformed
    // remainder must be reported. A reversed range such as "c-a" matches nothing.
    if (lo <= c && c <= hi) matched = true;
    ranges++;
  }
  return matched != negated;
}

// Checks the rest of a pattern for malformed classes and escapes, so that a mismatch does not
// hide a bad pattern.
Status checkPattern(std::string_view p) {
  while (!p.empty()) {
    if (p[0] == '*') {
      p.remove_prefix(1);
      continue;
    }
    // The character is arbitrary, since only an error matters here and whether it matched is
    // discarded.
    TRY(matchOne(p, 'a'));
  }
  return ok();
}

// Matches the rest of the pattern against the rest of the name. `failed` remembers the
// (pattern, name) positions already known not to match, so runs of stars stay polynomial.
Result<bool> matchFrom(std::string_view pattern, std::string_view name, size_t pi, size_t si,
                       std::vector<bool>& failed) {
  std::string_view p = pattern.substr(pi), s = name.substr(si);
  while (!p.empty()) {
    if (p[0] == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      // Positions are offsets into the full pattern and name, so that every recursion level shares
      // the same table.
      size_t rest = pattern.size() - p.size();
      // Every split of the rest of the name that does not put a "/" under the star.
      for (size_t i = 0;;) {
        size_t at = name.size() - s.size() + i;
        // One row per pattern offset and one column per name offset, both ends included. With
        // pattern "a*b" and name "acb", trying the tail "b" at offset 1 uses key 2 * 4 + 1 = 9.
        size_t key = rest * (name.size() + 1) + at;
        if (!failed[key]) {
          bool m = TRY(matchFrom(pattern, name, rest, at, failed));
          if (m) return true;
          failed[key] = true;
        }
        // Tested after the attempt, so the star may end just before a "/" or at the end of the
        // name, but never passes over the slash.
        if (i >= s.size() || s[i] == '/') break;
        size_t len;
        decodeChar(s.substr(i), len);
        // Stepping by whole characters keeps a split from landing inside a UTF-8 sequence.
        i += len;
      }
      TRY(checkPattern(p));
      return false;
    }
    if (s.empty()) {
      TRY(checkPattern(p));
      return false;
    }
    size_t len;
    uint32_t c = decodeChar(s, len);
    bool m = TRY(matchOne(p, c));
    if (!m) {
      TRY(checkPattern(p));
      return false;
    }
    s.remove_prefix(len);
  }
  // The pattern is used up, so leftover name text means no match: patterns cover the entire name,
  // not a prefix.
  return s.empty();
}

}  // namespace

Result<bool> matchPattern(std::string_view pattern, std::string_view name) {
  // The extra row and column hold the end positions, which a trailing star or a fully consumed
  // name reaches.
  std::vector<bool> failed((pattern.size() + 1) * (name.size() + 1));
  return matchFrom(pattern, name, 0, 0, failed);
}

}  // namespace tovrax::afc
