#include "base/timefmt.h"

#include <cstdio>

#include "base/digits.h"

namespace tovrax {
namespace {

using namespace std::chrono;

}  // namespace

std::string formatRfc3339(SysTime t) {
  // The day is taken off in whole seconds: in nanoseconds the start of the clock's first day lies
  // before what the clock can count.
  auto whole = floor<seconds>(t);
  long long frac = duration_cast<nanoseconds>(t - whole).count();
  sys_days day = floor<days>(whole);
  year_month_day ymd{day};
  auto rest = whole - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out = buf;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

Result<SysTime> parseRfc3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"" + std::string(s.substr(0, 64)) + "\": not an RFC 3339 time"); };
  int Y, M, D, h, m, sec;
  if (!readDigits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !readDigits(s, 5, 2, &M) || s[7] != '-' ||
      !readDigits(s, 8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !readDigits(s, 11, 2, &h) || s[13] != ':' ||
      !readDigits(s, 14, 2, &m) || s[16] != ':' || !readDigits(s, 17, 2, &sec))
    return bad();
  size_t i = 19;
  long long frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int scale = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++scale;
      }
      ++i;
    }
    if (i == start) return bad();
    for (; scale < 9; ++scale) frac *= 10;
  }
  if (i >= s.size()) return bad();
  int offsetMin = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!readDigits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !readDigits(s, i + 4, 2, &om) ||
        oh > 23 || om > 59)
      return bad();
    offsetMin = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return fail("parsing time \"" + std::string(s) + "\": out of range");
  // The nanosecond clock spans about 1678 to 2262.
  if (Y < 1678 || Y > 2261) return fail("parsing time \"" + std::string(s) + "\": year out of range");
  auto t = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + nanoseconds(frac) - minutes(offsetMin);
  return time_point_cast<SysTime::duration>(t);
}

}  // namespace tovrax
