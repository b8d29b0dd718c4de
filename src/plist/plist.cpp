#include "plist/plist.h"

namespace tovrax::plist {

Status PlistEncoder::encodeTree(const ValuePtr& root) {
  if (!root) return fail(errPlistNothingToEncode);
  // Each writer refuses a tree that shares its nodes too often (ShareGuard) during its own walk.
  switch (format) {
    case PlistFormat::Auto:
    case PlistFormat::Binary:
      return writeBinaryPlist(out_, root);
    case PlistFormat::Xml:
      if (xmlStyle != 1 && xmlStyle != 2 && xmlVersion != "1.0" && xmlVersion != "1.1")
        return fail(Error("plist: unsupported XML version \"" + xmlVersion + "\" (want 1.0 or 1.1)", errPlistXmlVersion));
      return writeXmlPlist(out_, root, indent, xmlVersion, xmlStyle);
    case PlistFormat::OpenStep:
    case PlistFormat::GNUstep:
      return writeTextPlist(out_, root, indent, format);
  }
  return fail(Error("plist: unknown property-list format " + std::to_string(static_cast<int>(format)),
                    errPlistBadFormat));
}

Result<ValuePtr> PlistDecoder::readDocument() {
  format = PlistFormat::Auto;
  xmlVersion.clear();
  if (in_.empty()) return fail(plistMalformedError("", Error(errPlistEmptyInput)));
  // A binary document is never shorter than 41 bytes (header, one object, offset, trailer).
  static constexpr std::string_view kMagic = "bplist0";
  if (in_.size() >= 41 && std::string_view(reinterpret_cast<const char*>(in_.data()), kMagic.size()) == kMagic) {
    auto tree = readBinaryPlist(in_);
    if (tree) format = PlistFormat::Binary;
    return tree;
  }
  std::string version;
  auto xml = readXmlPlist(in_, &version);
  if (xml) {
    format = PlistFormat::Xml;
    xmlVersion = std::move(version);
    return xml;
  }
  if (!xml.error().is(errPlistNotRecognized)) return xml;
  PlistFormat textFormat = PlistFormat::OpenStep;
  auto text = readTextPlist(in_, &textFormat);
  if (!text) return text;
  format = textFormat;
  if (format == PlistFormat::OpenStep) lax = true;
  return text;
}

}  // namespace tovrax::plist
