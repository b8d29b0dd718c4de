/*
 * Escapes strings for JSON output and checks that their bytes are UTF-8. quote eats its input from
 * the front and, on a byte of 0x80 or above, asks utf8SequenceLength how many bytes to copy.
 */
#include "monitor/compact_json.h"

#include <cstdint>

namespace tovrax::monitor {

// s must not be empty, because its first byte is read before the size is looked at.
size_t utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t min, cp;
  if ((c & 0xE0) == 0xC0) n = 2, min = 0x80, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000, cp = c & 0x07;
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The bytes C0 80 decode to 0, below the two-byte minimum of 0x80, so this overlong form returns
  // 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void CompactJson::quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out_ += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += char(c);
    } else if (c == '\n') {
      out_ += "\\n";
    } else if (c == '\r') {
      out_ += "\\r";
    } else if (c == '\t') {
      out_ += "\\t";
    } else if (c < 0x20) {
      out_ += "\\u00";
      out_ += hex[c >> 4];
      out_ += hex[c & 15];
    } else if (c >= 0x80) {
      size_t n = utf8SequenceLength(s);
      if (n == 0) {
        out_ += "\xEF\xBF\xBD";
        // Dropping a single byte lets a valid sequence right after it survive.
        s.remove_prefix(1);
        continue;
      }
      out_.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    } else {
      out_ += char(c);
    }
    s.remove_prefix(1);
  }
  out_ += '"';
}

}  // namespace tovrax::monitor
