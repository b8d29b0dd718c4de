/*
 * Turns the bytes of an XML property list into a tree of values in three stages. The prolog is
 * checked first. The rest of the input is then rewritten once into a form an XML 1.0 tokenizer can
 * take: comments and markup declarations go, and characters that would be refused or altered
 * become pairs led by U+E000. A recursive reader then pulls tokens from that output and builds the
 * values, turning the pairs back into characters before it interprets text. Token offsets count
 * bytes of the rewritten output, so they must be mapped back before they can name a place in the
 * input.
 */
#include "plist/xml_reader.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "plist/form_util.h"
#include "plist/plist.h"

namespace tovrax::plist {
namespace xml {

namespace {

bool isDeclSpace(uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Touches only the bytes A to Z, so the result does not depend on the locale and bytes of other
// characters pass unchanged.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Control characters that travel as escape pairs (tab, line feed and carriage return are handled
// on their own).
bool isEscapedControl(char32_t c) { return c <= 0x1F && c != 0x9 && c != 0xA && c != 0xD; }

// Pads to at least four digits: 0x1 gives "U+0001" and 0x1F600 gives "U+1F600". Even eight digits
// need only 11 bytes with the terminator, so the buffer is large enough.
std::string hexCode(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

// Expects the whole declaration, from "<?xml" to "?>". The lambdas share the cursor i and each
// leaves it just past what it took, so the order of the calls is the grammar. The length test
// comes first because the later substr and subtraction need at least two characters.
Result<PrologAttributes> parseXmlPrologAttributes(std::string_view decl) {
  if (decl.size() < 7 || decl.substr(0, 5) != "<?xml" || decl.substr(decl.size() - 2) != "?>")
    return fail("malformed XML declaration");
  const size_t end = decl.size() - 2;
  size_t i = 5;
  auto skipSpace = [&] {
    size_t n = 0;
    while (i < end && isDeclSpace(static_cast<uint8_t>(decl[i]))) ++i, ++n;
    return n;
  };
  // Yields an empty view when no letter stands at i. The callers need no special case for that: it
  // is neither "version" nor a known attribute, so it is refused there.
  auto name = [&] {
    size_t s = i;
    while (i < end && isLetter(decl[i])) ++i;
    return decl.substr(s, i - s);
  };
  // optional space, "=", optional space, a quoted value; returns the value and its position.
  auto value = [&](std::string_view attr, size_t* pos) -> Result<std::string_view> {
    skipSpace();
    if (i >= end || decl[i] != '=') return fail("XML declaration: missing = after " + std::string(attr));
    ++i;
    skipSpace();
    if (i >= end || (decl[i] != '"' && decl[i] != '\''))
      return fail("XML declaration: missing opening quote in the value of " + std::string(attr));
    char q = decl[i++];
    size_t s = i;
    // Only the quote that opened the value closes it, so the other kind may stand inside.
    while (i < end && decl[i] != q) {
      if (static_cast<uint8_t>(decl[i]) >= 0x80)
        return fail("XML declaration: non-ASCII byte in the value of " + std::string(attr));
      ++i;
    }
    if (i >= end) return fail("XML declaration: missing closing quote in the value of " + std::string(attr));
    *pos = s;
    // The old i gives the length and the increment steps over the closing quote, leaving the
    // cursor ready for the next attribute.
    return decl.substr(s, i++ - s);
  };

  if (skipSpace() == 0) return fail("XML declaration: missing white space after <?xml");
  if (name() != "version") return fail("XML declaration: version must be its first attribute");
  PrologAttributes out;
  // The position is kept so that the version can be replaced where it stands. For <?xml
  // version="1.1"?> it is 15, the index of the first "1".
  std::string_view ver = TRY(value("version", &out.versionPos));
  if (ver != "1.0" && ver != "1.1") return fail("XML declaration: unsupported version " + form::quoteForError(ver));
  out.version = std::string(ver);
  bool sawEncoding = false, sawStandalone = false;
  for (;;) {
    // The space is counted before the end test, so white space in front of "?>" is accepted while
    // version="1.0"encoding="utf-8" is refused for want of a separator.
    size_t spaces = skipSpace();
    if (i >= end) break;
    if (spaces == 0) return fail("XML declaration: missing white space before an attribute");
    std::string_view attr = name();
    size_t pos;
    if (attr == "encoding") {
      // Testing both flags enforces the order as well as uniqueness: encoding may come once, and
      // only before standalone.
      if (sawEncoding || sawStandalone) return fail("XML declaration: encoding out of place");
      sawEncoding = true;
      std::string_view v = TRY(value(attr, &pos));
      if (lowerAscii(v) != "utf-8") return fail("XML declaration: unsupported encoding " + form::quoteForError(v));
    } else if (attr == "standalone") {
      if (sawStandalone) return fail("XML declaration: standalone given twice");
      sawStandalone = true;
      std::string_view v = TRY(value(attr, &pos));
      if (v != "yes" && v != "no") return fail("XML declaration: invalid standalone value " + form::quoteForError(v));
    } else {
      return fail("XML declaration: unknown attribute " + form::quoteForError(attr));
    }
  }
  return out;
}

// On return either error and errorOffset are set and there is no reader, or the reader is ready at
// the first byte after the prolog. The reader keeps a view of the input, so the bytes must outlive
// it.
Prolog sniffXmlProlog(ByteView in) {
  Prolog p;
  size_t pos = 0;
  if (in.size() >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF) pos = 3;
  while (pos < in.size() && isDeclSpace(in[pos])) ++pos;
  std::string pending;
  size_t start = pos;
  // The sixth byte must be white space, so that a processing instruction such as <?xml-stylesheet
  // ...?> is not taken for the declaration.
  if (in.size() - pos >= 6 && std::memcmp(in.data() + pos, "<?xml", 5) == 0 && isDeclSpace(in[pos + 5])) {
    std::string_view rest(reinterpret_cast<const char*>(in.data()) + pos, in.size() - pos);
    size_t close = rest.find("?>");
    if (close == std::string_view::npos) {
      p.error = Error("unterminated XML declaration at " + form::lineColumnText(in, pos));
      p.errorOffset = pos;
      return p;
    }
    std::string_view decl = rest.substr(0, close + 2);
    auto attrs = parseXmlPrologAttributes(decl);
    if (!attrs) {
      // The error is placed at the start of the declaration, not at the attribute that caused it.
      p.error = wrap(form::lineColumnText(in, pos), std::move(attrs).error());
      p.errorOffset = pos;
      return p;
    }
    pending = std::string(decl);
    // The tokenizer is shown 1.0 while p.version keeps what the document said, which decides the
    // character rules. The replacement has the same length, so the size of the rewritten
    // declaration still measures the original one in the input; inputOffsetOf counts on that.
    if (attrs->version == "1.1") pending.replace(attrs->versionPos, 3, "1.0");
    p.version = attrs->version;
    p.hasDecl = true;
    start = pos + decl.size();
  }
  p.reader = std::make_unique<SkippingReader>(in, start, p.version, std::move(pending), p.hasDecl);
  return p;
}

// While identity_ holds, the output is the input range from idStart_ to idEnd_ and nothing is
// copied; afterwards it is out_. v11_ is computed from the member version_, since the parameter
// has been moved from, so version_ must be declared ahead of v11_.
SkippingReader::SkippingReader(ByteView in, size_t start, std::string version, std::string pendingDecl, bool hasDecl)
    : in_(in), pos_(start), version_(std::move(version)), v11_(version_ == "1.1"), hasDecl_(hasDecl), start_(start),
      decl_(std::move(pendingDecl)) {
  // The declaration goes first; it stands in the input just before start_ unless its version was
  // rewritten.
  idStart_ = idEnd_ = start_;
  if (!decl_.empty()) {
    // A 1.0 declaration matches the input, and the range is simply extended back over it. One
    // changed from 1.1 does not match, so the output starts as a copy.
    if (start_ >= decl_.size() && std::memcmp(in_.data() + start_ - decl_.size(), decl_.data(), decl_.size()) == 0) {
      idStart_ = start_ - decl_.size();
    } else {
      identity_ = false;
      out_ = decl_;
    }
  }
}

// Rewrites the whole input on first use and stops at the first error. What was produced before the
// error stays readable. output_ is a view into in_ or out_, so neither may change after this.
void SkippingReader::prepare() {
  if (prepared_) return;
  prepared_ = true;
  while (!sticky_ && !atEnd_) produce();
  output_ = identity_ ? std::string_view(reinterpret_cast<const char*>(in_.data()) + idStart_, idEnd_ - idStart_)
                      : std::string_view(out_);
}

Result<size_t> SkippingReader::read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t{0};
  prepare();
  size_t k = std::min(n, output_.size() - outPos_);
  // An error is reported only once the output before it has been handed out. Because n == 0
  // returned earlier, k == 0 here means that nothing is left: the sticky error if there is one,
  // otherwise a plain end of input.
  if (k == 0 && sticky_) return fail(*sticky_);
  std::memcpy(buf, output_.data() + outPos_, k);
  outPos_ += k;
  return k;
}

// Hands out the remaining output without copying it and marks it as read. A sticky error does not
// show here; the next read() with a non-zero size reports it.
std::optional<std::string_view> SkippingReader::whole() {
  prepare();
  std::string_view rest = output_.substr(outPos_);
  outPos_ = output_.size();
  return rest;
}

// Maps an offset in the output to one in the input by running the rewrite again from start_, so
// each call takes time in proportion to the distance covered. In <a><!--x-->b with no declaration,
// output offset 3 is the "b": the first step yields 3 bytes, the comment yields none, and the next
// step starts at input offset 11, which is returned.
size_t SkippingReader::inputOffsetOf(uint64_t out) const {
  // The declaration is delivered as it stands in the input, just before start_.
  if (out < decl_.size()) return start_ - decl_.size() + static_cast<size_t>(out);
  SkippingReader replay(in_, start_, version_, "", hasDecl_);
  replay.identity_ = false;  // every step's output is looked at on its own
  uint64_t produced = decl_.size();
  while (!replay.sticky_ && !replay.atEnd_) {
    size_t at = replay.pos_;
    replay.produce();
    uint64_t before = produced;
    // Counting this way works only with identity_ off; otherwise the step would extend the input
    // range and leave out_ empty.
    produced += replay.out_.size();
    replay.out_.clear();
    if (out < produced) {
      // A run copied as it stands maps byte for byte; a rewritten character maps to its start.
      size_t consumed = replay.pos_ - at;
      // The cap matters when a step writes more than it read: a control byte becomes a pair of
      // several bytes, and all of them map to that one byte.
      return at + static_cast<size_t>(std::min<uint64_t>(out - before, consumed > 0 ? consumed - 1 : 0));
    }
  }
  // Offsets past the end of the output map to where the rewrite stopped, either at the error or at
  // the end of the input.
  return std::min(replay.sticky_ ? replay.stickyAt_ : replay.pos_, in_.size());
}

// Keeps the output a plain view of the input for as long as possible. That needs the bytes to
// equal the input at inOffset and to follow the previous ones without a gap. A dropped comment
// leaves a gap, so the copy is made when something is emitted after it; a comment at the very end
// causes none.
void SkippingReader::emit(std::string_view bytes, size_t inOffset) {
  if (identity_) {
    const char* here = reinterpret_cast<const char*>(in_.data()) + inOffset;
    if (inOffset == idEnd_ && bytes.size() <= in_.size() - inOffset &&
        (bytes.data() == here || std::memcmp(bytes.data(), here, bytes.size()) == 0)) {
      idEnd_ += bytes.size();
      return;
    }
    // The first rewrite: from here on the output is a copy.
    identity_ = false;
    out_.reserve(in_.size() - idStart_ + 64);
    out_.assign(reinterpret_cast<const char*>(in_.data()) + idStart_, idEnd_ - idStart_);
  }
  out_.append(bytes);
}

void SkippingReader::emitChar(char32_t c, size_t inOffset) {
  std::string s;
  form::appendUtf8(s, c);
  emit(s, inOffset);
}

// The second character tells the cases apart: the marker again stands for a U+E000 of the document
// itself, and kEscapeBase plus the code stands for a control character. restoreXmlText is the
// inverse, so the two must change together.
void SkippingReader::emitPair(char32_t c, size_t inOffset) {
  std::string s;
  form::appendUtf8(s, kEscapeMarker);
  form::appendUtf8(s, c == kEscapeMarker ? kEscapeMarker : kEscapeBase + c);
  emit(s, inOffset);
}

void SkippingReader::setError(Error e) {
  sticky_ = std::move(e);
}

bool SkippingReader::inCharSet(char32_t c) const {
  if ((c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF)) return true;
  if (v11_) return c >= 0x1 && c <= 0x1F;
  return c == 0x9 || c == 0xA || c == 0xD;
}

namespace {

// Per lexical state, the ASCII bytes that pass through unchanged and need no check: printable
// ASCII other than the characters the state acts on, tab and line feed.
struct PlainTable {
  // The first index is the numeric value of State, so the rows of acts must stand in the order of
  // its enumerators. Bytes from 0x80 up stay false, which sends them to the UTF-8 check.
  bool plain[6][256];
  constexpr PlainTable() : plain{} {
    constexpr std::string_view acts[6] = {"&<", "\"'>", "&'", "&\"", "]", "?"};
    for (int s = 0; s < 6; ++s) {
      for (int b = 0; b < 128; ++b) plain[s][b] = (b >= 0x20 || b == '\t' || b == '\n');
      for (char c : acts[s]) plain[s][static_cast<unsigned char>(c)] = false;
    }
  }
};
constexpr PlainTable kPlain;

}  // namespace

// Does one step: it emits the longest unchanged run or, if there is none, deals with a single item
// such as a character, a reference or a comment. Each call moves pos_ forward or sets atEnd_ or
// sticky_, which is what ends the loops that call it.
void SkippingReader::produce() {
  if (pos_ >= in_.size()) {
    atEnd_ = true;
    return;
  }
  // The longest run that comes out as it went in: plain bytes, characters of the version's set
  // beyond ASCII (but the escape marker), and the state changes that rewrite nothing.
  {
    const uint8_t* p = in_.data();
    const size_t n = in_.size();
    size_t run = pos_;
    // The scan works on a copy of the state; pos_ and state_ are updated together once the run has
    // been emitted.
    State st = state_;
    for (;;) {
      const bool* plain = kPlain.plain[static_cast<int>(st)];
      while (run < n && plain[p[run]]) ++run;
      if (run >= n) break;
      const uint8_t b = p[run];
      if (b >= 0x80) {
        char32_t c;
        int w = form::decodeUtf8(p + run, n - run, &c);
        if (w > 0 && c != kEscapeMarker && inCharSet(c)) {
          run += static_cast<size_t>(w);
          continue;
        }
        break;
      }
      if (b < 0x20) break;  // a control character or carriage return: the rules below
      bool more = true;
      switch (st) {
        case State::Content:
          // Only "<!" needs the slower rules, since it may open a comment, a CDATA section or a
          // declaration. Any other "<" is copied and just changes the state.
          if (b == '<' && !(run + 1 < n && p[run + 1] == '!')) {
            st = run + 1 < n && p[run + 1] == '?' ? State::ProcInst : State::Tag;
            ++run;
          } else {
            more = false;
          }
          break;
        case State::Tag:
          // Besides the two quotes, only ">" can reach this point in a tag, so the last case is
          // the end of the tag.
          st = b == '"' ? State::DoubleQuoted : b == '\'' ? State::SingleQuoted : State::Content;
          ++run;
          break;
        case State::SingleQuoted:
        case State::DoubleQuoted:
          if (b == (st == State::SingleQuoted ? '\'' : '"')) {
            st = State::Tag;
            ++run;
          } else {
            more = false;
          }
          break;
        case State::CData:
          // A "]" that does not start "]]>" is passed over alone. In "]]]>" the first bracket is
          // skipped and the remaining three characters close the section.
          if (run + 2 < n && p[run + 1] == ']' && p[run + 2] == '>') {
            st = State::Content;
            run += 3;
          } else {
            ++run;
          }
          break;
        case State::ProcInst:
          if (run + 1 < n && p[run + 1] == '>') {
            st = State::Content;
            run += 2;
          } else {
            ++run;
          }
          break;
      }
      if (!more) break;
    }
    // Whatever stopped the run is left for the next call, which finds an empty run and goes on to
    // the rules below.
    if (run > pos_) {
      emit(std::string_view(reinterpret_cast<const char*>(p) + pos_, run - pos_), pos_);
      pos_ = run;
      state_ = st;
      return;
    }
  }
  const size_t at = pos_;
  char32_t c;
  int w = form::decodeUtf8(in_.data() + pos_, in_.size() - pos_, &c);
  if (w == 0) {
    stickyAt_ = at;
    setError(Error("invalid UTF-8 at " + form::lineColumnText(in_, at)));
    return;
  }
  pos_ += static_cast<size_t>(w);
  std::string_view raw(reinterpret_cast<const char*>(in_.data()) + at, static_cast<size_t>(w));
  // This must come before the set check: a raw 0x01 in element text is carried as a pair even in
  // XML 1.0, while in tags, attribute values and CDATA the version's character set decides.
  if (state_ == State::Content && isEscapedControl(c)) {
    emitPair(c, at);
    return;
  }
  if (!inCharSet(c)) {
    stickyAt_ = at;
    setError(Error("character " + hexCode(c) + " not allowed in XML " + version_ + " at " + form::lineColumnText(in_, at)));
    return;
  }
  if (c == '\r') {
    // XML turns line ends into a line feed, which would lose a carriage return in text. As a pair
    // it survives until the text is restored, so "a\r\nb" keeps both characters.
    if (state_ == State::Content) {
      emitPair(c, at);
      return;
    }
    // Outside element text a carriage return comes out as one line feed, together with a line feed
    // after it or, in 1.1, the two bytes of U+0085.
    if (pos_ < in_.size() && in_[pos_] == '\n') {
      ++pos_;
    } else if (v11_ && pos_ + 1 < in_.size() && in_[pos_] == 0xC2 && in_[pos_ + 1] == 0x85) {
      pos_ += 2;
    }
    emit("\n", at);
    return;
  }
  auto ahead = [&](std::string_view s) {
    return in_.size() - pos_ >= s.size() && std::memcmp(in_.data() + pos_, s.data(), s.size()) == 0;
  };
  switch (state_) {
    case State::Content:
      if (c == '&') {
        reference(at);
      } else if (c == kEscapeMarker) {
        emitPair(kEscapeMarker, at);
      } else if (c == '<') {
        if (ahead("!--")) {
          // Everything up to a run of two or more hyphens followed by ">" goes.
          size_t hyphens = 0;
          // The count starts after the opening "<!--", so its hyphens cannot serve as the closing
          // ones: <!--> and <!---> stay open, while <!----> is complete. Extra hyphens, as in
          // "--->", still close it.
          for (size_t i = pos_ + 3;; ++i) {
            if (i >= in_.size()) {
              stickyAt_ = at;
              setError(Error("unterminated comment starting at " + form::lineColumnText(in_, at)));
              return;
            }
            if (in_[i] == '-') {
              ++hyphens;
            } else if (in_[i] == '>' && hyphens >= 2) {
              pos_ = i + 1;
              break;
            } else {
              hyphens = 0;
            }
          }
        } else if (ahead("![CDATA[")) {
          emit("<![CDATA[", at);
          pos_ += 8;
          state_ = State::CData;
        } else if (ahead("!")) {
          // A markup declaration (DOCTYPE and the like): dropped, brackets counted so that a ">"
          // of its internal subset does not end it.
          int depth = 0;
          // In <!DOCTYPE plist [<!ENTITY a "b">]> the first ">" is met at depth 1 and passed over;
          // the last one is met at depth 0. Entities declared inside go too, so a later &a;
          // reaches the tokenizer without its declaration.
          for (size_t i = pos_ + 1;; ++i) {
            if (i >= in_.size()) {
              stickyAt_ = at;
              setError(Error("unterminated markup declaration starting at " + form::lineColumnText(in_, at)));
              return;
            }
            if (in_[i] == '[') {
              ++depth;
            } else if (in_[i] == ']') {
              --depth;
            } else if (in_[i] == '>' && depth <= 0) {
              pos_ = i + 1;
              break;
            }
          }
        } else if (ahead("?")) {
          emit("<", at);
          state_ = State::ProcInst;
        } else {
          emit("<", at);
          state_ = State::Tag;
        }
      } else {
        emit(raw, at);
      }
      return;
    case State::Tag:
      if (c == '"') state_ = State::DoubleQuoted;
      else if (c == '\'') state_ = State::SingleQuoted;
      else if (c == '>') state_ = State::Content;
      emit(raw, at);
      return;
    case State::SingleQuoted:
    case State::DoubleQuoted:
      if (c == '&') {
        reference(at);
      } else if (c == kEscapeMarker) {
        emitPair(kEscapeMarker, at);
      } else {
        if ((c == '\'' && state_ == State::SingleQuoted) || (c == '"' && state_ == State::DoubleQuoted))
          state_ = State::Tag;
        emit(raw, at);
      }
      return;
    case State::CData:
      if (c == ']' && ahead("]>")) {
        emit("]]>", at);
        pos_ += 2;
        state_ = State::Content;
      } else if (c == kEscapeMarker) {
        emitPair(kEscapeMarker, at);
      } else {
        emit(raw, at);
      }
      return;
    case State::ProcInst:
      if (c == '?' && ahead(">")) {
        emit("?>", at);
        pos_ += 1;
        state_ = State::Content;
      } else {
        emit(raw, at);
      }
      return;
  }
}

// After "&" (at input offset `at`, already consumed). Whatever the rule gives up on is written as
// it stands, for the tokenizer to judge.
void SkippingReader::reference(size_t at) {
  auto rawFrom = [&](size_t to) {
    return std::string_view(reinterpret_cast<const char*>(in_.data()) + at, to - at);
  };
  // The end of the character starting at i (a whole UTF-8 sequence, or one byte when invalid).
  auto charEnd = [&](size_t i) {
    char32_t c;
    int w = form::decodeUtf8(in_.data() + i, in_.size() - i, &c);
    return i + static_cast<size_t>(w > 0 ? w : 1);
  };
  if (pos_ >= in_.size()) {
    emit("&", at);
    return;
  }
  if (in_[pos_] != '#') {
    // A named reference is not interpreted here. For &amp; the first two characters go out now and
    // "mp;" follows as ordinary text.
    size_t e = charEnd(pos_);
    emit(rawFrom(e), at);
    pos_ = e;
    return;
  }
  size_t i = pos_ + 1;
  bool hex = i < in_.size() && (in_[i] == 'x' || in_[i] == 'X');
  if (hex) ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < in_.size(); ++i) {
    uint8_t b = in_[i];
    int d = -1;
    if (b >= '0' && b <= '9') d = b - '0';
    else if (hex && b >= 'a' && b <= 'f') d = b - 'a' + 10;
    else if (hex && b >= 'A' && b <= 'F') d = b - 'A' + 10;
    if (d < 0) break;
    ++digits;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Clamping keeps a long number from wrapping into a valid one. For &#4294967297; the last
    // digit takes v past 32 bits and it is pinned at 0x100000000; further digits would exceed the
    // limit again and pin it to the same value.
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // does not fit in 32 bits: stays that way
  }
  // Without a digit or the closing ";" this is not a complete reference. It goes out raw up to and
  // including the character that broke it off.
  if (i >= in_.size() || in_[i] != ';' || digits == 0) {
    size_t e = i >= in_.size() ? in_.size() : charEnd(i);
    emit(rawFrom(e), at);
    pos_ = e;
    return;
  }
  size_t refEnd = i + 1;
  pos_ = refEnd;
  if (v > 0x10FFFF) {
    emit(rawFrom(refEnd), at);
    return;
  }
  char32_t c = static_cast<char32_t>(v);
  // U+0000 lies outside both character sets, so it is handled before the set check: in 1.1 the
  // reference &#0; becomes a pair, in 1.0 it is an error.
  if (v11_ && c == 0) {
    emitPair(0, at);
  } else if (!inCharSet(c)) {
    stickyAt_ = at;
    setError(Error("character reference " + std::string(rawFrom(refEnd)) + " not allowed in XML " + version_ +
                   " at " + form::lineColumnText(in_, at)));
  } else if (v11_ && isEscapedControl(c)) {
    emitPair(c, at);
  } else if (c == kEscapeMarker) {
    emitPair(kEscapeMarker, at);
  } else {
    emit(rawFrom(refEnd), at);
  }
}

namespace {
constexpr std::string_view kMarker = "\xEE\x80\x80";  // U+E000
}  // namespace

bool hasEscapeMarker(std::string_view text) { return text.find(kMarker) != std::string_view::npos; }

// Text without a marker, the usual case, is left as it is with no allocation. On failure the
// string keeps its old content, since the assignment comes after the check.
Status restoreXmlTextInPlace(std::string& text) {
  if (!hasEscapeMarker(text)) return ok();
  text = TRY(restoreXmlText(text));
  return ok();
}

Result<std::string> restoreXmlText(std::string_view text) {
  if (!hasEscapeMarker(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t m = text.find(kMarker, i);
    if (m == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, m - i));
    // Steps over the three UTF-8 bytes of the marker to the character that gives the pair its
    // meaning.
    i = m + 3;
    if (i >= text.size()) return fail("dangling escape marker at the end of the text");
    char32_t c;
    int w = form::decodeUtf8(text, i, &c);
    if (w > 0 && c == kEscapeMarker) {
      // Tab and line feed are excluded because emitPair is not called for them, so such a pair
      // cannot come from the rewriting.
      out.append(kMarker);
    } else if (w > 0 && c >= kEscapeBase && c <= kEscapeBase + 0x1F && c != kEscapeBase + 0x9 &&
               c != kEscapeBase + 0xA) {
      out.push_back(static_cast<char>(c - kEscapeBase));
    } else {
      return fail("invalid escape sequence in text");
    }
    // w is positive here: the branch for an undecodable character has already returned.
    i += static_cast<size_t>(w);
  }
  return out;
}

namespace {

// Empty text counts as white space.
bool isWhiteText(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// The element names the reader knows.
enum class Kind { String, Integer, Real, True, False, Date, Data, Array, Dict, Plist, Unknown };

// Compares by length first and is case-sensitive. "key" is Unknown on purpose: it is no value, and
// dict() looks for it before asking for one.
Kind kindOf(std::string_view local) {
  switch (local.size()) {
    case 4:
      if (local == "real") return Kind::Real;
      if (local == "true") return Kind::True;
      if (local == "date") return Kind::Date;
      if (local == "data") return Kind::Data;
      if (local == "dict") return Kind::Dict;
      break;
    case 5:
      if (local == "false") return Kind::False;
      if (local == "array") return Kind::Array;
      if (local == "plist") return Kind::Plist;
      break;
    case 6:
      if (local == "string") return Kind::String;
      break;
    case 7:
      if (local == "integer") return Kind::Integer;
      break;
  }
  return Kind::Unknown;
}

// Reads one document from the tokens. Errors are plain; the entry point decides their kind.
// One token buffer serves the whole document: an element's start token is looked at before its
// content is read.
class DocumentReader {
 public:
  // The lambda holds this, so the object has to stay where it was built; a copy or a move would
  // leave the tokenizer calling into the old one.
  DocumentReader(ByteView in, SkippingReader& pre)
      : in_(in), pre_(pre), tok_(pre, [this](uint64_t off) { return form::lineColumnText(in_, pre_.inputOffsetOf(off)); }) {}

  Result<ValuePtr> read(bool* notRecognized);
  size_t errorPosition() const { return errPos_; }

 private:
  // Overwrites t_, so offsets, names and text needed later must be saved before the next call.
  // When the source failed, its error offset already counts in the input; an error of the
  // tokenizer counts in the rewritten output and has to be mapped.
  Status next() {
    auto s = tok_.next(t_);
    if (!s) errPos_ = tok_.sourceFailed() ? pre_.errorOffset() : pre_.inputOffsetOf(tok_.errorOffset());
    return s;
  }
  Error bad(const std::string& problem, uint64_t at) {
    errPos_ = pre_.inputOffsetOf(at);
    return Error(form::lineColumnText(in_, errPos_) + ": " + problem);
  }
  Status restoreInPlace(std::string& text, uint64_t at) {
    auto r = restoreXmlTextInPlace(text);
    if (!r) return fail(bad(r.error().text(), at));
    return ok();
  }
  // Attribute values are not used for building values; they are restored only to find malformed
  // pairs, and the result is dropped.
  Status checkAttributes() {
    for (const auto& a : t_.attrs)
      if (hasEscapeMarker(a.value)) {
        auto r = restoreXmlText(a.value);
        if (!r) return fail(bad(r.error().text(), t_.offset));
      }
    return ok();
  }
  // The current token is the element's start.
  Result<ValuePtr> value(int depth);
  Result<std::string> text(uint64_t at);
  Status skipElement();
  Status emptyElement(std::string_view name);
  Result<ValuePtr> array(int depth);
  Result<ValuePtr> dict(int depth);
  Result<ValuePtr> plistElement(int depth);
  // The current token is character data.
  Status nonWhite(std::string_view where) {
    if (isWhiteText(t_.text)) return ok();  // white space holds no escape pair
    // White space may still hide in pairs: in a file with CRLF line ends, each carriage return
    // between elements arrives as one. Testing again after restoring lets such files through.
    TRY(restoreInPlace(t_.text, t_.offset));
    if (!isWhiteText(t_.text))
      return fail(bad("unexpected text " + form::quoteForError(t_.text) + " in <" + std::string(where) + ">", t_.offset));
    return ok();
  }

  ByteView in_;
  SkippingReader& pre_;
  Tokenizer tok_;
  Token t_;
  size_t errPos_ = 0;
};

// Reads up to the root element and hands over to value(). notRecognized is set only for failures
// up to that point in a document without a declaration, meaning the input may not be XML at all;
// after a declaration, or once a known root is found, errors count as malformed.
Result<ValuePtr> DocumentReader::read(bool* notRecognized) {
  const bool decl = pre_.hasDeclaration();
  for (;;) {
    auto s = next();
    if (!s) {
      *notRecognized = !decl;
      return fail(std::move(s).error());
    }
    switch (t_.type) {
      case TokenType::CharData: {
        TRY(restoreInPlace(t_.text, t_.offset));
        if (!isWhiteText(t_.text)) {
          *notRecognized = !decl;
          return fail(bad("text " + form::quoteForError(t_.text) + " before the root element", t_.offset));
        }
        break;
      }
      case TokenType::StartElement: {
        std::string_view name = localName(t_.name);
        if (kindOf(name) == Kind::Unknown && !decl) {
          *notRecognized = true;
          return fail(bad("unknown element <" + std::string(name) + ">", t_.offset));
        }
        return value(0);
      }
      default:
        break;
    }
  }
}

Status DocumentReader::skipElement() {
  size_t depth = tok_.depth();  // includes the element being skipped
  for (;;) {
    TRY(next());
    // The depth at entry includes this element. If it is 2, the end of a nested child brings the
    // depth from 3 to 2 and the loop goes on; the element's own end brings it to 1.
    if (t_.type == TokenType::EndElement && tok_.depth() < depth) return ok();
  }
}

// Joins the character data of one element and drops child elements with their content:
// <string>a<b>x</b>c</string> gives "ac". It returns with the end tag consumed. Pairs are restored
// once, on the joined text, and a failure is placed at the offset the caller passed.
Result<std::string> DocumentReader::text(uint64_t at) {
  std::string out;
  for (;;) {
    TRY(next());
    switch (t_.type) {
      case TokenType::CharData:
        if (out.empty()) out.swap(t_.text);
        else out += t_.text;
        break;
      case TokenType::StartElement:
        TRY(skipElement());
        break;
      case TokenType::EndElement:
        TRY(restoreInPlace(out, at));
        return out;
      default:
        break;
    }
  }
}

// Even white space between the tags is refused, but a comment is not, as it was removed before
// tokenizing.
Status DocumentReader::emptyElement(std::string_view name) {
  for (;;) {
    TRY(next());
    switch (t_.type) {
      case TokenType::CharData:
      case TokenType::StartElement:
        return fail(bad("element <" + std::string(name) + "> must be empty", t_.offset));
      case TokenType::EndElement:
        return ok();
      default:
        break;
    }
  }
}

// Accepts an optional "-" and then decimal digits or "0x" and hexadecimal ones, so "-0x10" is -16.
// A "+" or surrounding white space makes the text invalid.
Result<ValuePtr> parseIntegerText(std::string_view s) {
  if (s.empty()) return fail("empty integer");
  bool neg = s[0] == '-';
  std::string_view digits = neg ? s.substr(1) : s;
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  auto invalid = [&] { return fail("invalid integer " + form::quoteForError(s)); };
  if (digits.empty()) return invalid();
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return invalid();
    // The test is made before multiplying, so v cannot wrap. With v at 1844674407370955161 a final
    // 5 gives exactly the 64-bit maximum and passes; a final 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return fail("integer out of range " + form::quoteForError(s));
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (neg) {
    // A negative magnitude may reach 2^63, the lowest signed value. ~v + 1 forms its two's
    // complement in unsigned arithmetic: "-1" becomes 64 set bits.
    if (v > (uint64_t{1} << 63)) return fail("integer out of range " + form::quoteForError(s));
    return Value::integerBits(~v + 1, true);
  }
  return Value::unsignedInteger(v);
}

// Called with the element's start token in t_; a successful return leaves its end tag consumed,
// and the containers rely on that to recognise their own. The offset is saved and the name taken
// from a fixed table because reading the content replaces t_. The depth limit bounds the
// recursion.
Result<ValuePtr> DocumentReader::value(int depth) {
  const uint64_t at = t_.offset;
  if (depth > form::kMaxNesting) return fail(bad("property list nested too deeply", at));
  TRY(checkAttributes());
  const Kind kind = kindOf(localName(t_.name));
  // This check has to precede the table lookup: kNames follows the order of Kind and has no entry
  // for Unknown.
  if (kind == Kind::Unknown) return fail(bad("unknown element <" + std::string(localName(t_.name)) + ">", at));
  static constexpr std::string_view kNames[] = {"string", "integer", "real", "true", "false",
                                                "date",   "data",    "array", "dict", "plist"};
  const std::string_view name = kNames[static_cast<int>(kind)];
  // Gives a parser's error the element name and the position of its start tag. The parser gets a
  // string it may modify, which the data case uses to avoid a copy.
  auto leaf = [&](auto&& parse) -> Result<ValuePtr> {
    std::string s = TRY(text(at));
    auto v = parse(s);
    if (!v) return fail(bad("<" + std::string(name) + ">: " + v.error().text(), at));
    return v;
  };
  switch (kind) {
    case Kind::String: {
      std::string s = TRY(text(at));
      return Value::string(std::move(s));
    }
    case Kind::Integer:
      return leaf(parseIntegerText);
    case Kind::Real:
      return leaf([](const std::string& s) -> Result<ValuePtr> { return Value::real(TRY(form::parseRealText(s)), true); });
    case Kind::True:
    case Kind::False:
      TRY(emptyElement(name));
      return Value::boolean(kind == Kind::True);
    case Kind::Date:
      return leaf([](const std::string& s) -> Result<ValuePtr> { return Value::date(TRY(form::parseIsoDate(s))); });
    case Kind::Data:
      return leaf([](std::string& s) -> Result<ValuePtr> {
        size_t w = 0;
        // Squeezes out white space in place, so base64 wrapped over several indented lines
        // decodes. w cannot overtake the read position, so no byte is overwritten before it has
        // been read.
        for (char c : s)
          if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s[w++] = c;
        s.resize(w);
        return Value::data(TRY(base64Decode(s)));
      });
    case Kind::Array:
      return array(depth);
    case Kind::Dict:
      return dict(depth);
    case Kind::Plist:
      return plistElement(depth);
    case Kind::Unknown:
      break;
  }
  return fail(bad("unknown element <" + std::string(name) + ">", at));
}

Result<ValuePtr> DocumentReader::array(int depth) {
  std::vector<ValuePtr> items;
  items.reserve(10);
  for (;;) {
    TRY(next());
    switch (t_.type) {
      case TokenType::StartElement:
        // The child consumes everything up to its own end tag, so an end token seen by this loop
        // closes the array.
        items.push_back(TRY(value(depth + 1)));
        break;
      case TokenType::EndElement:
        return Value::array(std::move(items));
      case TokenType::CharData:
        TRY(nonWhite("array"));
        break;
      default:
        break;
    }
  }
}

// Alternates between waiting for a key and waiting for its value. The pending key is an optional,
// not a string tested for emptiness, so <key></key> counts as a key.
Result<ValuePtr> DocumentReader::dict(int depth) {
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  keys.reserve(32);
  values.reserve(32);
  std::optional<std::string> key;
  for (;;) {
    TRY(next());
    switch (t_.type) {
      case TokenType::StartElement:
        if (localName(t_.name) == "key") {
          if (key) return fail(bad("two keys in a row in <dict>", t_.offset));
          TRY(checkAttributes());
          key = TRY(text(t_.offset));
        } else {
          if (!key) return fail(bad("value without a key in <dict>", t_.offset));
          // Both lists grow only after the value has been read in full, so they stay equal in
          // length and entry i of one belongs to entry i of the other.
          values.push_back(TRY(value(depth + 1)));
          keys.push_back(std::move(*key));
          key.reset();
        }
        break;
      case TokenType::EndElement:
        if (key) return fail(bad("key " + form::quoteForError(*key) + " without a value in <dict>", t_.offset));
        // The pairs are passed on in document order, repeated keys included; this loop does not
        // compare keys.
        return collapseUidDict(buildPlistDict(std::move(keys), std::move(values)), false);
      case TokenType::CharData:
        TRY(nonWhite("dict"));
        break;
      default:
        break;
    }
  }
}

// Requires exactly one value; a null child means that none has been read yet. The element adds a
// nesting level, so its child counts as one deeper.
Result<ValuePtr> DocumentReader::plistElement(int depth) {
  ValuePtr child;
  for (;;) {
    TRY(next());
    switch (t_.type) {
      case TokenType::StartElement:
        if (child) return fail(bad("more than one value in <plist>", t_.offset));
        child = TRY(value(depth + 1));
        break;
      case TokenType::EndElement:
        if (!child) return fail(bad("no value in <plist>", t_.offset));
        return child;
      case TokenType::CharData:
        TRY(nonWhite("plist"));
        break;
      default:
        break;
    }
  }
}

}  // namespace
}  // namespace xml

// The prolog owns the reader that doc refers to, so it must outlive doc. xmlVersion may be null
// and is written only on success, with the version the document declared and not the one shown to
// the tokenizer.
Result<ValuePtr> readXmlPlist(ByteView in, std::string* xmlVersion) {
  xml::Prolog prolog = xml::sniffXmlProlog(in);
  // Errors in the prolog count as malformed and not as unrecognised, because they arise only after
  // "<?xml" and white space have been seen.
  if (prolog.error) return fail(plistMalformedError("XML", std::move(*prolog.error), static_cast<int64_t>(prolog.errorOffset)));
  xml::DocumentReader doc(in, *prolog.reader);
  bool notRecognized = false;
  auto r = doc.read(&notRecognized);
  if (!r) {
    if (notRecognized) return fail(plistNotRecognizedError("XML", std::move(r).error()));
    return fail(plistMalformedError("XML", std::move(r).error(), static_cast<int64_t>(doc.errorPosition())));
  }
  if (xmlVersion) *xmlVersion = prolog.version;
  return r;
}

}  // namespace tovrax::plist
