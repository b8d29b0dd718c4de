#include "dtx/auxiliary.h"

#include "dtx/dtx_protocol.h"

namespace tovrax::dtx {

namespace p = protocol;

void DtxAuxiliary::AddInt32(uint32_t v) { entries.push_back({p::kAuxEmpty, {}, p::kAuxInt32, DtxValue(v)}); }

void DtxAuxiliary::AddBytes(Bytes b) { entries.push_back({p::kAuxEmpty, {}, p::kAuxBytes, DtxValue(std::move(b))}); }

Status DtxAuxiliary::AddNsKeyedArchivedObject(const DtxValue& v) {
  auto bytes = plist::archiveObject(v);
  if (!bytes) return fail(wrap("dtx: archive argument", std::move(bytes).error()));
  AddBytes(std::move(*bytes));
  return ok();
}

Result<Bytes> DtxAuxiliary::ToBytes() const {
  if (entries.empty()) return Bytes{};
  ByteWriter w;
  for (const auto& e : entries) {
    if (e.keyType != p::kAuxEmpty) return fail("dtx: auxiliary keys other than empty cannot be written");
    w.le32(p::kAuxEmpty);
    TRY(writeDtxAuxiliaryEntry(e.valueType, e.value, w));
  }
  return w.take();
}

Status writeDtxAuxiliaryEntry(uint32_t type, const DtxValue& value, ByteWriter& out) {
  out.le32(type);
  switch (type) {
    case p::kAuxBytes: {
      const Bytes* b = value.asBytes();
      if (!b) return fail("dtx: auxiliary bytes entry holds no bytes");
      out.le32(static_cast<uint32_t>(b->size())).bytes(*b);
      return ok();
    }
    case p::kAuxInt32: {
      const uint32_t* v = value.get<uint32_t>();
      if (!v) return fail("dtx: auxiliary 32-bit entry holds no 32-bit value");
      out.le32(*v);
      return ok();
    }
    case p::kAuxEmpty:
      return ok();
    default:
      return fail("dtx: auxiliary type " + std::to_string(type) + " cannot be written");
  }
}

Result<DtxAuxiliaryPart> decodeDtxAuxiliaryEntry(ByteView in) {
  if (in.size() < 4) return fail("dtx: auxiliary part shorter than its type");
  Cursor c(in);
  uint32_t t = c.le32();
  DtxAuxiliaryPart part;
  part.type = t;
  switch (t) {
    case p::kAuxText:
    case p::kAuxBytes: {
      if (in.size() < 8) return fail("dtx: auxiliary part shorter than its length");
      uint64_t n = c.le32();
      if (in.size() - 8 < n) return fail("dtx: auxiliary part shorter than its announced length");
      ByteView body = c.bytes(static_cast<size_t>(n));
      if (t == p::kAuxText) part.value = DtxValue(std::string(asText(body)));
      else part.value = DtxValue(Bytes(body.begin(), body.end()));
      part.rest = in.subspan(8 + n);
      return part;
    }
    case p::kAuxInt32:
      if (in.size() < 8) return fail("dtx: auxiliary 32-bit part too short");
      part.value = DtxValue(c.le32());
      part.rest = in.subspan(8);
      return part;
    case p::kAuxInt64:
      if (in.size() < 12) return fail("dtx: auxiliary 64-bit part too short");
      part.value = DtxValue(static_cast<uint64_t>(c.le64()));
      part.rest = in.subspan(12);
      return part;
    case p::kAuxEmpty:
      part.rest = in.subspan(4);
      return part;
    default:
      return fail("dtx: unknown auxiliary type " + std::to_string(t));
  }
}

DtxAuxiliary decodeDtxAuxiliary(ByteView in) {
  DtxAuxiliary aux;
  ByteView rest = in;
  while (rest.size() >= 4) {
    auto key = decodeDtxAuxiliaryEntry(rest);
    if (!key) break;
    if (key->rest.size() < 4) break;
    auto val = decodeDtxAuxiliaryEntry(key->rest);
    if (!val) break;
    rest = val->rest;
    aux.entries.push_back({key->type, std::move(key->value), val->type, val->value});
    aux.values.push_back(std::move(val->value));
    aux.types.push_back(val->type);
  }
  return aux;
}

std::string DtxAuxiliary::String() const {
  std::string out = "[";
  for (size_t i = 0; i < values.size() && i < types.size(); ++i) {
    const DtxValue& v = values[i];
    if (types[i] == p::kAuxBytes) {
      const Bytes* b = v.asBytes();
      out += "bytes(" + (b ? toHex(*b) : std::string()) + ")";
    } else if (types[i] == p::kAuxInt32) {
      const uint32_t* n = v.get<uint32_t>();
      out += "int32(" + (n ? std::to_string(*n) : std::string()) + ")";
    } else {
      out += "type" + std::to_string(types[i]) + "(" + (v.empty() ? std::string() : plist::archiveValueText(v)) + ")";
    }
  }
  return out + "]";
}

}  // namespace tovrax::dtx
