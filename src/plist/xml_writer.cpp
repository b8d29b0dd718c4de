/*
 * Writes a tree of plist values as XML in one of three layouts. writeXmlPlist() picks
 * StandardWriter, or AltWriter with style 1 or 2; they differ in indentation, escaping, number
 * format, key order and the line breaks in data. Both walk the tree depth first: value() switches
 * on the kind, and array elements and dictionary values pass through child(), where a guard set up
 * from the root can refuse them. The first failed write or unrepresentable value ends the walk, so
 * a failed call may leave partial output.
 */
#include "plist/xml_writer.h"

#include <algorithm>
#include <optional>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "base/bytes.h"
#include "plist/form_util.h"

namespace tovrax::plist {
namespace xml {

namespace {

// One row of the decomposition table: cp turns into the len code points at kNfdData + offset. Rows
// must be in ascending order of cp, as nfd() finds them by binary search.
struct NfdEntry {
  char32_t cp;
  uint16_t offset;
  uint8_t len;
};
// Code points lo to hi, both included, that share a combining class. Ranges must ascend and not
// overlap, since combiningClass() tests a single candidate.
struct CccRange {
  char32_t lo, hi;
  uint8_t ccc;
};
#include "plist/xml_nfd_table.inc"

// The search gives the first range that starts after c, so the one before it is the only range
// that can hold c. A code point before the first range or in a gap has class 0.
uint8_t combiningClass(char32_t c) {
  auto it = std::upper_bound(std::begin(kCccRanges), std::end(kCccRanges), c,
                             [](char32_t x, const CccRange& r) { return x < r.lo; });
  if (it == std::begin(kCccRanges)) return 0;
  --it;
  return c <= it->hi ? it->ccc : 0;
}

// The canonical decomposition (NFD) of UTF-8 text; bytes that are not UTF-8 count as U+FFFD.
std::u32string nfd(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    int w = form::decodeUtf8(s, i, &c);
    // Bad input is consumed one byte at a time, so the loop advances in any case.
    if (w == 0) c = 0xFFFD, w = 1;
    i += static_cast<size_t>(w);
    if (c >= 0xAC00 && c <= 0xD7A3) {  // Hangul syllables decompose arithmetically
      // Example: U+AC01 has si 1 and gives 0x1100, 0x1161 and 0x11A7 + 1. A remainder of 0 means
      // no trailing part, so U+AC00 gives two code points.
      char32_t si = c - 0xAC00;
      out.push_back(0x1100 + si / 588);
      out.push_back(0x1161 + (si % 588) / 28);
      if (si % 28) out.push_back(0x11A7 + si % 28);
      continue;
    }
    auto it = std::lower_bound(std::begin(kNfdEntries), std::end(kNfdEntries), c,
                               [](const NfdEntry& e, char32_t x) { return e.cp < x; });
    // An entry is appended as it stands, with no second look-up, so the table has to hold full
    // decompositions.
    if (it != std::end(kNfdEntries) && it->cp == c)
      out.append(kNfdData + it->offset, it->len);
    else
      out.push_back(c);
  }
  // Canonical ordering: runs of combining marks sorted (stably) by combining class.
  for (size_t i = 0; i < out.size();) {
    if (combiningClass(out[i]) == 0) {
      ++i;
      continue;
    }
    // Characters of class 0 bound the run, so no mark moves past one to another base. Marks of
    // classes 230 and 220 change places; marks of equal class keep their order.
    size_t j = i;
    while (j < out.size() && combiningClass(out[j]) != 0) ++j;
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                     [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
    i = j;
  }
  return out;
}

Status write(ByteSink& out, std::string_view s) {
  return out.write(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string hexLower(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(c));
  return buf;
}

// The same 64 bits serve both readings: with all bits set the result is -1 when signed and
// 18446744073709551615 otherwise.
std::string integerText(const Value& v) {
  return v.isSigned() ? std::to_string(static_cast<int64_t>(v.bits())) : std::to_string(v.bits());
}

Error nestedTooDeeply() { return Error("plist: XML writer: tree nested too deeply"); }

constexpr std::string_view kDecl10 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kDecl11 = "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
// Includes the attribute, so it fits the start tag only; the end tag is written from plain
// "plist".
constexpr std::string_view kRootTag = "plist version=\"1.0\"";

// ---- the standard writer ----
class StandardWriter {
 public:
  // The sink is held by reference and the strings as views, so they must outlive the writer.
  StandardWriter(ByteSink& out, std::string_view indent, std::string_view version)
      : out_(out), indent_(indent), version_(version) {}

  // root must not be null, as the guard is made from what it points to, and the guard must exist
  // before value() reaches child(). No line end follows "</plist>".
  Status document(const ValuePtr& root) {
    TRY(write(out_, version_ == "1.1" ? kDecl11 : kDecl10));
    TRY(write(out_, kDoctype));
    TRY(open(kRootTag));
    guard_.emplace(*root);
    TRY(value(root.get(), 0));
    TRY(close("plist"));
    return ok();
  }

 private:
  // Runs before a tag that may start a line: +1 for a start tag, -1 for an end tag, 0 for a leaf.
  // An end tag lowers depth_ before the padding and a start tag raises it after, so the two stand
  // in the same column. With an empty indent there are no breaks or padding and depth_ stays 0.
  Status step(int change) {
    if (indent_.empty()) return ok();
    if (change < 0) --depth_;
    // The DOCTYPE has ended its own line, so the first tag must not add another break.
    if (line_) {
      TRY(write(out_, "\n"));
    } else {
      line_ = true;
    }
    for (int i = 0; i < depth_; ++i) TRY(write(out_, indent_));
    if (change > 0) ++depth_;
    return ok();
  }
  Status open(std::string_view name) {
    TRY(step(+1));
    TRY(write(out_, "<"));
    TRY(write(out_, name));
    return write(out_, ">");
  }
  Status close(std::string_view name) {
    TRY(step(-1));
    TRY(write(out_, "</"));
    TRY(write(out_, name));
    return write(out_, ">");
  }
  Status leaf(std::string_view name, std::string_view text) {
    TRY(step(0));
    TRY(write(out_, "<"));
    TRY(write(out_, name));
    // Empty text gives "<string/>", and in the same way the booleans become "<true/>" and
    // "<false/>".
    if (text.empty()) return write(out_, "/>");
    TRY(write(out_, ">"));
    TRY(escapeXmlText(out_, text, version_));
    TRY(write(out_, "</"));
    TRY(write(out_, name));
    return write(out_, ">");
  }

  // depth counts nested values for the limit, while depth_ counts open tags for the indentation:
  // the root value has depth 0 but stands one indent in, below "<plist>". A null value writes
  // nothing.
  Status value(const Value* v, int depth) {
    if (!v) return ok();
    if (depth > form::kMaxWriteNesting) return fail(nestedTooDeeply());
    switch (v->kind()) {
      case Kind::String:
        return leaf("string", v->str());
      case Kind::Integer:
        return leaf("integer", integerText(*v));
      case Kind::Real:
        return leaf("real", formatXmlReal(v->realValue()));
      case Kind::Boolean:
        return leaf(v->boolValue() ? "true" : "false", "");
      case Kind::Date:
        // A date that cannot be formatted fails here, before any of its element is written.
        return leaf("date", TRY(form::formatIsoDate(v->dateValue())));
      case Kind::Data:
        return leaf("data", base64Encode(v->bytes()));
      case Kind::Array:
        TRY(open("array"));
        for (const auto& x : v->items()) TRY(child(x, depth + 1));
        return close("array");
      case Kind::Dict:
        TRY(open("dict"));
        // sortedOrder() gives indices that serve both keys() and values(), which run in parallel.
        for (uint32_t i : v->sortedOrder()) {
          TRY(leaf("key", v->keys()[i]));
          TRY(child(v->values()[i], depth + 1));
        }
        return close("dict");
      case Kind::Uid:
        // XML property lists have no element for a UID, so it is written as a dictionary with one
        // entry.
        TRY(open("dict"));
        TRY(leaf("key", "CF$UID"));
        TRY(leaf("integer", std::to_string(v->bits())));
        return close("dict");
    }
    return ok();
  }

  // The guard is asked before the descent, so a refused value adds no output.
  Status child(const ValuePtr& x, int depth) {
    if (!guard_->admits(x)) return fail(std::string(ShareGuard::kRefusal));
    return value(x.get(), depth);
  }

  ByteSink& out_;
  std::string_view indent_;
  std::string_view version_;
  std::optional<ShareGuard> guard_;
  int depth_ = 0;
  bool line_ = false;
};

// ---- the two alternative writers ----
std::string realTextAlt(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
  // Matches negative zero too, which is written without its sign.
  if (v == 0) return "0.0";
  char buf[40];
  // 17 significant digits are enough to restore a double exactly; 0.1 comes out as
  // 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Style 1: "&amp;", "&lt;", "&gt;", other controls below U+0020 (but tab, line feed, carriage
// return) as decimal references; quotes and white space unchanged.
Status escapeIndented(ByteSink& out, std::string_view text) {
  // The whole text is checked before any of it is written. The scan can then go byte by byte, as
  // the bytes of a multi-byte UTF-8 character are all 0x80 or above and match no case below.
  size_t bad = form::firstInvalidUtf8(text);
  if (bad != std::string_view::npos)
    return fail("plist: XML writer: invalid UTF-8 in text at byte offset " + std::to_string(bad));
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::string rep;
    if (c == '&') rep = "&amp;";
    else if (c == '<') rep = "&lt;";
    else if (c == '>') rep = "&gt;";
    else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') rep = "&#" + std::to_string(c) + ";";
    else continue;
    // text[run, i) is the unchanged stretch not yet written. For "a<b" this writes "a", then
    // "&lt;", and run becomes 2; the final write adds "b".
    TRY(write(out, text.substr(run, i - run)));
    TRY(write(out, rep));
    run = i + 1;
  }
  return write(out, text.substr(run));
}

// Style 2: "&amp;", "&lt;", "&gt;" only.
Status escapeCompact(ByteSink& out, std::string_view text) {
  if (form::firstInvalidUtf8(text) != std::string_view::npos)
    return fail("plist: XML writer: string " + form::quoteForError(text) + " is not valid UTF-8");
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* rep = text[i] == '&' ? "&amp;" : text[i] == '<' ? "&lt;" : text[i] == '>' ? "&gt;" : nullptr;
    if (!rep) continue;
    TRY(write(out, text.substr(run, i - run)));
    TRY(write(out, rep));
    run = i + 1;
  }
  return write(out, text.substr(run));
}

// Style 1 takes padding and line ends from indent_; style 2 ignores it and uses one tab per level.
// Here the depth passed down is also the indentation, so the root value stands in the same column
// as "<plist>".
class AltWriter {
 public:
  AltWriter(ByteSink& out, std::string_view indent, int style) : out_(out), indent_(indent), style_(style) {}

  Status document(const ValuePtr& root) {
    // A null root needs no guard: value() returns at once and child() is not reached, which leaves
    // a plist element without a value.
    if (root) guard_.emplace(*root);
    if (style_ == 1) {
      std::string header = std::string(kDecl10) + std::string(kDoctype) + "<" + std::string(kRootTag) + ">\n";
      // Spaces stay, as they separate the parts of the declarations.
      if (indent_.empty()) std::erase_if(header, [](char c) { return c == '\n' || c == '\t'; });
      TRY(write(out_, header));
      TRY(value(root.get(), 0));
      return write(out_, indent_.empty() ? "</plist>" : "</plist>\n");
    }
    TRY(write(out_, kDecl10));
    TRY(write(out_, kDoctype));
    TRY(write(out_, "<" + std::string(kRootTag) + ">\n"));
    TRY(value(root.get(), 0));
    return write(out_, "</plist>\n");
  }

 private:
  Status pad(int depth) {
    for (int i = 0; i < depth; ++i) TRY(write(out_, style_ == 1 ? indent_ : std::string_view("\t")));
    return ok();
  }
  Status eol() { return style_ == 2 || !indent_.empty() ? write(out_, "\n") : ok(); }
  Status escape(std::string_view text) { return style_ == 1 ? escapeIndented(out_, text) : escapeCompact(out_, text); }
  Status tag(int depth, std::string_view text) {
    TRY(pad(depth));
    TRY(write(out_, text));
    return eol();
  }
  Status leaf(int depth, std::string_view name, std::string_view text) {
    TRY(pad(depth));
    TRY(write(out_, "<"));
    TRY(write(out_, name));
    if (text.empty()) {
      TRY(write(out_, "/>"));
      return eol();
    }
    TRY(write(out_, ">"));
    TRY(escape(text));
    TRY(write(out_, "</"));
    TRY(write(out_, name));
    TRY(write(out_, ">"));
    return eol();
  }
  // Example: 100 bytes make 136 base64 characters, cut into 64, 64 and 8 by style 1 and into 76
  // and 60 by style 2. Style 1 pads only the start tag, and breaks these lines even when the
  // indent is empty.
  Status data(int depth, const Bytes& bytes) {
    std::string b64 = base64Encode(bytes);
    const size_t width = style_ == 1 ? 64 : 76;
    TRY(pad(depth));
    TRY(write(out_, "<data>\n"));
    for (size_t i = 0; i < b64.size(); i += width) {
      if (style_ == 2) TRY(pad(depth));
      TRY(write(out_, std::string_view(b64).substr(i, width)));
      TRY(write(out_, "\n"));
    }
    if (style_ == 2) {
      TRY(pad(depth));
      return write(out_, "</data>\n");
    }
    TRY(write(out_, "</data>"));
    return eol();
  }
  // Style 1 sorts by the code points of the decomposed keys: "é" becomes "e" and U+0301 and so
  // comes before "f", whereas by its UTF-8 bytes it would follow "z".
  std::vector<uint32_t> keyOrder(const Value& d) {
    if (style_ == 2) return d.sortedOrder();
    std::vector<std::u32string> norm;
    norm.reserve(d.keys().size());
    // Decomposed once per key up front, as the sort compares each key repeatedly.
    for (const auto& k : d.keys()) norm.push_back(nfd(k));
    std::vector<uint32_t> order(d.keys().size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      // Different keys can decompose alike, such as the two spellings of "é". Comparing the
      // original keys then settles the order, which std::sort does not keep for equal elements.
      if (norm[a] != norm[b]) return norm[a] < norm[b];
      return d.keys()[a] < d.keys()[b];
    });
    return order;
  }

  Status value(const Value* v, int depth) {
    if (!v) return ok();
    if (depth > form::kMaxWriteNesting) return fail(nestedTooDeeply());
    switch (v->kind()) {
      case Kind::String:
        return leaf(depth, "string", v->str());
      case Kind::Integer:
        return leaf(depth, "integer", integerText(*v));
      case Kind::Real:
        return leaf(depth, "real", realTextAlt(v->realValue()));
      case Kind::Boolean:
        return leaf(depth, v->boolValue() ? "true" : "false", "");
      case Kind::Date:
        return leaf(depth, "date", TRY(form::formatIsoDate(v->dateValue())));
      case Kind::Data:
        return data(depth, v->bytes());
      case Kind::Array:
        // An empty container becomes one tag here, whereas StandardWriter writes a start and an
        // end tag.
        if (v->items().empty()) return tag(depth, "<array/>");
        TRY(tag(depth, "<array>"));
        for (const auto& x : v->items()) TRY(child(x, depth + 1));
        return tag(depth, "</array>");
      case Kind::Dict:
        if (v->keys().empty()) return tag(depth, "<dict/>");
        TRY(tag(depth, "<dict>"));
        for (uint32_t i : keyOrder(*v)) {
          TRY(leaf(depth + 1, "key", v->keys()[i]));
          TRY(child(v->values()[i], depth + 1));
        }
        return tag(depth, "</dict>");
      case Kind::Uid:
        if (style_ == 1) {
          // Style 1 puts the whole UID on one line and writes no padding before it.
          TRY(write(out_, "<dict><key>CF$UID</key><integer>" + std::to_string(v->bits()) + "</integer></dict>"));
          return eol();
        }
        TRY(tag(depth, "<dict>"));
        TRY(leaf(depth + 1, "key", "CF$UID"));
        TRY(leaf(depth + 1, "integer", std::to_string(v->bits())));
        return tag(depth, "</dict>");
    }
    return ok();
  }

  Status child(const ValuePtr& x, int depth) {
    if (!guard_->admits(x)) return fail(std::string(ShareGuard::kRefusal));
    return value(x.get(), depth);
  }

  ByteSink& out_;
  std::string_view indent_;
  int style_;
  std::optional<ShareGuard> guard_;
};

}  // namespace

std::string formatXmlReal(double v) { return form::formatShortestReal(v); }

Status escapeXmlText(ByteSink& out, std::string_view text, std::string_view version) {
  // Tested here too because this function can be called without writeXmlPlist().
  if (version != "1.0" && version != "1.1")
    return fail(Error(std::string(errPlistXmlVersion.text) + " " + form::quoteForError(version), errPlistXmlVersion));
  const bool v11 = version == "1.1";
  size_t run = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    int w = form::decodeUtf8(text, i, &c);
    if (w == 0) return fail("plist: XML writer: invalid UTF-8 in text at byte offset " + std::to_string(i));
    std::string rep;
    switch (c) {
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '\t': rep = "&#x9;"; break;
      case '\n': rep = "&#xA;"; break;
      // A raw carriage return would be read back as a line feed, so only a reference preserves it.
      case '\r': rep = "&#xD;"; break;
      default:
        // NUL has to be handled before the range test, which excludes it; in version 1.0 it goes
        // on to that test and is refused.
        if (c == 0 && v11) {
          rep = "&#0;";
          break;
        }
        // Tab, line feed and carriage return are dealt with above and do not get here. U+0001
        // shows the difference between the versions: an error in 1.0, "&#x1;" in 1.1. U+FFFE and
        // U+FFFF are refused in both.
        bool allowed = (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF) ||
                       (v11 && c >= 0x1 && c <= 0x1F);
        if (!allowed) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
          return fail("plist: XML writer: character " + std::string(buf) + " not allowed in XML " + std::string(version));
        }
        // XML 1.1 admits most of these controls only as references, and a parser would turn a raw
        // U+0085 or U+2028 into a line feed.
        if (v11 && ((c >= 0x1 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || c == 0x2028))
          rep = "&#x" + hexLower(c) + ";";
    }
    if (!rep.empty()) {
      if (i > run) TRY(write(out, text.substr(run, i - run)));
      TRY(write(out, rep));
      run = i + static_cast<size_t>(w);
    }
    i += static_cast<size_t>(w);
  }
  if (run < text.size()) TRY(write(out, text.substr(run)));
  return ok();
}

}  // namespace xml

// Any xmlStyle other than 1 and 2 selects the standard writer. xmlVersion counts only there; the
// other two styles declare version 1.0 and do not look at it.
Status writeXmlPlist(ByteSink& out, const ValuePtr& root, std::string_view indent, std::string_view xmlVersion,
                     int xmlStyle) {
  form::BufferedSink buf(out);
  if (xmlStyle == 1 || xmlStyle == 2) {
    TRY(xml::AltWriter(buf, indent, xmlStyle).document(root));
  } else {
    // Checked before the writer starts, so an unknown version fails with nothing written.
    if (xmlVersion != "1.0" && xmlVersion != "1.1")
      return fail(Error(std::string(errPlistXmlVersion.text) + " " + form::quoteForError(xmlVersion), errPlistXmlVersion));
    TRY(xml::StandardWriter(buf, indent, xmlVersion).document(root));
  }
  // Has to come last, when the document is complete; its status becomes the result, so a failure
  // to pass on the buffered rest is reported.
  return buf.flush();
}

}  // namespace tovrax::plist
