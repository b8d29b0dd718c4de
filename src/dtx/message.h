// DTX messages on the wire: the 32-byte message header, the payload header, the auxiliary section
// and the payload (a keyed archive, or LZ4 blocks for compressed messages); fragments and their
// reassembly; acknowledgements; the debug text forms.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"
#include "dtx/auxiliary.h"

namespace tovrax::dtx {

// No announced section, fragment body, joined message or decompressed payload may exceed this.
inline constexpr uint32_t kDtxMaxMessageLength = 64u << 20;
// Fragments of one message.
inline constexpr uint16_t kDtxMaxFragmentCount = 16384;

// The normal end of a connection.
inline const Sentinel errDtxConnectionClosed{"dtx: connection closed"};

enum class DtxMessageType : uint32_t {
  Ack = 0,
  Object = 1,
  MethodInvocation = 2,
  Response = 3,
  Error = 4,
  Compressed = 0x707,
};
// The type's name, or "type 0x..." for a value without one.
std::string toString(DtxMessageType t);

struct DtxPayloadHeader {
  uint32_t messageType = 0;
  uint32_t auxiliaryLength = 0;
  uint32_t totalLength = 0;
  uint32_t flags = 0;
  DtxMessageType type() const { return static_cast<DtxMessageType>(messageType); }
  std::string String() const;
};

struct DtxAuxiliaryHeader {
  uint32_t marker = 0;
  uint32_t reserved = 0;
  uint32_t entriesLength = 0;
  uint32_t reserved2 = 0;
  std::string String() const;
};

struct DtxMessage {
  uint16_t fragmentCount = 0;
  uint16_t fragmentIndex = 0;
  uint32_t length = 0;
  uint32_t identifier = 0;
  uint32_t conversationIndex = 0;
  uint32_t channelCode = 0;
  bool expectsReply = false;
  DtxPayloadHeader payloadHeader;
  DtxValues payload;
  DtxAuxiliaryHeader auxiliaryHeader;
  DtxAuxiliary auxiliary;
  Bytes encoded;  // the whole message; set by decodeDtxMessage only
  Bytes raw;      // first fragment: its 32 header bytes; later fragment: its body

  uint32_t messageType() const { return payloadHeader.messageType; }
  bool HasError() const { return payloadHeader.messageType == static_cast<uint32_t>(DtxMessageType::Error); }
  uint32_t PayloadLength() const { return payloadHeader.totalLength - payloadHeader.auxiliaryLength; }
  bool HasAuxiliary() const { return payloadHeader.auxiliaryLength > 0; }
  bool HasPayload() const { return PayloadLength() != 0; }
  bool IsFragment() const { return fragmentCount > 1; }
  bool IsFirstFragment() const { return fragmentCount > 1 && fragmentIndex == 0; }
  bool IsLastFragment() const { return fragmentCount > 1 && static_cast<uint16_t>(fragmentCount - fragmentIndex) == 1; }
  bool MessageIsFirstFragmentFor(const DtxMessage& other) const {
    return IsFirstFragment() && other.identifier == identifier && other.fragmentCount == fragmentCount &&
           other.fragmentIndex > 0;
  }
  std::string String() const;
  std::string StringDebug() const;
};

// The payload of a decode failure, found with err.as<DtxDecodeError>().
struct DtxDecodeError {
  std::string message;
  bool outOfSync = false;   // bad magic: the stream position is lost
  bool incomplete = false;  // the bytes end before a section does
  const std::string& Error() const { return message; }
  bool OutOfSync() const { return outOfSync; }
  bool IsIncomplete() const { return incomplete; }
};

// One message or one fragment from the stream. End of stream between messages is errEOF, inside one
// errUnexpectedEOF; sizes beyond kDtxMaxMessageLength are refused before anything is allocated.
Result<DtxMessage> readDtxMessage(Stream& in);

struct DecodedDtxMessage {
  DtxMessage message;
  ByteView rest;
};
Result<DecodedDtxMessage> decodeDtxMessage(ByteView in);

// One unfragmented, uncompressed message.
Result<Bytes> encodeDtxMessage(int64_t identifier, int64_t conversationIndex, int64_t channelCode, bool expectsReply,
                               uint32_t messageType, ByteView payload, const DtxAuxiliary& aux);
// The 48-byte acknowledgement of a message.
Bytes buildDtxAck(const DtxMessage& m);

Result<DtxAuxiliaryHeader> readDtxAuxiliaryHeader(ByteView in);
// Payload values of a decoded message (never fails: falls back to the raw or decompressed bytes).
DtxValues decodeDtxPayload(ByteView encoded, const DtxMessage& m);
// The blocks of a compressed payload. Every LZ4 block must decode to exactly its announced size.
Result<Bytes> decompressDtxPayload(ByteView payload);

// Joins the fragments of one message. A message is extracted only once every fragment has arrived
// and their bodies add up to the announced length.
class DtxFragmentAssembler {
 public:
  // `first` must be a first fragment.
  explicit DtxFragmentAssembler(const DtxMessage& first);
  // False (and nothing changes) for a fragment of another message, an index out of range, or a body
  // that would overrun the announced length.
  bool AddFragment(const DtxMessage& fragment);
  // Every fragment is in and the bodies fill the announced length exactly.
  bool HasFinished() const;
  // Every fragment is in but the bodies do not add up: it can never finish.
  bool IsBroken() const;
  // The joined message; only for a finished assembler (an error otherwise).
  Result<Bytes> Extract() const;

 private:
  DtxMessage first_;
  std::map<uint16_t, Bytes> fragments_;  // by fragment index
  uint64_t bytes_ = 0;
};

}  // namespace tovrax::dtx
