#include "plist/form_util.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <locale.h>

namespace tovrax::plist::form {

namespace {
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Strict syntax check: strtod alone would also take "nan(...)", hex without an exponent, leading
// white space and trailing garbage.
bool validRealSyntax(std::string_view s, bool* special) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (equalsFold(rest, "nan") || equalsFold(rest, "inf") || equalsFold(rest, "infinity")) {
    *special = true;
    return true;
  }
  *special = false;
  bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) i += 2;
  auto digit = hex ? isHex : isDigit;
  size_t n = 0;
  while (i < s.size() && digit(s[i])) ++i, ++n;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++n;
  }
  if (n == 0) return false;
  char e = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == e || s[i] == e - 'a' + 'A')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t m = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++m;
    if (m == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal real needs its binary exponent
  }
  return i == s.size();
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}
}  // namespace

Result<double> parseRealText(std::string_view text) {
  bool special = false;
  if (!validRealSyntax(text, &special)) return fail("invalid real number " + quoteForError(text));
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(copy.c_str(), &end, cLocale());
  if (special) {
    // strtod's NaN may carry a sign; keep the plain one.
    if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    return v;
  }
  if (std::isinf(v)) return fail("real number out of range " + quoteForError(text));
  return v;  // underflow to a subnormal or zero is not an error
}

CivilTime civilFromUnix(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) rem += 86400, days -= 1;
  // Days since 1970-01-01 to a civil date (the era-based algorithm).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
  return CivilTime{y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60)};
}

std::optional<int64_t> unixFromCivil(const CivilTime& t) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
      t.second < 0 || t.second > 59)
    return std::nullopt;
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  int dim = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  if (t.day > dim) return std::nullopt;
  int64_t y = t.year - (t.month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = t.month > 2 ? t.month - 3 : t.month + 9;
  int64_t doy = (153 * mp + 2) / 5 + t.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

namespace {
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}
bool digitsAt(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}
}  // namespace

Result<std::string> formatIsoDate(const Date& d) {
  CivilTime t = civilFromUnix(d.seconds);
  if (t.year < 0 || t.year > 9999) return fail("date year " + std::to_string(t.year) + " is outside 0000-9999");
  std::string out;
  int y = static_cast<int>(t.year);
  append2(out, y / 100);
  append2(out, y % 100);
  out.push_back('-');
  append2(out, t.month);
  out.push_back('-');
  append2(out, t.day);
  out.push_back('T');
  append2(out, t.hour);
  out.push_back(':');
  append2(out, t.minute);
  out.push_back(':');
  append2(out, t.second);
  out.push_back('Z');
  return out;
}

Result<Date> parseIsoDate(std::string_view s) {
  auto bad = [&] { return fail("invalid date " + quoteForError(s) + " (want YYYY-MM-DDTHH:MM:SSZ)"); };
  CivilTime t{};
  int year;
  if (!digitsAt(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, &t.month) || s[7] != '-' ||
      !digitsAt(s, 8, 2, &t.day) || s[10] != 'T' || !digitsAt(s, 11, 2, &t.hour) || s[13] != ':' ||
      !digitsAt(s, 14, 2, &t.minute) || s[16] != ':' || !digitsAt(s, 17, 2, &t.second))
    return bad();
  t.year = year;
  int32_t offset = 0;
  std::string_view zone = s.substr(19);
  if (zone == "Z" || zone.empty()) {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int hh, mm;
    if (!digitsAt(zone, 1, 2, &hh) || !digitsAt(zone, 4, 2, &mm) || hh > 23 || mm > 59) return bad();
    offset = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  auto local = unixFromCivil(t);
  if (!local) return fail("date out of range " + quoteForError(s));
  return Date{*local - offset, 0, offset};
}

Status BufferedSink::write(ByteView bytes) {
  if (err_) return fail(*err_);
  if (buf_.size() + bytes.size() > kSize) {
    TRY(flush());
    if (bytes.size() >= kSize) {
      auto st = out_.write(bytes);
      if (!st) err_ = st.error();
      return st;
    }
  }
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return ok();
}

Status BufferedSink::flush() {
  if (err_) return fail(*err_);
  if (buf_.empty()) return ok();
  auto st = out_.write(ByteView(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
  buf_.clear();
  if (!st) err_ = st.error();
  return st;
}

std::string lineColumnText(ByteView in, size_t offset) {
  if (offset > in.size()) offset = in.size();
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset; ++i)
    if (in[i] == '\n') ++line, lineStart = i + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

std::string quoteForError(std::string_view s) {
  std::string out = "\"";
  size_t n = 0;
  for (unsigned char c : s) {
    if (++n > 40) {
      out += "...";
      break;
    }
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      static constexpr char hex[] = "0123456789abcdef";
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tovrax::plist::form
