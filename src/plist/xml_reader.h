// Building blocks of the XML property-list reader (the entry point readXmlPlist is declared in plist.h).
//
// The tokenizer knows only XML 1.0 and refuses references to control characters, so a pre-reader
// sits between the input and the tokenizer: it checks the XML declaration itself, hands the
// tokenizer a declaration that says 1.0, drops comments and markup declarations (DOCTYPE), and
// turns the characters the tokenizer would refuse or alter (control characters, a raw carriage
// return in text, and in version 1.1 references to control characters) into escape pairs from the
// Private Use Area, which restoreXmlText turns back after tokenizing:
//   U+E000 U+E000       one U+E000 of the input
//   U+E000 U+E100+c     the control character c (0x00..0x1F except tab and line feed)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plist/value.h"
#include "plist/xml_tokenizer.h"

namespace tovrax::plist::xml {

inline constexpr char32_t kEscapeMarker = 0xE000;
inline constexpr char32_t kEscapeBase = 0xE100;

// The XML declaration's version and where its value starts inside the declaration text.
struct PrologAttributes {
  std::string version;
  size_t versionPos = 0;
};
// Checks an XML declaration ("<?xml ... ?>"): version first ("1.0" or "1.1"), then optionally the
// encoding (UTF-8, any letter case) and the standalone declaration ("yes"/"no"), in that order.
Result<PrologAttributes> parseXmlPrologAttributes(std::string_view decl);

// The pre-reader. Reads `in` from `start` (after the byte-order mark and leading white space).
// Its whole output is produced on the first read: while nothing needs rewriting it is just a span
// of the input, so the tokenizer reads the input itself; from the first rewrite on it is copied.
class SkippingReader final : public Source {
 public:
  SkippingReader(ByteView in, size_t start, std::string version, std::string pendingDecl, bool hasDecl);

  Result<size_t> read(uint8_t* buf, size_t n) override;
  std::optional<std::string_view> whole() override;

  // The input offset of the character that produced output offset `out` (for error positions).
  // Replays the input up to that point.
  size_t inputOffsetOf(uint64_t out) const;
  // Input offset of the sticky error, once set.
  size_t errorOffset() const { return stickyAt_; }
  const std::string& version() const { return version_; }
  bool hasDeclaration() const { return hasDecl_; }

 private:
  enum class State { Content, Tag, SingleQuoted, DoubleQuoted, CData, ProcInst };
  void prepare();
  void produce();
  void emit(std::string_view bytes, size_t inOffset);
  void emitChar(char32_t c, size_t inOffset);
  void emitPair(char32_t c, size_t inOffset);
  void setError(Error e);
  void reference(size_t at);
  bool inCharSet(char32_t c) const;

  ByteView in_;
  size_t pos_;
  std::string version_;
  bool v11_;
  bool hasDecl_;
  // The output: while `identity_` it is in_[idStart_, idEnd_), else out_.
  bool identity_ = true;
  size_t idStart_ = 0;
  size_t idEnd_ = 0;
  std::string out_;
  bool prepared_ = false;
  std::string_view output_;
  size_t outPos_ = 0;  // how much of output_ has been delivered
  State state_ = State::Content;
  std::optional<Error> sticky_;
  size_t stickyAt_ = 0;
  bool atEnd_ = false;
  // What the reader was made with, so that inputOffsetOf can replay it (errors are rare and end
  // the document; keeping a map of every rewrite instead would cost memory on every input).
  size_t start_;
  std::string decl_;
};

// The result of checking the prolog: the pre-reader (null when the input had a declaration that
// was refused, which `error` then holds), the version and whether there was a declaration.
struct Prolog {
  std::unique_ptr<SkippingReader> reader;
  std::string version = "1.0";
  bool hasDecl = false;
  std::optional<Error> error;
  size_t errorOffset = 0;
};
Prolog sniffXmlProlog(ByteView in);

// Turns escape pairs back into the characters they stand for.
Result<std::string> restoreXmlText(std::string_view text);
// The same in place (nothing is copied when the text holds no escape pair).
Status restoreXmlTextInPlace(std::string& text);
// True when the text holds the escape marker, i.e. restoreXmlText would change or refuse it.
bool hasEscapeMarker(std::string_view text);

}  // namespace tovrax::plist::xml
