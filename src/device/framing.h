// Property-list messages on a byte stream: a 4-byte big-endian length, then one property list.
// Written as XML (tab-indented, version 1.0); read in any form the codec recognises.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"
#include "plist/plist.h"
#include "plist/value.h"

namespace tovrax {

// Largest message body accepted from a peer (inclusive).
inline constexpr uint32_t kMaxPlistFrame = 16 * 1024 * 1024;

enum class PlistBodyFormat : int { XML = 0, Binary = 1 };
inline constexpr PlistBodyFormat PlistBodyXML = PlistBodyFormat::XML;
inline constexpr PlistBodyFormat PlistBodyBinary = PlistBodyFormat::Binary;

// Encodes an already converted tree.
Result<Bytes> marshalPlistTree(const plist::ValuePtr& tree, PlistBodyFormat form);

// Encodes any value the codec accepts (record, map, list, scalar, tree).
template <class T>
Result<Bytes> marshalPlist(const T& value, PlistBodyFormat form) {
  auto tree = plist::toPlist(value);
  if (!tree) return fail(wrap("encode property list", std::move(tree).error()));
  return marshalPlistTree(*tree, form);
}

// Decodes a body of any form into target.
template <class T>
Status unmarshalPlist(ByteView bytes, T& target) {
  auto [format, st] = plist::DecodePlistBytes(bytes, target);
  (void)format;
  if (!st) return fail(wrap("decode property list", std::move(st).error()));
  return ok();
}

// Decodes a body that must be a dictionary, as a tree (null never: an error instead).
Result<plist::ValuePtr> unmarshalPlistMap(ByteView bytes);

struct PlistFramer {
  // Writes one frame: the length in one write, the body in a second.
  static Status EncodeTree(Stream& w, const plist::ValuePtr& tree);
  template <class T>
  static Status Encode(Stream& w, const T& value) {
    auto tree = plist::toPlist(value);
    if (!tree) return fail(wrap("encode property list", std::move(tree).error()));
    return EncodeTree(w, *tree);
  }
  // Reads one frame and returns its body undecoded; a length above kMaxPlistFrame is refused before
  // any body byte is read.
  static Result<Bytes> Decode(Stream& r);
  // Decode followed by unmarshalPlistMap.
  static Result<plist::ValuePtr> DecodeMap(Stream& r);
};

}  // namespace tovrax
