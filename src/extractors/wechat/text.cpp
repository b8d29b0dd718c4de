// Display-text rules: Han detection, white space, printable runs, name cleaning and HTML
// character references.
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "extractors/callbacks.h"
#include "extractors/wechat/text_internal.h"
#include "extractors/wechat/wechat.h"

namespace tovrax::extractors::wechat {
namespace text {

bool isHan(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(UChar32(c), &err) == USCRIPT_HAN && U_SUCCESS(err);
}
bool isWhite(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }
bool isDigit(char32_t c) { return u_charType(UChar32(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool isPrintable(char32_t c) {
  if (c == U' ') return true;
  uint32_t mask = U_GET_GC_MASK(UChar32(c));
  return mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK);
}

std::u32string codePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    int n = decodeUtf8(s, i, &c);
    if (n == 0) {
      i++;
      continue;
    }
    out.push_back(c);
    i += size_t(n);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string u(s);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::tolower(c); });
  return u;
}

Result<std::optional<OpenQuery>> openQuery(const std::filesystem::path& accountDir, const std::filesystem::path& path,
                                           std::string_view sql) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<OpenQuery>();
  db::Database d = TRY(openSQLite(accountDir, path));
  db::Statement st = TRY(d.prepare(sql));
  return std::optional<OpenQuery>(OpenQuery{std::move(d), std::move(st)});
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) appendUtf8(out, c);
  return out;
}

}  // namespace text

namespace {

bool isQuote(char32_t c) {
  return c == U'"' || c == U'\'' || c == 0x201C || c == 0x201D || c == 0x2018 || c == 0x2019;
}

std::u32string trimQuotes(std::u32string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && isSpaceOrQuote(s[a])) a++;
  while (b > a && isSpaceOrQuote(s[b - 1])) b--;
  return std::u32string(s.substr(a, b - a));
}

struct Entity {
  const char* name;
  const char* text;
};
const Entity kEntities[] = {
#include "extractors/wechat/html_entities.inc"
};

const char* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
  return it != std::end(kEntities) && std::string_view(it->name) == name ? it->text : nullptr;
}

}  // namespace

bool containsHan(std::string_view s) {
  for (char32_t c : text::codePoints(s))
    if (text::isHan(c)) return true;
  return false;
}

std::string cleanDisplayText(std::string_view input) {
  std::u32string cps = text::codePoints(input), collapsed;
  bool pendingSpace = false;
  for (char32_t c : cps) {
    if (text::isWhite(c)) {
      pendingSpace = !collapsed.empty();
      continue;
    }
    if (pendingSpace) collapsed.push_back(U' ');
    pendingSpace = false;
    collapsed.push_back(c);
  }
  std::u32string t = trimQuotes(collapsed);
  if (t.empty()) return {};
  // Han names are often followed by a note ("张三 Sales", "李四13800", "王五:"): keep the name.
  std::vector<size_t> hanAfter(t.size() + 1, 0);  // Han code points from i on
  for (size_t i = t.size(); i-- > 0;) hanAfter[i] = hanAfter[i + 1] + (text::isHan(t[i]) ? 1 : 0);
  bool hanBefore = false;
  for (size_t i = 0; i < t.size(); i++) {
    char32_t c = t[i];
    if (hanBefore) {
      bool cut = text::isDigit(c) || isQuote(c) || c == U'*' || c == U':' || c == 0xFF1A ||
                 (text::isWhite(c) && hanAfter[i + 1] == 0);
      if (cut) return text::utf8(trimQuotes(std::u32string_view(t).substr(0, i)));
    }
    if (text::isHan(c)) hanBefore = true;
  }
  return text::utf8(t);
}

std::string decodeHtmlEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '#') {
      size_t j = i + 2;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) j++;
      size_t start = j;
      uint64_t v = 0;
      while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) : std::isdigit(static_cast<unsigned char>(s[j])))) {
        if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + uint64_t(std::isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0' : (std::tolower(s[j]) - 'a' + 10));
        j++;
      }
      if (j == start) {
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') j++;
      char32_t c = (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : char32_t(v);
      appendUtf8(out, c);
      i = j;
      continue;
    }
    // Named: the longest name in the table that the text starts with (legacy names have no ";").
    size_t j = i + 1;
    while (j < s.size() && j - i <= 32 && std::isalnum(static_cast<unsigned char>(s[j]))) j++;
    bool matched = false;
    if (j < s.size() && s[j] == ';')
      if (const char* t = findEntity(s.substr(i + 1, j - i))) {
        out += t;
        i = j + 1;
        matched = true;
      }
    for (size_t k = j; !matched && k > i + 1; k--)
      if (const char* t = findEntity(s.substr(i + 1, k - i - 1))) {
        out += t;
        i = k;
        matched = true;
      }
    if (!matched) out.push_back(s[i++]);
  }
  return out;
}

}  // namespace tovrax::extractors::wechat
