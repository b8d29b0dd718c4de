// The typed argument list of a DTX message: method-call arguments and the channel request's code
// and identifier travel here, ahead of the payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "plist/archive.h"

namespace tovrax::dtx {

using DtxValue = plist::ArchiveValue;
using DtxValues = plist::ArchiveList;

// Decoded auxiliary values are held as: std::string (type 1), Bytes (type 2), uint32_t (type 3),
// uint64_t (type 6), or an empty value (type 10).
struct DtxAuxiliaryEntry {
  uint32_t keyType = 0;
  DtxValue key;
  uint32_t valueType = 0;
  DtxValue value;
};

class DtxAuxiliary {
 public:
  void AddInt32(uint32_t v);
  void AddBytes(Bytes b);
  // Archives the value as a keyed archive and adds the archive as bytes. A value the archiver
  // refuses is an error and adds nothing.
  Status AddNsKeyedArchivedObject(const DtxValue& v);

  const DtxValues& GetArguments() const { return values; }
  // The entries for the wire; no entries give no bytes.
  Result<Bytes> ToBytes() const;
  // "[...]" of the decoded entries.
  std::string String() const;

  std::vector<DtxAuxiliaryEntry> entries;
  // Filled by decodeDtxAuxiliary only.
  DtxValues values;
  std::vector<uint32_t> types;
};

struct DtxAuxiliaryPart {
  uint32_t type = 0;
  DtxValue value;
  ByteView rest;
};

// Never fails: keeps the entries before the first part it cannot read.
DtxAuxiliary decodeDtxAuxiliary(ByteView entries);
// One key or value part.
Result<DtxAuxiliaryPart> decodeDtxAuxiliaryEntry(ByteView in);
// One value part (type code and body).
Status writeDtxAuxiliaryEntry(uint32_t type, const DtxValue& value, ByteWriter& out);

}  // namespace tovrax::dtx
