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

int decodeUtf8(const uint8_t* p, size_t n, char32_t* out) {
  if (n == 0) return 0;
  uint8_t b0 = p[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  int width;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < static_cast<size_t>(width)) return 0;
  for (int i = 1; i < width; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return width;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t firstInvalidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    int w = decodeUtf8(s, i, &c);
    if (w == 0) return i;
    i += static_cast<size_t>(w);
  }
  return std::string_view::npos;
}

std::string formatShortestReal(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  if (exp >= -4 && exp < 6) {
    if (exp >= 0) {
      size_t intLen = static_cast<size_t>(exp) + 1;
      if (digits.size() <= intLen) {
        out += digits;
        out.append(intLen - digits.size(), '0');
      } else {
        out += digits.substr(0, intLen);
        out.push_back('.');
        out += digits.substr(intLen);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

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
