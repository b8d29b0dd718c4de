#include "plist/xml_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tovrax::plist::xml {
namespace {

// Every token of a document as a short text ("<a x=1>", "</a>", "'text'", "!c", "?pi body", "!DOCTYPE ..."),
// ending with "error: ..." or "EOF".
std::vector<std::string> tokensFrom(Source& src) {
  Tokenizer t(src);
  std::vector<std::string> out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = t.next();
    if (!r) {
      out.push_back(r.error().is(errEOF) ? "EOF" : "error: " + r.error().text());
      break;
    }
    switch (r->type) {
      case TokenType::StartElement: {
        std::string s = "<" + r->name;
        for (const auto& a : r->attrs) s += " " + a.name + "=" + a.value;
        out.push_back(s + ">");
        break;
      }
      case TokenType::EndElement: out.push_back("</" + r->name + ">"); break;
      case TokenType::CharData: out.push_back("'" + r->text + "'"); break;
      case TokenType::Comment: out.push_back("!" + r->text); break;
      case TokenType::ProcInst: out.push_back("?" + r->name + " " + r->text); break;
      case TokenType::Directive: out.push_back("!" + r->text); break;
    }
  }
  return out;
}
std::vector<std::string> tokens(std::string_view doc) {
  MemorySource src(doc);
  return tokensFrom(src);
}

using V = std::vector<std::string>;

TEST(XmlTokenizer, WellFormedDocuments) {
  EXPECT_EQ(tokens("<?xml version=\"1.0\"?><a x='1' y=\"&lt;&#65;&#x42;\"><b/>t&amp;u<![CDATA[<&]]></a>"),
            (V{"?xml version=\"1.0\"", "<a x=1 y=<AB>", "<b>", "</b>", "'t&u'", "'<&'", "</a>", "EOF"}));
  EXPECT_EQ(tokens("<!DOCTYPE a [<!ENTITY e \"x>y\">]><a><!-- c --><?pi d?></a>"),
            (V{"!DOCTYPE a [<!ENTITY e \"x>y\">]", "<a>", "! c ", "?pi d", "</a>", "EOF"}));
  // Line ends become line feeds in text and spaces in attribute values.
  EXPECT_EQ(tokens("<a v=\"1\r\n2\t3\">x\r\ny\rz</a>"), (V{"<a v=1 2 3>", "'x\ny\nz'", "</a>", "EOF"}));
  EXPECT_EQ(tokens("<p:a xmlns:p=\"u\"></p:a >"), (V{"<p:a xmlns:p=u>", "</p:a>", "EOF"}));
  EXPECT_EQ(tokens("<\xC3\xA9l\xC3\xA9ment/>"), (V{"<\xC3\xA9l\xC3\xA9ment>", "</\xC3\xA9l\xC3\xA9ment>", "EOF"}));
  EXPECT_EQ(localName("p:a"), "a");
  EXPECT_EQ(localName("a"), "a");
  EXPECT_EQ(localName(":a"), ":a");
}

TEST(XmlTokenizer, MalformedInputIsAnErrorNotACrash) {
  const char* bad[] = {
      "<a></b>",                 // mismatched end tag
      "</a>",                    // end tag without start
      "<a>",                     // unclosed at end of input
      "<a",                      // end inside a tag
      "<a x></a>",               // attribute without value
      "<a x=1></a>",             // unquoted value
      "<a x='1'y='2'></a>",      // no space between attributes
      "<a x='1' x='2'></a>",     // repeated attribute
      "<a x='<'></a>",           // < in a value
      "<a>&foo;</a>",            // unknown entity
      "<a>&amp</a>",             // entity without semicolon
      "<a>& b</a>",
      "<a>&#;</a>",
      "<a>&#x110000;</a>",       // beyond U+10FFFF
      "<a>&#1;</a>",             // a control character is no XML 1.0 character
      "<a>&#xFFFE;</a>",
      "<a>]]></a>",              // ]]> outside CDATA
      "<a>\x01</a>",             // raw control character
      "<a>\xC3</a>",             // truncated UTF-8
      "<a>\xED\xA0\x80</a>",     // encoded surrogate
      "<a><!-- a -- b --></a>",  // -- inside a comment
      "<a><!-- open</a>",
      "<a><![CDATA[open</a>",
      "<a><?pi open</a>",
      "<a><?xml version=\"1.0\"?></a>",  // declaration not at the start
      "<?xml?><a/>",             // declaration without version
      "<?xml version=\"1.1\"?><a/>",
      "<?XML version=\"1.0\"?><a/>",
      "<1a/>",                   // bad name start
      "< a/>",
      "<a/ >",
      "<!>",
      "<!DOCTYPE a [",
  };
  for (const char* doc : bad) {
    auto t = tokens(doc);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().rfind("error: XML syntax error", 0), 0u) << doc << " -> " << t.back();
  }
}

TEST(XmlTokenizer, ErrorsNameTheirOffset) {
  MemorySource src("<a>\n<b></c></a>");
  Tokenizer t(src);
  Result<Token> r = t.next();
  while (r) r = t.next();
  EXPECT_EQ(t.errorOffset(), 7u);
  EXPECT_NE(r.error().text().find("offset 7"), std::string::npos) << r.error().text();
}

class FailingSource final : public Source {
 public:
  Result<size_t> read(uint8_t* buf, size_t n) override {
    if (sent) return fail("device went away");
    sent = true;
    buf[0] = '<';
    return size_t{1};
  }
  bool sent = false;
};

TEST(XmlTokenizer, SourceErrorsArePassedThrough) {
  FailingSource src;
  Tokenizer t(src);
  auto r = t.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "device went away");
  EXPECT_TRUE(t.sourceFailed());
}

TEST(XmlTokenizer, NestingIsCapped) {
  std::string doc;
  for (size_t i = 0; i <= Tokenizer::kMaxDepth; ++i) doc += "<a>";
  auto t = tokens(doc);
  EXPECT_NE(t.back().find("nested too deeply"), std::string::npos) << t.back();
}

// Hands over the first `split` bytes from memory, then gives the rest in reads of three bytes,
// optionally ending with an error.
class SplitSource final : public Source {
 public:
  SplitSource(std::string_view doc, size_t split, bool failAtEnd) : doc_(doc), pos_(split), failAtEnd_(failAtEnd) {}
  std::optional<std::string_view> whole() override {
    if (handed_) return std::nullopt;
    handed_ = true;
    return doc_.substr(0, pos_);
  }
  Result<size_t> read(uint8_t* buf, size_t n) override {
    if (!handed_) {
      handed_ = true;
      pos_ = 0;
    }
    size_t k = std::min({n, size_t{3}, doc_.size() - pos_});
    if (k == 0 && failAtEnd_) return fail("device went away");
    std::memcpy(buf, doc_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view doc_;
  size_t pos_;
  bool failAtEnd_;
  bool handed_ = false;
};

// Tokens, names, references and errors that straddle the end of the handed-over bytes read the
// same as from one piece of memory, with the same offsets.
TEST(XmlTokenizer, HandedOverBytesContinueIntoReads) {
  const std::string docs[] = {
      "<?xml version=\"1.0\"?><dict><key>na\xC3\xA9me</key><string a='&#x41;b'>t&amp;u<![CDATA[c]]></string></dict>",
      "<a><b></c></a>",
      "<a>text &bogus; </a>",
      "<a><!-- c --><?pi x?><long-element-name.x/></a>",
  };
  for (const auto& doc : docs) {
    const auto want = tokens(doc);
    for (size_t split = 0; split <= doc.size(); ++split) {
      SplitSource src(doc, split, false);
      EXPECT_EQ(tokensFrom(src), want) << doc << " split at " << split;
    }
  }
  // The source's error after the handed-over bytes is passed through.
  SplitSource failing("<a>x", 2, true);
  auto t = tokensFrom(failing);
  EXPECT_EQ(t.back(), "error: device went away");
}

}  // namespace
}  // namespace tovrax::plist::xml
