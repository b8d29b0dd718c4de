#include "device/framing.h"

namespace tovrax {

Result<Bytes> marshalPlistTree(const plist::ValuePtr& tree, PlistBodyFormat form) {
  switch (form) {
    case PlistBodyFormat::XML: {
      Bytes out;
      plist::BytesSink sink(out);
      plist::PlistEncoder enc(sink, plist::PlistFormat::Xml);
      enc.indent = "\t";
      enc.xmlVersion = "1.0";
      auto st = enc.encodeTree(tree);
      if (!st) return fail(wrap("encode XML property list", std::move(st).error()));
      return out;
    }
    case PlistBodyFormat::Binary: {
      auto r = plist::EncodePlistBytes(tree, plist::PlistFormat::Binary);
      if (!r) return fail(wrap("encode binary property list", std::move(r).error()));
      return std::move(*r);
    }
  }
  return fail("unknown property-list body format " + std::to_string(static_cast<int>(form)));
}

Result<plist::ValuePtr> unmarshalPlistMap(ByteView bytes) {
  plist::ValuePtr tree;
  TRY(unmarshalPlist(bytes, tree));
  if (!tree || !tree->isDict())
    return fail("decode property list: expected a dictionary, got " +
                std::string(tree ? tree->typeName() : "nothing"));
  return tree;
}

Status PlistFramer::EncodeTree(Stream& w, const plist::ValuePtr& tree) {
  Bytes body = TRY(marshalPlistTree(tree, PlistBodyXML));
  if (body.size() > 0xFFFFFFFFull)
    return fail("plist frame: body of " + std::to_string(body.size()) + " bytes is too long");
  ByteWriter len;
  len.be32(static_cast<uint32_t>(body.size()));
  TRY_CTX("plist frame: write length", w.write(len.view()));
  TRY_CTX("plist frame: write body", w.write(body));
  return ok();
}

Result<Bytes> PlistFramer::Decode(Stream& r) {
  uint8_t hdr[4];
  TRY_CTX("plist frame: read length", readFull(r, hdr));
  uint32_t n = Cursor(ByteView(hdr, 4)).be32();
  if (n > kMaxPlistFrame)
    return fail("plist frame: length " + std::to_string(n) + " exceeds the limit of " +
                std::to_string(kMaxPlistFrame));
  // Memory grows with what arrives, not with what the peer announced.
  auto body = readExactly(r, n);
  if (!body) return fail(wrap("plist frame: read body of " + std::to_string(n) + " bytes", std::move(body).error()));
  return body;
}

Result<plist::ValuePtr> PlistFramer::DecodeMap(Stream& r) {
  Bytes body = TRY(Decode(r));
  return unmarshalPlistMap(body);
}

}  // namespace tovrax
