#include "device/xpc.h"

#include <cstdio>

#include "device/xpc_protocol.h"

namespace tovrax::xpc {
namespace {

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

size_t pad4(size_t n) { return (4 - n % 4) % 4; }

void writeCString(ByteWriter& out, std::string_view s) {
  out.str(s).u8(0).zeros(pad4(s.size() + 1));
}

Status encodeInto(ByteWriter& out, const Value& value, int depth) {
  if (depth > kMaxDepth) return fail(Error("xpc: nesting too deep", errMalformed));
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.le32(kTagNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.le32(kTagBool).u8(x ? 1 : 0).zeros(3);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.le32(kTagInt64).le64(static_cast<uint64_t>(x));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out.le32(kTagUint64).le64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out.le32(kTagDouble).leF64(x);
        } else if constexpr (std::is_same_v<T, Date>) {
          out.le32(kTagDate).le64(static_cast<uint64_t>(x.time_since_epoch().count()));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          if (x.size() > UINT32_MAX) return fail(Error("xpc: data too long", errUnsupportedType));
          out.le32(kTagData).le32(static_cast<uint32_t>(x.size())).bytes(x).zeros(pad4(x.size()));
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (x.size() >= UINT32_MAX) return fail(Error("xpc: string too long", errUnsupportedType));
          out.le32(kTagString).le32(static_cast<uint32_t>(x.size() + 1));
          writeCString(out, x);
        } else if constexpr (std::is_same_v<T, Uuid>) {
          out.le32(kTagUuid).bytes(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          ByteWriter elems;
          for (size_t i = 0; i < x.size(); ++i) {
            if (auto st = encodeInto(elems, x[i], depth + 1); !st)
              return fail(wrap("xpc: array element " + std::to_string(i), st.error()));
          }
          out.le32(kTagArray).le32(static_cast<uint32_t>(elems.size())).le32(static_cast<uint32_t>(x.size()));
          out.bytes(elems.view());
        } else if constexpr (std::is_same_v<T, Dict>) {
          ByteWriter entries;
          entries.le32(static_cast<uint32_t>(x.size()));
          for (const auto& [key, val] : x) {
            writeCString(entries, key);
            if (auto st = encodeInto(entries, val, depth + 1); !st)
              return fail(wrap("xpc: dictionary value for key \"" + key + "\"", st.error()));
          }
          out.le32(kTagDictionary).le32(static_cast<uint32_t>(entries.size())).bytes(entries.view());
        } else if constexpr (std::is_same_v<T, FileTransfer>) {
          // Only devices send transfers; the host never writes one.
          return fail(Error(std::string(errUnsupportedType.text) + ": file transfer", errUnsupportedType));
        }
        return ok();
      },
      value.v);
}

Result<std::string> readKey(Cursor& in) {
  size_t start = in.pos();
  ByteView all = in.data();
  size_t end = start;
  while (end < all.size() && all[end] != 0) ++end;
  if (end >= all.size()) {
    in.seek(all.size());
    in.fail("dictionary key without terminator");
    return fail(in.status().error());
  }
  std::string key(reinterpret_cast<const char*>(all.data() + start), end - start);
  in.seek(end + 1);
  in.skip(pad4(end - start + 1));
  if (!in.ok()) return fail(in.status().error());
  return key;
}

Result<Value> decodeAt(Cursor& in, int depth) {
  if (depth > kMaxDepth) return fail(Error("xpc: nesting too deep", errMalformed));
  uint32_t tag = in.le32();
  if (!in.ok()) return fail(wrap("xpc: read object type", in.status().error()));
  switch (tag) {
    case kTagNull:
      return Value{};
    case kTagBool: {
      uint8_t b = in.u8();
      if (!in.ok()) return fail(wrap("xpc: read bool", in.status().error()));
      if (in.has(3)) in.skip(3); else in.seek(in.size());  // a short pad is tolerated
      return Value(b != 0);
    }
    case kTagInt64: {
      uint64_t u = in.le64();
      if (!in.ok()) return fail(wrap("xpc: read int64", in.status().error()));
      return Value(static_cast<int64_t>(u));
    }
    case kTagUint64: {
      uint64_t u = in.le64();
      if (!in.ok()) return fail(wrap("xpc: read uint64", in.status().error()));
      return Value(u);
    }
    case kTagDouble: {
      double d = in.leF64();
      if (!in.ok()) return fail(wrap("xpc: read double", in.status().error()));
      return Value(d);
    }
    case kTagDate: {
      int64_t ns = static_cast<int64_t>(in.le64());
      if (!in.ok()) return fail(wrap("xpc: read date", in.status().error()));
      return Value(Date(std::chrono::nanoseconds(ns)));
    }
    case kTagData:
    case kTagString: {
      uint32_t n = in.le32();
      ByteView b = in.bytes(n);
      if (!in.ok()) return fail(wrap(tag == kTagData ? "xpc: read data" : "xpc: read string", in.status().error()));
      size_t p = pad4(n);
      if (in.has(p)) in.skip(p); else in.seek(in.size());
      if (tag == kTagData) return Value(Bytes(b.begin(), b.end()));
      size_t lo = 0, hi = b.size();
      while (lo < hi && b[lo] == 0) ++lo;
      while (hi > lo && b[hi - 1] == 0) --hi;
      return Value(std::string(reinterpret_cast<const char*>(b.data() + lo), hi - lo));
    }
    case kTagUuid: {
      ByteView b = in.bytes(16);
      if (!in.ok()) return fail(wrap("xpc: read uuid", in.status().error()));
      Uuid u;
      std::copy(b.begin(), b.end(), u.begin());
      return Value(u);
    }
    case kTagArray: {
      in.le32();  // byte length: not consulted
      uint32_t count = in.le32();
      if (!in.ok()) return fail(wrap("xpc: read array header", in.status().error()));
      // Every element takes at least 4 bytes, so a count beyond that cannot be honest.
      if (count > in.remaining() / 4) return fail(Error("xpc: array count " + std::to_string(count) + " exceeds message", errMalformed));
      Array arr;
      arr.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        auto v = decodeAt(in, depth + 1);
        if (!v) return fail(wrap("xpc: array element " + std::to_string(i), v.error()));
        arr.push_back(std::move(*v));
      }
      return Value(std::move(arr));
    }
    case kTagDictionary: {
      in.le32();
      uint32_t count = in.le32();
      if (!in.ok()) return fail(wrap("xpc: read dictionary header", in.status().error()));
      if (count > in.remaining() / 8) return fail(Error("xpc: dictionary count " + std::to_string(count) + " exceeds message", errMalformed));
      Dict dict;
      for (uint32_t i = 0; i < count; ++i) {
        auto key = readKey(in);
        if (!key) return fail(wrap("xpc: dictionary key " + std::to_string(i), key.error()));
        auto v = decodeAt(in, depth + 1);
        if (!v) return fail(wrap("xpc: dictionary value for key \"" + *key + "\"", v.error()));
        dict[*key] = std::move(*v);
      }
      return Value(std::move(dict));
    }
    case kTagFileTransfer: {
      uint64_t id = in.le64();
      if (!in.ok()) return fail(wrap("xpc: read file transfer", in.status().error()));
      auto inner = decodeAt(in, depth + 1);
      if (!inner) return inner;
      const Dict* d = inner->get<Dict>();
      if (!d) return fail(Error(std::string("xpc: file transfer holds ") + inner->kindName() + ", not a dictionary", errMalformed));
      FileTransfer ft{id, 0};
      if (auto it = d->find(kFileTransferSizeKey); it != d->end())
        if (auto s = it->second.get<uint64_t>()) ft.size = *s;
      return Value(ft);
    }
    default:
      return fail(Error(std::string(errUnknownType.text) + ": " + hex32(tag), errUnknownType));
  }
}

}  // namespace

const Value* Value::find(const std::string& key) const {
  auto* d = get<Dict>();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

const char* Value::kindName() const {
  static const char* names[] = {"null", "bool", "int64", "uint64", "double", "date",
                                "data", "string", "uuid", "array", "dictionary", "file transfer"};
  return names[v.index()];
}

Status encodeXpcObject(ByteWriter& out, const Value& value) {
  ByteWriter tmp;
  TRY(encodeInto(tmp, value, 0));
  out.bytes(tmp.view());
  return ok();
}

Result<Value> decodeXpcObject(Cursor& in) { return decodeAt(in, 0); }

Result<EncodedMessage> encodeXpcMessage(uint32_t flags, uint64_t messageId, const std::optional<Dict>& body) {
  EncodedMessage m;
  ByteWriter header;
  if (!body) {
    header.le32(kWrapperMagic).le32(flags).le64(0).le64(messageId);
    m.header = header.data();
    return m;
  }
  ByteWriter enc;
  TRY(encodeInto(enc, Value(*body), 0));
  header.le32(kWrapperMagic).le32(flags).le64(kPayloadHeaderSize + enc.size()).le64(messageId);
  header.le32(kPayloadMagic).le32(kPayloadVersion);
  m.header = header.data();
  m.body = enc.data();
  return m;
}

Status writeXpcMessage(Stream& out, uint32_t flags, uint64_t messageId, const std::optional<Dict>& body) {
  auto m = TRY(encodeXpcMessage(flags, messageId, body));
  TRY(out.write(m.header));
  if (!m.body.empty()) TRY(out.write(m.body));
  return ok();
}

Result<Message> readXpcMessage(Stream& in) {
  Bytes hdr = TRY_CTX("xpc: read message header", readExactly(in, kWrapperHeaderSize));
  Cursor c(hdr);
  uint32_t magic = c.le32();
  Message m;
  m.flags = c.le32();
  uint64_t bodyLen = c.le64();
  m.messageId = c.le64();
  if (magic != kWrapperMagic)
    return fail(Error(std::string(errBadMagic.text) + ": " + hex32(magic), errBadMagic));
  if (bodyLen == 0) return m;
  if (bodyLen < kPayloadHeaderSize)
    return fail(Error("xpc: body length " + std::to_string(bodyLen) + " shorter than the payload header", errMalformed));
  if (bodyLen > kMaxBodyLength)
    return fail(Error("xpc: body length " + std::to_string(bodyLen) + " exceeds limit", errMalformed));
  Bytes ph = TRY_CTX("xpc: read payload header", readExactly(in, kPayloadHeaderSize));
  Cursor pc(ph);
  uint32_t pmagic = pc.le32();
  uint32_t version = pc.le32();
  if (pmagic != kPayloadMagic)
    return fail(Error(std::string(errBadMagic.text) + ": " + hex32(pmagic), errBadMagic));
  if (version != kPayloadVersion)
    return fail(Error(std::string(errUnsupportedVersion.text) + ": " + std::to_string(version), errUnsupportedVersion));
  Bytes body = TRY_CTX("xpc: read message body", readExactly(in, bodyLen - kPayloadHeaderSize));
  Cursor bc(body);
  Value root = TRY(decodeXpcObject(bc));
  auto* d = root.get<Dict>();
  if (!d) return fail(Error(std::string("xpc: message root is ") + root.kindName() + ", not a dictionary", errMalformed));
  m.body = std::move(*d);
  return m;
}

}  // namespace tovrax::xpc
