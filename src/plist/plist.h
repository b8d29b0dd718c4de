// Property-list codec entry points: PlistEncoder / EncodePlistBytes write a value as one document
// in a chosen form, PlistDecoder / DecodePlistBytes recognise the form of a document, read it into
// a value tree and convert the tree into the caller's destination (record conversion: convert.h).
//
//   auto bytes = EncodePlistBytes(Value::dict({{"Request", "QueryType"}}), PlistFormat::Binary);
//   MyReply reply;
//   auto [format, st] = DecodePlistBytes(*bytes, reply);
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/stream.h"
#include "plist/convert.h"
#include "plist/value.h"

namespace tovrax::plist {

// Where a writer's bytes go. write() delivers all of `bytes` or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(ByteView bytes) = 0;
};

// Appends to a byte buffer it does not own.
class BytesSink final : public ByteSink {
 public:
  explicit BytesSink(Bytes& out) : out_(out) {}
  Status write(ByteView bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return ok();
  }

 private:
  Bytes& out_;
};

// Writes to a stream it does not own.
class StreamSink final : public ByteSink {
 public:
  explicit StreamSink(Stream& s) : s_(s) {}
  Status write(ByteView bytes) override { return s_.write(bytes); }

 private:
  Stream& s_;
};

// ---- the form readers and writers ----
// Every reader returns a tree or an error with errPlistMalformed (or, XML only, errPlistNotRecognized)
// identity and a PlistFormatError payload. Every writer sorts each dictionary by key (sortedOrder())
// without modifying the tree, and returns the first failure of the sink; bytes already delivered stay.

// Binary form (binary.cpp).
Result<ValuePtr> readBinaryPlist(ByteView in);
Status writeBinaryPlist(ByteSink& out, const ValuePtr& root);

// XML form (xml_reader.cpp, xml_writer.cpp). The reader returns plistNotRecognizedError("XML", ...)
// when the input is not an XML property list at all, so the decoder goes on to the text form, and
// plistMalformedError("XML", ...) when it is one but cannot be read; *xmlVersion receives the
// document's version ("1.0" without declaration). The writer: xmlStyle 0 the standard writer (the
// encoder has already checked that xmlVersion is "1.0" or "1.1"), 1 and 2 the alternatives; all write
// through a 4096-byte buffer over `out`.
Result<ValuePtr> readXmlPlist(ByteView in, std::string* xmlVersion);
Status writeXmlPlist(ByteSink& out, const ValuePtr& root, std::string_view indent, std::string_view xmlVersion,
                     int xmlStyle);

// OpenStep / GNUstep text forms (text.cpp). The reader starts as OpenStep and sets *format to
// PlistFormat::OpenStep or PlistFormat::GNUstep; its failures are plistMalformedError("text", ...).
// The writer is given OpenStep or GNUstep.
Result<ValuePtr> readTextPlist(ByteView in, PlistFormat* format);
Status writeTextPlist(ByteSink& out, const ValuePtr& root, std::string_view indent, PlistFormat format);
// The text form's one date layout, also used by the lax conversion of strings into dates.
Result<Date> parseTextPlistDate(std::string_view text);

// ---- errors of the entry points ----
inline const Sentinel errPlistEmptyInput{"empty input"};  // the cause of the empty-input error
inline const Sentinel errPlistXmlVersion{"plist: unsupported XML version"};
inline const Sentinel errPlistBadFormat{"plist: unknown property-list format"};

// Writes one document per Encode call.
class PlistEncoder {
 public:
  explicit PlistEncoder(ByteSink& out, PlistFormat format = PlistFormat::Auto) : out_(out), format(format) {}

  // Converts the value into a tree and writes it. Output written before a failure stays written.
  template <class T>
  Status Encode(const T& value) {
    auto node = toPlist(value);
    if (!node) return fail(std::move(node).error());
    return encodeTree(*node);
  }
  // Writes an already built tree (null: nothing to encode).
  Status encodeTree(const ValuePtr& root);

 private:
  ByteSink& out_;

 public:
  PlistFormat format;
  std::string indent;         // XML and text forms
  std::string xmlVersion = "1.0";
  int xmlStyle = 0;
};

// Reads one document per Decode call from an input that stays alive meanwhile.
class PlistDecoder {
 public:
  explicit PlistDecoder(ByteView input) : in_(input) {}
  PlistDecoder(Bytes&&) = delete;  // the decoder keeps a view: the bytes must outlive it

  // Reads the document, records its form and converts it into `dest`. format stays set even when
  // the conversion fails.
  template <class T>
  Status Decode(T& dest) {
    auto tree = readDocument();
    if (!tree) return fail(std::move(tree).error());
    // The readers already give every dictionary unique keys, so the tree is its own generic form.
    if constexpr (std::is_same_v<T, ValuePtr>) {
      dest = std::move(*tree);
      return ok();
    }
    // Only a binary document can name one object many times: converting such a tree copies every
    // path through it, so one that shares far beyond its size is refused.
    if (format == PlistFormat::Binary && !expandsModestly(**tree))
      return fail(plistMalformedError("binary", Error("objects are shared too often to convert")));
    return fromPlist(*tree, dest, lax);
  }
  // The recognition and reading steps alone: the tree, or the reader's error.
  Result<ValuePtr> readDocument();

  PlistFormat format = PlistFormat::Auto;  // the last document's form, Auto until one is recognised
  std::string xmlVersion;                  // the last XML document's version, else empty
  bool lax = false;                        // strings may fill numbers, booleans and dates

 private:
  ByteView in_;
};

// Encodes into memory (XML version "1.0", standard XML writer).
template <class T>
Result<Bytes> EncodePlistBytes(const T& value, PlistFormat format = PlistFormat::Binary, std::string_view indent = {}) {
  Bytes out;
  BytesSink sink(out);
  PlistEncoder enc(sink, format);
  enc.indent = std::string(indent);
  auto st = enc.Encode(value);
  if (!st) return fail(std::move(st).error());
  return out;
}

// Decodes from memory with a fresh decoder (lax off, set after an OpenStep document). Returns the
// detected form (Auto when none was recognised) together with the outcome; the form is set even
// when the conversion into `dest` failed.
template <class T>
std::pair<PlistFormat, Status> DecodePlistBytes(ByteView bytes, T& dest) {
  PlistDecoder dec(bytes);
  Status st = dec.Decode(dest);
  return {dec.format, std::move(st)};
}

// Reads any document into a tree (no conversion).
inline Result<ValuePtr> DecodePlistTree(ByteView bytes, PlistFormat* format = nullptr) {
  PlistDecoder dec(bytes);
  auto r = dec.readDocument();
  if (format) *format = dec.format;
  return r;
}

}  // namespace tovrax::plist
