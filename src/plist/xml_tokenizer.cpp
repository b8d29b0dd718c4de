/*
 * Cuts a byte stream into XML tokens, one per call of next(), and keeps a stack of open element
 * names to match the end tags. next() looks at the first bytes and hands over to one read function
 * per token kind; these take bytes through peek() and characters through getChar(), and peekSlow()
 * refills the window data_[pos_, end_) when it runs short. The window lies in the source's memory
 * or in buf_, and in both cases base_ + pos_ is the source offset of the next byte. A failure may
 * leave the window in the middle of a token.
 */
#include "plist/xml_tokenizer.h"

#include <algorithm>
#include <cstring>

#include "plist/form_util.h"

namespace tovrax::plist::xml {

Result<size_t> MemorySource::read(uint8_t* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// Moving pos_ to the end counts the bytes as read: a later read() returns 0, and a second whole()
// gives an empty view, not null.
std::optional<std::string_view> MemorySource::whole() {
  std::string_view rest = data_.substr(pos_);
  pos_ = data_.size();
  return rest;
}

// Splits at the first colon, and only when both sides are non-empty: "a:b:c" gives "b:c", while
// ":a" and "a:" come back whole. The result is a view into q's bytes.
std::string_view localName(std::string_view q) {
  size_t colon = q.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < q.size()) return q.substr(colon + 1);
  return q;
}

namespace {

// Least free space offered to a source read. It must stay above zero, since a read of no bytes
// looks like the end of the input.
constexpr size_t kChunk = 4096;

// U+E000 and the code points after it pass, which lets the pre-reader's escape pairs through in
// text and attribute values.
bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Takes an int so that the -1 of peek() at the end of the input counts as no space and ends the
// skipping loops.
bool isSpace(int b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

// The gap between U+D7FF and U+F900 keeps the escape marker U+E000 out of names.
bool isNameStart(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Bytes of character data taken as they stand: printable ASCII but "<", "&" and "]", tab and line feed.
struct PlainText {
  // A byte left false may still be legal. It takes the slower path in readText(), where "]" is
  // tested for "]]>", a carriage return becomes a line feed and bytes from 0x80 up are decoded and
  // checked.
  bool plain[256];
  constexpr PlainText() : plain{} {
    for (int b = 0x20; b < 0x7F; ++b) plain[b] = b != '<' && b != '&' && b != ']';
    plain[static_cast<int>('\t')] = plain[static_cast<int>('\n')] = true;
  }
};
constexpr PlainText kPlainText;

std::string charText(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

Tokenizer::Tokenizer(Source& src, Where where) : src_(src), where_(std::move(where)) {
  if (!where_) where_ = [](uint64_t off) { return "offset " + std::to_string(off); };
  buf_.resize(kChunk);
  data_ = buf_.data();
}

// Makes the byte at pos_ + ahead available and returns it, or -1 at the end of the input or on a
// source error. It may move the window and change data_, pos_ and base_, so no pointer or index
// into the window may be kept across a call.
int Tokenizer::peekSlow(size_t ahead) {
  if (!triedWhole_) {
    triedWhole_ = true;
    // Holds on the first call, as nothing has been read yet. The source's memory may replace the
    // window only while that is empty, or unread bytes would be lost.
    if (pos_ == end_) {
      auto w = src_.whole();
      if (w && !w->empty()) {
        base_ += pos_;
        data_ = reinterpret_cast<const uint8_t*>(w->data());
        pos_ = 0;
        end_ = w->size();
        borrowed_ = true;
        if (end_ - pos_ > ahead) return data_[pos_ + ahead];
      }
    }
  }
  // A loop, because a source may deliver fewer bytes than it was asked for.
  while (end_ - pos_ <= ahead) {
    // Stops further source reads but not the delivery of buffered bytes: a look-ahead that hits
    // the end leaves the bytes before it readable.
    if (eof_) return -1;
    if (borrowed_) {
      // Past the handed-over bytes: keep the rest in our own buffer and read on from the source.
      buf_.assign(data_ + pos_, data_ + end_);
      // Example: with 10 borrowed bytes, pos_ 8 and ahead 3, the last 2 bytes are copied, end_
      // becomes 2, base_ grows by 8 and pos_ drops to 0, so base_ + pos_ is unchanged.
      end_ -= pos_;
      base_ += pos_;
      pos_ = 0;
      borrowed_ = false;
    } else if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      base_ += pos_;
      pos_ = 0;
    }
    if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
    // Set on each round, as resize() may have moved the buffer and borrowed bytes lay elsewhere.
    data_ = buf_.data();
    auto r = src_.read(buf_.data() + end_, buf_.size() - end_);
    if (!r) {
      readErr_ = std::move(r).error();
      eof_ = true;
      return -1;
    }
    if (*r == 0) {
      eof_ = true;
      return -1;
    }
    end_ += *r;
  }
  return data_[pos_ + ahead];
}

int Tokenizer::get() {
  int b = peek();
  if (b >= 0) ++pos_;
  return b;
}

// Past the end peek() gives -1, which equals no character, so short input is just no match. A
// match leaves the whole of s in the window, on which the skip() calls after it rely.
bool Tokenizer::startsWith(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (peek(i) != static_cast<unsigned char>(s[i])) return false;
  return true;
}

// Moves only over bytes already in the window and does not refill it, so the caller must have
// looked at all n of them first.
void Tokenizer::skip(size_t n) { pos_ += std::min(n, end_ - pos_); }

// On success pos_ is past the character. On failure it stays on the offending byte, which is how
// endOfInput() tells invalid UTF-8 from a real end.
bool Tokenizer::getChar(char32_t* c, uint64_t* at) {
  *at = base_ + pos_;
  int b = peek();
  if (b < 0) return false;
  if (b < 0x80) {
    ++pos_;
    *c = static_cast<char32_t>(b);
    return true;
  }
  peek(3);  // make the whole sequence available where the input has it
  // data_ and pos_ must be read after peek(3), which may have moved the window. A sequence cut off
  // by the end of the input reaches the decoder with its shorter length.
  int w = form::decodeUtf8(data_ + pos_, end_ - pos_, c);
  if (w == 0) {
    *c = 0xFFFFFFFF;  // marks invalid UTF-8 for the caller
    return false;
  }
  pos_ += static_cast<size_t>(w);
  return true;
}

// where_ is called only here, so a costly one, such as a replay of the input, is paid for only on
// a syntax error.
Error Tokenizer::syntax(const std::string& problem, uint64_t at) {
  errorOffset_ = at;
  return Error("XML syntax error at " + where_(at) + ": " + problem);
}

// The error for a character that could not be read: the source's own error, invalid UTF-8 or a
// premature end.
Error Tokenizer::endOfInput() {
  uint64_t at = base_ + pos_;
  if (readErr_) {
    errorOffset_ = at;
    return *readErr_;
  }
  if (peek() >= 0) return syntax("invalid UTF-8", at);
  return syntax("unexpected EOF", at);
}

namespace {
bool isAsciiNameStart(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == ':' || b == '_'; }
bool isAsciiNameChar(uint8_t b) { return isAsciiNameStart(b) || (b >= '0' && b <= '9') || b == '-' || b == '.'; }
}  // namespace

Status Tokenizer::readName(std::string& out) {
  out.clear();
  // An ASCII name followed by an ASCII byte, all in the buffer: taken at once.
  size_t k = pos_;
  if (k < end_ && isAsciiNameStart(data_[k])) {
    ++k;
    while (k < end_ && isAsciiNameChar(data_[k])) ++k;
    // The byte after the name must be known and ASCII: at the window's edge the name may go on,
    // and a byte from 0x80 up may begin another name character. In both cases pos_ is untouched
    // and the loop below reads the name from its start.
    if (k < end_ && data_[k] < 0x80) {
      out.assign(reinterpret_cast<const char*>(data_) + pos_, k - pos_);
      pos_ = k;
      return ok();
    }
  }
  char32_t c;
  uint64_t at;
  if (!getChar(&c, &at)) return fail(endOfInput());
  if (!isNameStart(c)) return fail(syntax("invalid name start character " + charText(c), at));
  form::appendUtf8(out, c);
  for (;;) {
    int b = peek();
    if (b < 0) {
      if (readErr_) return fail(endOfInput());
      break;
    }
    // getChar() may compact the window while looking ahead, which lowers pos_ and raises base_ by
    // the same amount. Saving both lets the put-back below allow for it: with save 4000 and base_
    // grown by 4000, pos_ becomes 0.
    size_t save = pos_;
    uint64_t saveBase = base_;
    if (!getChar(&c, &at)) return fail(endOfInput());
    if (!isNameChar(c)) {
      // Put the character back (peek() cannot have compacted the buffer: the name's bytes stay).
      pos_ = save - static_cast<size_t>(base_ - saveBase);
      break;
    }
    form::appendUtf8(out, c);
  }
  return ok();
}

bool Tokenizer::skipSpace() {
  bool any = false;
  while (isSpace(peek())) {
    ++pos_;
    any = true;
  }
  return any;
}

// After "&": an entity or character reference, decoded into `out`.
Status Tokenizer::readReference(std::string& out, uint64_t at) {
  if (peek() == '#') {
    ++pos_;
    bool hex = false;
    if (peek() == 'x') {
      hex = true;
      ++pos_;
    }
    uint64_t v = 0;
    size_t n = 0;
    for (;;) {
      int b = peek();
      int d = -1;
      if (b >= '0' && b <= '9') d = b - '0';
      else if (hex && b >= 'a' && b <= 'f') d = b - 'a' + 10;
      else if (hex && b >= 'A' && b <= 'F') d = b - 'A' + 10;
      if (d < 0) break;
      ++pos_;
      ++n;
      // Example: "&#x41;" gives 4, then 4 * 16 + 1 = 65, the letter "A".
      v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      if (v > 0x10FFFF) v = 0x110000;  // stays out of range, no overflow
    }
    if (n == 0 || peek() != ';') return fail(syntax("invalid character reference", at));
    ++pos_;
    char32_t c = static_cast<char32_t>(v);
    // A value beyond U+10FFFF arrives here as 0x110000 and is refused, as is "&#0;".
    if (!isXmlChar(c)) return fail(syntax("character reference to illegal character " + charText(c), at));
    form::appendUtf8(out, c);
    return ok();
  }
  std::string name;
  for (;;) {
    int b = peek();
    // The cap keeps a stray "&" from gathering the text that follows: the name stops at 9 bytes,
    // longer than the names accepted below.
    if (b < 0 || b == ';' || name.size() > 8) break;
    name.push_back(static_cast<char>(b));
    ++pos_;
  }
  if (peek() != ';') return fail(syntax("invalid character entity &" + name + " (no semicolon)", at));
  ++pos_;
  if (name == "lt") out.push_back('<');
  else if (name == "gt") out.push_back('>');
  else if (name == "amp") out.push_back('&');
  else if (name == "apos") out.push_back('\'');
  else if (name == "quot") out.push_back('"');
  else return fail(syntax("invalid character entity &" + name + ";", at));
  return ok();
}

Result<Token> Tokenizer::next() {
  Token t;
  TRY(next(t));
  return t;
}

Status Tokenizer::next(Token& t) {
  t.name.clear();
  t.attrs.clear();
  t.text.clear();
  // Second half of an empty-element tag. readStartTag() has consumed the "/>" and pushed the name,
  // so no input is read here. For "<a/>" the caller sees a start and an end token, as for
  // "<a></a>".
  if (pendingEnd_) {
    pendingEnd_ = false;
    stack_.pop_back();
    t.type = TokenType::EndElement;
    t.name.swap(pendingName_);
    t.offset = pendingOffset_;
    return ok();
  }
  uint64_t start = base_ + pos_;
  t.offset = start;
  int b = peek();
  if (b < 0) {
    if (readErr_) return fail(endOfInput());
    if (!stack_.empty()) return fail(syntax("unexpected EOF: element <" + stack_.back() + "> is not closed", start));
    errorOffset_ = start;
    return fail(errEOF);
  }
  Status r = [&]() -> Status {
    if (b != '<') return readText(t);
    // The functions called below start on the byte after "<" and take the token's start from
    // t.offset.
    ++pos_;
    int c = peek();
    if (c == '/') return readEndTag(t);
    if (c == '?') return readProcInst(t);
    if (c == '!') {
      if (startsWith("!--")) return readComment(t);
      if (startsWith("![CDATA[")) return readCData(t);
      return readDirective(t);
    }
    return readStartTag(t);
  }();
  // Set after the read, so that readProcInst() finds it false only during the first token.
  sawToken_ = true;
  return r;
}

// Stops before a "<", which is left for the next call. A CDATA section is a token of its own, so
// "a<![CDATA[b]]>" arrives as two pieces that the caller has to join.
Status Tokenizer::readText(Token& t) {
  t.type = TokenType::CharData;
  for (;;) {
    int b = peek();
    if (b < 0) {
      if (readErr_) return fail(endOfInput());
      break;
    }
    if (b == '<') break;
    // A run of plain ASCII in one go.
    size_t k = pos_;
    while (k < end_ && kPlainText.plain[data_[k]]) ++k;
    if (k > pos_) {
      t.text.append(reinterpret_cast<const char*>(data_) + pos_, k - pos_);
      pos_ = k;
      continue;
    }
    uint64_t at = base_ + pos_;
    if (b == '&') {
      ++pos_;
      TRY(readReference(t.text, at));
      continue;
    }
    if (b == '\r') {
      ++pos_;
      // CR LF and a lone CR both become one line feed. A carriage return written as "&#xD;" goes
      // through readReference() and stays.
      if (peek() == '\n') ++pos_;
      t.text.push_back('\n');
      continue;
    }
    if (b == ']' && startsWith("]]>")) return fail(syntax("unescaped ]]> not in CDATA section", at));
    char32_t c;
    if (!getChar(&c, &at)) return fail(endOfInput());
    if (!isXmlChar(c)) return fail(syntax("illegal character code " + charText(c), at));
    form::appendUtf8(t.text, c);
  }
  return ok();
}

Status Tokenizer::readStartTag(Token& t) {
  const uint64_t start = t.offset;
  t.type = TokenType::StartElement;
  TRY(readName(t.name));
  for (;;) {
    // Remembered because an attribute needs white space before it: <a b="1"c="2"> is refused.
    // "<a>" and "<a/>" need none, as ">" and "/" are tested first.
    bool space = skipSpace();
    int b = peek();
    uint64_t at = base_ + pos_;
    if (b < 0) return fail(endOfInput());
    if (b == '>') {
      ++pos_;
      break;
    }
    if (b == '/') {
      ++pos_;
      if (peek() != '>') return fail(syntax("expected /> in element", at));
      ++pos_;
      // The name is still pushed below, so depth() counts the element until next() delivers its
      // end token.
      pendingEnd_ = true;
      pendingName_ = t.name;
      pendingOffset_ = at;
      break;
    }
    if (!space) return fail(syntax("expected white space before attribute in element <" + t.name + ">", at));
    Attribute a;
    TRY(readName(a.name));
    for (const auto& other : t.attrs)
      if (other.name == a.name) return fail(syntax("attribute " + a.name + " given twice", at));
    skipSpace();
    if (peek() != '=') return fail(syntax("attribute name without = in element <" + t.name + ">", base_ + pos_));
    ++pos_;
    skipSpace();
    int q = peek();
    if (q != '"' && q != '\'') return fail(syntax("unquoted or missing attribute value in element <" + t.name + ">", base_ + pos_));
    ++pos_;
    for (;;) {
      int v = peek();
      uint64_t vat = base_ + pos_;
      if (v < 0) return fail(endOfInput());
      if (v == q) {
        ++pos_;
        break;
      }
      if (v == '<') return fail(syntax("unescaped < inside quoted string", vat));
      if (v == '&') {
        ++pos_;
        // A decoded reference bypasses the white-space rule below: a raw line feed becomes a
        // space, while "&#10;" stays a line feed.
        TRY(readReference(a.value, vat));
        continue;
      }
      if (v == '\r') {
        ++pos_;
        if (peek() == '\n') ++pos_;
        a.value.push_back(' ');
        continue;
      }
      if (v == '\t' || v == '\n') {
        ++pos_;
        a.value.push_back(' ');
        continue;
      }
      char32_t c;
      if (!getChar(&c, &vat)) return fail(endOfInput());
      if (!isXmlChar(c)) return fail(syntax("illegal character code " + charText(c), vat));
      form::appendUtf8(a.value, c);
    }
    t.attrs.push_back(std::move(a));
  }
  // 4096 elements may be open at once and one more is refused, even an empty-element tag, as it is
  // pushed too.
  if (stack_.size() >= kMaxDepth) return fail(syntax("elements nested too deeply", start));
  stack_.push_back(t.name);
  return ok();
}

Status Tokenizer::readEndTag(Token& t) {
  const uint64_t start = t.offset;
  ++pos_;  // '/'
  t.type = TokenType::EndElement;
  TRY(readName(t.name));
  skipSpace();
  if (peek() < 0) return fail(endOfInput());
  if (peek() != '>') return fail(syntax("invalid characters between </" + t.name + " and >", base_ + pos_));
  ++pos_;
  if (stack_.empty()) return fail(syntax("unexpected end element </" + t.name + ">", start));
  if (stack_.back() != t.name)
    return fail(syntax("element <" + stack_.back() + "> closed by </" + t.name + ">", start));
  stack_.pop_back();
  return ok();
}

Status Tokenizer::readComment(Token& t) {
  skip(3);  // "!--"
  t.type = TokenType::Comment;
  for (;;) {
    if (startsWith("--")) {
      uint64_t at = base_ + pos_;
      skip(2);
      // A "--" can only be the closing one, so "--->" is refused too: after its first two dashes
      // comes a dash, not ">".
      if (peek() != '>') {
        if (peek() < 0) return fail(endOfInput());
        return fail(syntax("invalid sequence \"--\" not allowed in comments", at));
      }
      ++pos_;
      return ok();
    }
    char32_t c;
    uint64_t at;
    if (!getChar(&c, &at)) return fail(endOfInput());
    if (!isXmlChar(c)) return fail(syntax("illegal character code " + charText(c), at));
    form::appendUtf8(t.text, c);
  }
}

// References are not decoded here: "&amp;" stays five characters. An empty section gives a token
// with empty text.
Status Tokenizer::readCData(Token& t) {
  skip(8);  // "![CDATA["
  t.type = TokenType::CharData;
  for (;;) {
    if (startsWith("]]>")) {
      skip(3);
      return ok();
    }
    int b = peek();
    if (b == '\r') {
      ++pos_;
      if (peek() == '\n') ++pos_;
      t.text.push_back('\n');
      continue;
    }
    char32_t c;
    uint64_t at;
    if (!getChar(&c, &at)) return fail(endOfInput());
    if (!isXmlChar(c)) return fail(syntax("illegal character code " + charText(c), at));
    form::appendUtf8(t.text, c);
  }
}

Status Tokenizer::readProcInst(Token& t) {
  const uint64_t start = t.offset;
  ++pos_;  // '?'
  t.type = TokenType::ProcInst;
  TRY(readName(t.name));
  bool space = skipSpace();
  for (;;) {
    // Tested before the white-space rule, so "<?a?>" is accepted with nothing between target and
    // end.
    if (startsWith("?>")) {
      skip(2);
      break;
    }
    if (!space) return fail(syntax("expected white space after processing-instruction target " + t.name, base_ + pos_));
    int b = peek();
    if (b == '\r') {
      ++pos_;
      if (peek() == '\n') ++pos_;
      t.text.push_back('\n');
      continue;
    }
    char32_t c;
    uint64_t at;
    if (!getChar(&c, &at)) return fail(endOfInput());
    if (!isXmlChar(c)) return fail(syntax("illegal character code " + charText(c), at));
    form::appendUtf8(t.text, c);
  }
  std::string lower;
  for (char ch : t.name) lower.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
  // Compared without regard to letter case, so that "<?XML ...?>" is refused and does not pass as
  // an ordinary instruction.
  if (lower == "xml") {
    if (t.name != "xml" || start != 0 || sawToken_)
      return fail(syntax("XML declaration allowed only at the start of the document", start));
    // The declaration must name version 1.0 first (the reader has checked the rest already).
    std::string_view body = t.text;
    if (body.substr(0, 7) != "version") return fail(syntax("XML declaration without version", start));
    body.remove_prefix(7);
    while (!body.empty() && isSpace(static_cast<unsigned char>(body[0]))) body.remove_prefix(1);
    if (body.empty() || body[0] != '=') return fail(syntax("XML declaration without version", start));
    body.remove_prefix(1);
    while (!body.empty() && isSpace(static_cast<unsigned char>(body[0]))) body.remove_prefix(1);
    // The closing quote is part of the comparison, so "1.05" does not pass as 1.0.
    if (body.substr(0, 5) != "\"1.0\"" && body.substr(0, 5) != "'1.0'")
      return fail(syntax("unsupported XML version", start));
  }
  return ok();
}

Status Tokenizer::readDirective(Token& t) {
  const uint64_t start = t.offset;
  ++pos_;  // '!'
  t.type = TokenType::Directive;
  int depth = 0;  // nesting of '<' ... '>' and '[' ... ']' inside the declaration
  int quote = 0;
  // In <!DOCTYPE p [<!ENTITY a "b>">]> the "[" and "<" bring depth to 2, the quoted ">" is
  // ignored, the next ">" and the "]" bring it back to 0, and the last ">" ends the declaration.
  for (;;) {
    int b = peek();
    uint64_t at = base_ + pos_;
    if (b < 0) return fail(endOfInput());
    if (quote) {
      if (b == quote) quote = 0;
    } else if (b == '"' || b == '\'') {
      quote = b;
    } else if (b == '<' || b == '[') {
      ++depth;
    } else if (b == ']') {
      --depth;
    } else if (b == '>') {
      if (depth <= 0) {
        ++pos_;
        break;
      }
      --depth;
    }
    char32_t c;
    if (!getChar(&c, &at)) return fail(endOfInput());
    if (!isXmlChar(c)) return fail(syntax("illegal character code " + charText(c), at));
    form::appendUtf8(t.text, c);
  }
  if (t.text.empty() || !isNameStart(static_cast<unsigned char>(t.text[0])))
    return fail(syntax("invalid markup declaration", start));
  return ok();
}

}  // namespace tovrax::plist::xml
