// A small strict XML 1.0 tokenizer: start tags with attributes, end tags (checked against the open
// elements), character data with the predefined entities and character references decoded, CDATA
// sections (delivered as character data), comments, processing instructions and markup
// declarations. It checks well-formedness as it goes (names, quoting, references, allowed
// characters, "--" in comments, "]]>" in text, tag nesting); document-level structure, such as text
// before the root element, is left to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovrax::plist::xml {

// Where the tokenizer's bytes come from. read() returns 0 at the end of the input; an error ends the
// input too and is returned by the tokenizer as it is.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
  // A source that holds its bytes in memory may hand the next ones over at once instead of copying
  // them: they stay valid for the source's life and count as read; read() then continues after
  // them (with its end or its error). Null when the source cannot.
  virtual std::optional<std::string_view> whole() { return std::nullopt; }
};

// Reads from memory.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<size_t> read(uint8_t* buf, size_t n) override;
  std::optional<std::string_view> whole() override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

enum class TokenType { StartElement, EndElement, CharData, Comment, ProcInst, Directive };

struct Attribute {
  std::string name;   // as written, with any prefix
  std::string value;  // references decoded, white space normalised
};

struct Token {
  TokenType type = TokenType::CharData;
  std::string name;  // element name (with any prefix) or processing-instruction target
  std::vector<Attribute> attrs;
  std::string text;  // character data, comment text, instruction content or declaration body
  uint64_t offset = 0;  // source offset of the token's first byte
};

// The part of a qualified name after its prefix ("plist" for "x:plist").
std::string_view localName(std::string_view qualified);

class Tokenizer {
 public:
  // Renders a source offset for error texts; the default gives "offset N".
  using Where = std::function<std::string(uint64_t offset)>;

  static constexpr size_t kMaxDepth = 4096;

  explicit Tokenizer(Source& src, Where where = {});

  // The next token. At the end of the input with no element open: the errEOF sentinel. Syntax
  // errors read "XML syntax error at <where>: <problem>"; errorOffset() tells where.
  Result<Token> next();
  // The same into `t`, whose buffers are reused; `t` is unspecified after an error.
  Status next(Token& t);

  // Source offset of the last error (or of the next byte when there was none).
  uint64_t errorOffset() const { return errorOffset_; }
  size_t depth() const { return stack_.size(); }
  // True once the source itself failed (its error is what next() returned).
  bool sourceFailed() const { return readErr_.has_value(); }

 private:
  int peek(size_t ahead = 0) { return end_ - pos_ > ahead ? data_[pos_ + ahead] : peekSlow(ahead); }
  int peekSlow(size_t ahead);
  int get();
  bool startsWith(std::string_view s);
  void skip(size_t n);
  // Reads one UTF-8 character; false at end of input or on a read error (err_ set) or invalid UTF-8.
  bool getChar(char32_t* c, uint64_t* at);
  Error syntax(const std::string& problem, uint64_t at);
  Error endOfInput();
  Status readName(std::string& out);
  bool skipSpace();  // true when at least one white-space character was skipped
  Status readReference(std::string& out, uint64_t at);
  Status readText(Token& t);
  Status readStartTag(Token& t);
  Status readEndTag(Token& t);
  Status readComment(Token& t);
  Status readCData(Token& t);
  Status readProcInst(Token& t);
  Status readDirective(Token& t);

  Source& src_;
  Where where_;
  std::vector<uint8_t> buf_;
  // The bytes being read: buf_, or the source's own memory when it handed that over (borrowed_).
  const uint8_t* data_ = nullptr;
  bool borrowed_ = false;
  bool triedWhole_ = false;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::optional<Error> readErr_;
  uint64_t base_ = 0;  // source offset of buf_[0]
  uint64_t errorOffset_ = 0;
  std::vector<std::string> stack_;
  bool pendingEnd_ = false;
  std::string pendingName_;
  uint64_t pendingOffset_ = 0;
  bool sawToken_ = false;
};

}  // namespace tovrax::plist::xml
