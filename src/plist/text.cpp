#include "plist/text.h"

#include <cstdio>
#include <optional>

#include "base/bytes.h"
#include "base/digits.h"
#include "plist/form_util.h"
#include "plist/plist.h"

namespace tovrax::plist {
namespace text {

namespace {

// Characters up to U+007F that force quotes; everything from U+0080 up does too. The semicolon is
// quoted in OpenStep as well: the reader ends a bare string there, so a bare "a;b" would come back
// as "a" followed by a new entry.
constexpr PlistCharSet kOpenStepQuoted = PlistCharSet("!#%&()*+,-.:;<=>?[]^_{|}~@\"'\\`").addRange(0, 0x20).add(0x7F);
constexpr PlistCharSet kGNUstepQuoted = PlistCharSet("(),;<=>[]{}\"'\\`").addRange(0, 0x20).add(0x7F);

Status write(ByteSink& out, std::string_view s) {
  return out.write(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

class Writer {
 public:
  Writer(ByteSink& out, std::string_view indent, PlistFormat format, const ValuePtr& root)
      : out_(out), indent_(indent), gnustep_(format == PlistFormat::GNUstep), sep_(indent.empty() ? "=" : " = ") {
    if (root) guard_.emplace(*root);
  }

  Status value(const Value* v, int depth) {
    if (!v) return ok();
    if (depth > form::kMaxWriteNesting) return fail("plist: text writer: tree nested too deeply");
    switch (v->kind()) {
      case Kind::String:
        return put(quoteTextString(v->str(), format()));
      case Kind::Integer:
        return typed("<*I", v->isSigned() ? std::to_string(static_cast<int64_t>(v->bits())) : std::to_string(v->bits()));
      case Kind::Real:
        return typed("<*R", form::formatShortestReal(v->realValue()));
      case Kind::Boolean:
        if (gnustep_) return put(v->boolValue() ? "<*BY>" : "<*BN>");
        return put(v->boolValue() ? "1" : "0");
      case Kind::Date: {
        std::string d = TRY(formatTextDate(v->dateValue()));
        return gnustep_ ? put("<*D" + d + ">") : put(quoteTextString(d, format()));
      }
      case Kind::Data: {
        static constexpr char hex[] = "0123456789abcdef";
        const Bytes& b = v->bytes();
        std::string s = "<";
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0 && i % 4 == 0) s.push_back(' ');
          s.push_back(hex[b[i] >> 4]);
          s.push_back(hex[b[i] & 15]);
        }
        s.push_back('>');
        return put(s);
      }
      case Kind::Array:
        TRY(put("("));
        ++depth_;
        for (const auto& x : v->items()) {
          TRY(step());
          TRY(child(x, depth + 1));
          TRY(put(","));
        }
        --depth_;
        TRY(step());
        return put(")");
      case Kind::Dict:
        TRY(put("{"));
        ++depth_;
        for (uint32_t i : v->sortedOrder()) {
          TRY(step());
          TRY(put(quoteTextString(v->keys()[i], format())));
          TRY(put(sep_));
          TRY(child(v->values()[i], depth + 1));
          TRY(put(";"));
        }
        --depth_;
        TRY(step());
        return put("}");
      case Kind::Uid:
        TRY(put("{"));
        ++depth_;
        TRY(step());
        TRY(put("CF$UID"));
        TRY(put(sep_));
        TRY(typed("<*I", std::to_string(v->bits())));
        TRY(put(";"));
        --depth_;
        TRY(step());
        return put("}");
    }
    return ok();
  }

 private:
  PlistFormat format() const { return gnustep_ ? PlistFormat::GNUstep : PlistFormat::OpenStep; }
  Status put(std::string_view s) { return write(out_, s); }
  Status typed(std::string_view prefix, const std::string& body) {
    if (!gnustep_) return put(body);
    TRY(put(prefix));
    TRY(put(body));
    return put(">");
  }
  Status step() {
    if (indent_.empty()) return ok();
    TRY(put("\n"));
    for (int i = 0; i < depth_; ++i) TRY(put(indent_));
    return ok();
  }

  Status child(const ValuePtr& x, int depth) {
    if (!guard_->admits(x)) return fail(std::string(ShareGuard::kRefusal));
    return value(x.get(), depth);
  }

  ByteSink& out_;
  std::string_view indent_;
  bool gnustep_;
  std::string_view sep_;
  int depth_ = 0;
  std::optional<ShareGuard> guard_;
};

// ---- reader ----

bool isTextSpace(char32_t c) { return (c >= 0x08 && c <= 0x0D) || c == 0x20; }

struct Failure {};  // unwinds to readDocument; the message is in Parser::error_

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<ValuePtr> document(PlistFormat* format) {
    try {
      ValuePtr v = value(0);
      skipSpace();
      if (pos_ < s_.size()) {
        if (!v->isString()) raise("garbage after the end of the document");
        pos_ = 0;
        v = dict(0, true);
      }
      *format = format_;
      return v;
    } catch (const Failure&) {
      *format = format_;
      return fail(plistMalformedError("text", std::move(*error_), static_cast<int64_t>(errorPos_)));
    }
  }

 private:
  [[noreturn]] void raise(const std::string& problem) { raiseAt(problem, pos_); }
  [[noreturn]] void raiseAt(const std::string& problem, size_t at) {
    size_t line = 0, lineStart = 0;
    for (size_t i = 0; i < at && i < s_.size(); ++i)
      if (s_[i] == '\n') ++line, lineStart = i + 1;
    errorPos_ = at;
    error_ = Error("line " + std::to_string(line) + ", character " + std::to_string(at - lineStart) + ": " + problem);
    throw Failure{};
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peekByte(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  // The character at the read position (the input is valid UTF-8) and its width.
  char32_t peekChar(int* width) const {
    char32_t c;
    int w = form::decodeUtf8(s_, pos_, &c);
    if (w == 0) c = 0xFFFD, w = 1;
    *width = w;
    return c;
  }
  static std::string describe(char32_t c) {
    char buf[24];
    if (c >= 0x21 && c < 0x7F) std::snprintf(buf, sizeof buf, "'%c'", static_cast<char>(c));
    else std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (isTextSpace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '/' && peekByte(1) == '/') {
        pos_ += 2;
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else if (c == '/' && peekByte(1) == '*') {
        size_t start = pos_;
        size_t e = s_.find("*/", pos_ + 2);
        if (e == std::string_view::npos) raiseAt("unterminated block comment", start);
        pos_ = e + 2;
      } else {
        break;
      }
    }
  }

  ValuePtr value(int depth) {
    if (depth > form::kMaxNesting) raise("property list nested too deeply");
    skipSpace();
    if (atEnd()) return Value::emptyDict();
    char c = s_[pos_];
    if (c == '"') return Value::string(quoted());
    if (c == '{') {
      ++pos_;
      return dict(depth, false);
    }
    if (c == '(') return array(depth);
    if (c == '<') {
      if (peekByte(1) == '*') return typedValue();
      if (peekByte(1) == '[') return base64Data();
      return hexData();
    }
    return Value::string(bare());
  }

  std::string bare() {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      int w;
      char32_t c = peekChar(&w);
      if (kGNUstepQuoted.Contains(c) || (c >= 0x80 && c <= 0xFF)) break;
      pos_ += static_cast<size_t>(w);
    }
    if (pos_ == start) {
      int w;
      raise("unexpected character " + describe(peekChar(&w)));
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string quoted() {
    size_t start = pos_;
    ++pos_;  // the opening quotation mark
    std::string out;
    for (;;) {
      if (atEnd()) raiseAt("unterminated quoted string", start);
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') {
        size_t run = pos_;
        while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\') ++pos_;
        out.append(s_.substr(run, pos_ - run));
        continue;
      }
      ++pos_;
      if (atEnd()) continue;  // a backslash at the end is dropped
      char e = s_[pos_];
      switch (e) {
        case 'a': out.push_back('\a'), ++pos_; break;
        case 'b': out.push_back('\b'), ++pos_; break;
        case 'f': out.push_back('\f'), ++pos_; break;
        case 'n': out.push_back('\n'), ++pos_; break;
        case 'r': out.push_back('\r'), ++pos_; break;
        case 't': out.push_back('\t'), ++pos_; break;
        case 'v': out.push_back('\v'), ++pos_; break;
        case '\\':
        case '"': out.push_back(e), ++pos_; break;
        case 'U': {
          ++pos_;
          char32_t v = 0;
          for (int i = 0, d; i < 4 && pos_ < s_.size() && (d = hexDigitValue(s_[pos_])) >= 0; ++i, ++pos_)
            v = v * 16 + static_cast<char32_t>(d);
          if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
          form::appendUtf8(out, v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            char32_t v = 0;
            for (int i = 0; i < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i)
              v = v * 8 + static_cast<char32_t>(s_[pos_++] - '0');
            form::appendUtf8(out, v);
          }
          // Any other character: the backslash is dropped and the character read as usual.
          break;
      }
    }
  }

  ValuePtr array(int depth) {
    size_t start = pos_;
    ++pos_;  // '('
    std::vector<ValuePtr> items;
    for (;;) {
      skipSpace();
      if (atEnd()) raiseAt("unterminated array", start);
      char c = s_[pos_];
      if (c == ')') {
        ++pos_;
        return Value::array(std::move(items));
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      ValuePtr v = value(depth + 1);
      if (v->isString() && v->str().empty()) continue;
      items.push_back(std::move(v));
    }
  }

  // After "{", or from the start of the input for a strings file (which also ends at end of input).
  ValuePtr dict(int depth, bool stringsFile) {
    size_t start = pos_ > 0 ? pos_ - 1 : 0;
    std::vector<std::string> keys;
    std::vector<ValuePtr> values;
    for (;;) {
      skipSpace();
      if (atEnd()) {
        if (stringsFile) break;
        raiseAt("unterminated dictionary", start);
      }
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      std::string key = s_[pos_] == '"' ? quoted() : bare();
      skipSpace();
      char c = peekByte();
      if (!atEnd() && c == ';') {
        ++pos_;
        values.push_back(Value::string(key));
      } else if (!atEnd() && c == '=') {
        ++pos_;
        values.push_back(value(depth + 1));
        skipSpace();
        if (atEnd() || s_[pos_] != ';') raise("missing ';' after a dictionary value");
        ++pos_;
      } else {
        raise("missing '=' after dictionary key " + form::quoteForError(key));
      }
      keys.push_back(std::move(key));
    }
    return collapseUidDict(buildPlistDict(std::move(keys), std::move(values)), format_ == PlistFormat::OpenStep);
  }

  ValuePtr typedValue() {
    size_t start = pos_;
    pos_ += 2;  // "<*"
    format_ = PlistFormat::GNUstep;
    if (atEnd()) raiseAt("unterminated typed value", start);
    char type = s_[pos_];
    if (type == '>') raise("typed value without a type letter");
    if (type != 'I' && type != 'R' && type != 'B' && type != 'D') {
      int w;
      raise("unknown typed value type " + describe(peekChar(&w)));
    }
    ++pos_;
    if (peekByte() == '"' && !atEnd()) ++pos_;
    size_t close = s_.find('>', pos_);
    if (close == std::string_view::npos) raiseAt("unterminated typed value", start);
    std::string_view body = s_.substr(pos_, close - pos_);
    if (body.empty()) raiseAt("empty typed value", start);
    if (body.back() == '"') body.remove_suffix(1);
    pos_ = close + 1;
    switch (type) {
      case 'I': {
        if (body.empty()) raiseAt("empty integer", start);
        bool neg = body[0] == '-';
        std::string_view digits = neg ? body.substr(1) : body;
        uint64_t v = 0;
        bool okDigits = !digits.empty();
        for (char c : digits) {
          if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
            okDigits = false;
            break;
          }
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!okDigits || (neg && v > (uint64_t{1} << 63))) raiseAt("invalid integer " + form::quoteForError(body), start);
        return neg ? Value::integerBits(~v + 1, true) : Value::unsignedInteger(v);
      }
      case 'R': {
        auto r = form::parseRealText(body);
        if (!r) raiseAt(r.error().text(), start);
        return Value::real(*r, true);
      }
      case 'B':
        if (body.empty()) raiseAt("empty boolean", start);
        return Value::boolean(body[0] == 'Y');
      default: {
        auto d = parseTextPlistDate(body);
        if (!d) raiseAt(d.error().text(), start);
        return Value::date(d->utc());
      }
    }
  }

  ValuePtr base64Data() {
    size_t start = pos_;
    pos_ += 2;  // "<["
    format_ = PlistFormat::GNUstep;
    size_t close = s_.find(']', pos_);
    if (close == std::string_view::npos) raiseAt("unterminated base64 data", start);
    if (s_.substr(close, 2) != "]>") raiseAt("base64 data not closed by ]>", close);
    std::string clean;
    for (char c : s_.substr(pos_, close - pos_))
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')
        clean.push_back(c);
    pos_ = close + 2;
    auto b = base64Decode(clean);
    if (!b) raiseAt(b.error().text(), start);
    return Value::data(std::move(*b));
  }

  ValuePtr hexData() {
    size_t start = pos_;
    ++pos_;  // '<'
    Bytes out;
    int high = -1;
    for (;;) {
      if (atEnd()) raiseAt("unterminated data", start);
      int w;
      char32_t c = peekChar(&w);
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == 0x2028 || c == 0x2029) {
        pos_ += static_cast<size_t>(w);
        continue;
      }
      int v = c > 0x7F ? -1 : hexDigitValue(static_cast<char>(c));
      if (v < 0) raise("unexpected character " + describe(c) + " in data");
      ++pos_;
      if (high < 0) {
        high = v;
      } else {
        out.push_back(static_cast<uint8_t>(high << 4 | v));
        high = -1;
      }
    }
    if (high >= 0) raiseAt("odd number of hexadecimal digits in data", start);
    return Value::data(std::move(out));
  }

  std::string_view s_;
  size_t pos_ = 0;
  PlistFormat format_ = PlistFormat::OpenStep;
  std::optional<Error> error_;
  size_t errorPos_ = 0;
};

}  // namespace

Result<std::string> formatTextDate(const Date& d) {
  form::CivilTime t = form::civilFromUnix(d.seconds);
  if (t.year < 0 || t.year > 9999) return fail("date year " + std::to_string(t.year) + " is outside 0000-9999");
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", static_cast<int>(t.year), t.month, t.day,
                t.hour, t.minute, t.second);
  return std::string(buf);
}

std::string quoteTextString(std::string_view s, PlistFormat format) {
  if (s.empty()) return "\"\"";
  const PlistCharSet& set = format == PlistFormat::GNUstep ? kGNUstepQuoted : kOpenStepQuoted;
  bool quote = false;
  std::string out;
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    int w = form::decodeUtf8(s, i, &c);
    if (w == 0) c = 0xFFFD, w = 1;
    std::string_view raw = s.substr(i, static_cast<size_t>(w));
    i += static_cast<size_t>(w);
    char buf[16];
    if (c > 0x7F) quote = true;
    if (c > 0xFFFF) {
      out.append(raw);  // no escape holds it; it stands as itself inside the quotes
    } else if (c >= 0x100) {
      std::snprintf(buf, sizeof buf, "\\U%04x", static_cast<unsigned>(c));
      out += buf;
    } else if (c >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(c));
      out += buf;
    } else {
      if (set.Contains(c)) quote = true;
      switch (c) {
        case 0x00: out += "\\000"; break;  // a raw zero byte next to the opening quote reads as UTF-16
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x0B: out += "\\v"; break;
        case 0x0C: out += "\\f"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default: out.push_back(static_cast<char>(c));
      }
    }
  }
  // A bare string starting like a comment would be skipped by the reader.
  if (s.starts_with("//") || s.starts_with("/*")) quote = true;
  if (!quote) return out;
  return "\"" + out + "\"";
}

Result<std::string> decodeTextInput(ByteView in) {
  auto utf16 = [&](size_t from, bool big) -> Result<std::string> {
    size_t n = in.size() - from;
    if (n % 2 != 0) return fail("UTF-16 input of odd length " + std::to_string(in.size()));
    std::string out;
    out.reserve(n / 2 * 3);
    auto unit = [&](size_t i) -> char32_t {
      return big ? char32_t(in[i]) << 8 | in[i + 1] : char32_t(in[i + 1]) << 8 | in[i];
    };
    for (size_t i = from; i < in.size(); i += 2) {
      char32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF && i + 3 < in.size()) {
        char32_t lo = unit(i + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          form::appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          i += 2;
          continue;
        }
      }
      if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
      form::appendUtf8(out, u);
    }
    return out;
  };
  if (in.size() >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF) {
    in = in.subspan(3);
  } else if (in.size() >= 2) {
    if (in[0] == 0xFE && in[1] == 0xFF) return utf16(2, true);
    if (in[0] == 0xFF && in[1] == 0xFE) return utf16(2, false);
    if (in[0] == 0 && in[1] != 0) return utf16(0, true);
    if (in[0] != 0 && in[1] == 0) return utf16(0, false);
  }
  std::string_view s(reinterpret_cast<const char*>(in.data()), in.size());
  if (form::firstInvalidUtf8(s) == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    int w = form::decodeUtf8(s, i, &c);
    if (w == 0) {
      form::appendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, static_cast<size_t>(w)));
      i += static_cast<size_t>(w);
    }
  }
  return out;
}

}  // namespace text

Result<Date> parseTextPlistDate(std::string_view s) {
  auto bad = [&] { return fail("invalid date " + form::quoteForError(s) + " (want YYYY-MM-DD HH:MM:SS +HHMM)"); };
  form::CivilTime t{};
  int year, hh, mm;
  if (s.size() != 25 || !readDigits(s, 0, 4, &year) || s[4] != '-' || !readDigits(s, 5, 2, &t.month) ||
      s[7] != '-' || !readDigits(s, 8, 2, &t.day) || s[10] != ' ' || !readDigits(s, 11, 2, &t.hour) ||
      s[13] != ':' || !readDigits(s, 14, 2, &t.minute) || s[16] != ':' || !readDigits(s, 17, 2, &t.second) ||
      s[19] != ' ' || (s[20] != '+' && s[20] != '-') || !readDigits(s, 21, 2, &hh) || !readDigits(s, 23, 2, &mm) ||
      hh > 23 || mm > 59)
    return bad();
  t.year = year;
  auto local = form::unixFromCivil(t);
  if (!local) return fail("date out of range " + form::quoteForError(s));
  int32_t offset = (hh * 3600 + mm * 60) * (s[20] == '-' ? -1 : 1);
  return Date{*local - offset, 0, offset};
}

Result<ValuePtr> readTextPlist(ByteView in, PlistFormat* format) {
  PlistFormat f = PlistFormat::OpenStep;
  auto s = text::decodeTextInput(in);
  if (!s) {
    if (format) *format = f;
    return fail(plistMalformedError("text", std::move(s).error(), 0));
  }
  auto r = text::Parser(*s).document(&f);
  if (format) *format = f;
  return r;
}

Status writeTextPlist(ByteSink& out, const ValuePtr& root, std::string_view indent, PlistFormat format) {
  form::BufferedSink buf(out);
  auto st = text::Writer(buf, indent, format, root).value(root.get(), 0);
  auto fl = buf.flush();  // what was written before a failure stays written
  if (!st) return st;
  return fl;
}

}  // namespace tovrax::plist
