/*
 * Checks the wire format of messages in both directions: encoding, decoding from a buffer or a
 * stream, acknowledgements, compressed payloads and the joining of fragments. Most tests encode a
 * valid message, overwrite single header fields or cut bytes, and then compare what the readers
 * make of it. Small helpers build the inputs, so the numeric offsets in the tests are positions in
 * the encoded message.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include "base/log.h"
#include "base/stream.h"
#include "dtx/dtx_protocol.h"
#include "dtx/message.h"
#include "plist/archive.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;

Bytes archived(const DtxValue& v) { return plist::archiveObject(v).value(); }

// Puts the type and payload first and gives the other header fields defaults, so a test spells out
// just what it varies.
Bytes encode(uint32_t type, ByteView payload, const DtxAuxiliary& aux = {}, uint32_t id = 7, uint32_t ci = 0,
             int64_t code = 3, bool er = true) {
  return encodeDtxMessage(id, ci, code, er, type, payload, aux).value();
}

// Overwrites four bytes in place, low byte first. Useful offsets are 4 for the header length, 8
// for the fragment index and count, 12 for the length after the header, 16 for the identifier, 20
// for the conversation index, 24 for the channel and 28 for expects-reply. The payload header
// follows with the type at 32, the auxiliary size at 36 and the total size at 40.
void putLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t le32At(const Bytes& b, size_t at) { return Cursor(ByteView(b).subspan(at, 4)).le32(); }

// Reads messages from bytes through a socket the way the connection does.
Result<DtxMessage> readFrom(const Bytes& bytes) {
  // Nothing reads until the write has returned, so the pipe is made larger than the input. Closing
  // the writing end makes a short input end instead of leaving the reader waiting.
  auto [a, b] = memoryPipe(bytes.size() + 16);
  (void)a->write(bytes);
  (void)a->close();
  return readDtxMessage(*b);
}

TEST(DtxMessageTest, EncodeWithoutAuxiliaryIsHeaderAndPayloadHeader) {
  Bytes m = encode(2, {}, {}, 5, 0, 0, false);
  // 32 bytes of message header and 16 of payload header; the length field counts the latter, hence
  // 16.
  ASSERT_EQ(m.size(), 48u);
  EXPECT_EQ((Bytes(m.begin(), m.begin() + 4)), (Bytes{0x79, 0x5B, 0x3D, 0x1F}));
  EXPECT_EQ(le32At(m, 4), 32u);
  EXPECT_EQ(le32At(m, 8), 0x00010000u);  // index 0, count 1
  EXPECT_EQ(le32At(m, 12), 16u);
  EXPECT_EQ(le32At(m, 16), 5u);
  EXPECT_EQ(le32At(m, 28), 0u);
  EXPECT_EQ(le32At(m, 32), 2u);
  EXPECT_EQ(le32At(m, 36), 0u);
  EXPECT_EQ(le32At(m, 40), 0u);
}

TEST(DtxMessageTest, EncodeAndDecodeRoundTrip) {
  DtxAuxiliary aux;
  aux.AddInt32(42);
  ASSERT_TRUE(aux.AddNsKeyedArchivedObject(DtxValue(std::string("arg"))));
  Bytes payload = archived(DtxValue(std::string("doIt:")));
  Bytes m = encode(2, payload, aux, 9, 1, -1, true);
  // Channel -1 is stored as 32 one bits and comes back as the unsigned 0xFFFFFFFF.
  EXPECT_EQ(le32At(m, 24), 0xFFFFFFFFu);
  EXPECT_EQ(le32At(m, 48), p::kAuxiliaryMarker);
  uint32_t a = le32At(m, 56);
  // The auxiliary section has a 16-byte header of its own, whose size field, at 56, does not count
  // that header. The total at 40 adds the payload.
  EXPECT_EQ(le32At(m, 36), a + 16);
  EXPECT_EQ(le32At(m, 40), a + 16 + payload.size());
  EXPECT_EQ(le32At(m, 12), m.size() - 32);

  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "buffer");
    DtxMessage d;
    if (stream) {
      d = readFrom(m).value();
    } else {
      // The extra byte must come back as the rest and must not end up in the message's own encoded
      // bytes.
      Bytes extra = m;
      extra.push_back(0xAB);
      auto r = decodeDtxMessage(extra).value();
      EXPECT_EQ(r.rest.size(), 1u);
      EXPECT_EQ(r.message.encoded, m);
      d = r.message;
    }
    EXPECT_EQ(d.identifier, 9u);
    EXPECT_EQ(d.conversationIndex, 1u);
    EXPECT_EQ(d.channelCode, 0xFFFFFFFFu);
    EXPECT_TRUE(d.expectsReply);
    ASSERT_EQ(d.payload.size(), 1u);
    EXPECT_EQ(*d.payload[0].asString(), "doIt:");
    ASSERT_EQ(d.auxiliary.values.size(), 2u);
    EXPECT_EQ(*d.auxiliary.values[0].get<uint32_t>(), 42u);
    // An archived argument stays as bytes; unarchiving it is left to whoever reads the message.
    EXPECT_TRUE(d.auxiliary.values[1].asBytes());
  }
}

TEST(DtxMessageTest, HeaderFieldsAsRead) {
  Bytes base = encode(2, {}, {}, 1, 0, 1, false);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    bool streamOk, bufferOk;
    std::function<void(const DtxMessage&)> check;
  };
  // The readers differ on a header length of 40: the stream reader accepts it and the buffer
  // decoder refuses it. Expects-reply is true for the value 1 but not for 0x0101, so testing for
  // nonzero or looking at the low byte alone would be wrong. A fragment count of 0 is treated like
  // a whole message.
  std::vector<Case> cases = {
      {"header length 40", [](Bytes& b) { putLe32(b, 4, 40); }, true, false, nullptr},
      {"expects-reply 01 01 00 00", [](Bytes& b) { putLe32(b, 28, 0x0101); }, true, true,
       [](const DtxMessage& m) { EXPECT_FALSE(m.expectsReply); }},
      {"expects-reply 1", [](Bytes& b) { putLe32(b, 28, 1); }, true, true,
       [](const DtxMessage& m) { EXPECT_TRUE(m.expectsReply); }},
      {"fragment count 0", [](Bytes& b) { putLe32(b, 8, 0); }, true, true,
       [](const DtxMessage& m) { EXPECT_FALSE(m.IsFragment()); EXPECT_EQ(m.messageType(), 2u); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = base;
    c.mutate(b);
    auto s = readFrom(b);
    auto d = decodeDtxMessage(b);
    EXPECT_EQ(bool(s), c.streamOk);
    EXPECT_EQ(bool(d), c.bufferOk);
    if (c.check && s) c.check(*s);
    if (c.check && d) c.check(d->message);
  }
}

TEST(DtxMessageTest, FirstFragmentConsumesOnlyItsHeader) {
  Bytes first = encode(2, {}, {}, 4);
  // The index is in the low 16 bits and the count in the high 16, so this field is 0x00030000.
  putLe32(first, 8, 3u << 16);  // index 0 of 3
  // The first fragment announces the size of the joined body, but none of those 1000 bytes follow
  // it. A reader that waited for them would swallow the next fragment.
  putLe32(first, 12, 1000);
  first.resize(32);
  Bytes next = encode(2, {}, {}, 4);
  next.resize(32);
  putLe32(next, 8, (3u << 16) | 1);
  putLe32(next, 12, 3);
  next.insert(next.end(), {1, 2, 3});
  Bytes both = first;
  both.insert(both.end(), next.begin(), next.end());

  auto [a, b] = memoryPipe(256);
  ASSERT_TRUE(a->write(both));
  (void)a->close();
  auto m1 = readDtxMessage(*b).value();
  EXPECT_TRUE(m1.IsFirstFragment());
  EXPECT_EQ(m1.raw.size(), 32u);
  EXPECT_EQ(m1.PayloadLength(), 0u);
  EXPECT_FALSE(m1.HasPayload());
  auto m2 = readDtxMessage(*b).value();
  EXPECT_EQ(m2.fragmentIndex, 1);
  EXPECT_EQ(m2.raw, (Bytes{1, 2, 3}));
  // Index 1 of 3 is the middle fragment; the last has index 2.
  EXPECT_FALSE(m2.IsLastFragment());
  EXPECT_TRUE(readDtxMessage(*b).error().is(errEOF));
}

TEST(DtxMessageTest, AckAnswersWithNextConversationIndex) {
  // The acknowledgement keeps the identifier 11 and the channel, raises the conversation index
  // from 5 to 6 and asks for no reply. Its payload header is all zeros.
  Bytes m = encode(2, {}, {}, 11, 5, 0xFFFFFFFF, true);
  DtxMessage d = decodeDtxMessage(m).value().message;
  Bytes ack = buildDtxAck(d);
  ASSERT_EQ(ack.size(), 48u);
  EXPECT_EQ(le32At(ack, 12), 16u);
  EXPECT_EQ(le32At(ack, 16), 11u);
  EXPECT_EQ(le32At(ack, 20), 6u);
  EXPECT_EQ((Bytes(ack.begin() + 24, ack.begin() + 28)), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(le32At(ack, 28), 0u);
  for (size_t i = 32; i < 48; ++i) EXPECT_EQ(ack[i], 0) << i;
}

TEST(DtxMessageTest, PayloadThatIsNoArchiveKeepsItsBytes) {
  Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE(type);
    // A new capture for each type, so a line logged for one cannot count for the other.
    log::ScopedCapture cap;
    auto m = readFrom(encode(type, junk)).value();
    ASSERT_EQ(m.payload.size(), 1u);
    EXPECT_EQ(*m.payload[0].asBytes(), junk);
    bool logged = false;
    for (auto& r : cap.sink().records())
      if (r.message.find("no keyed archive") != std::string::npos) {
        logged = true;
        ASSERT_EQ(r.attrs.size(), 2u);
        EXPECT_EQ(r.attrs[0].key, "type");
        EXPECT_EQ(r.attrs[0].value, "MethodInvocation");
        EXPECT_EQ(r.attrs[1].key, "err");
      }
    // Both types keep the raw bytes, but only the method invocation is logged.
    EXPECT_EQ(logged, type == 2);
    auto d = decodeDtxMessage(encode(type, junk)).value().message;
    EXPECT_EQ(*d.payload[0].asBytes(), junk);
  }
}

TEST(DtxMessageTest, StreamEndsAreTold) {
  Bytes m = encode(2, archived(DtxValue(std::string("x"))));
  // Ending before the first byte is a normal end of stream. Ending inside the header or one byte
  // before the end of the payload is an unexpected one, so callers can tell a closed connection
  // from a cut message.
  EXPECT_TRUE(readFrom({}).error().is(errEOF));
  EXPECT_TRUE(readFrom(Bytes(m.begin(), m.begin() + 20)).error().is(errUnexpectedEOF));
  EXPECT_TRUE(readFrom(Bytes(m.begin(), m.end() - 1)).error().is(errUnexpectedEOF));
}

TEST(DtxMessageTest, BadOrShortInputIsRefused) {
  Bytes good = encode(2, archived(DtxValue(std::string("sel"))));
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    bool outOfSync, incomplete;
  };
  // Only a wrong magic means the stream is out of step, and only missing bytes mean that more
  // input could help. The remaining cases contradict themselves: a total of 16 cannot hold 32
  // auxiliary bytes, 8 is less than the auxiliary header, and with a count of 2 the valid indexes
  // are 0 and 1.
  std::vector<Case> cases = {
      {"bad magic", [](Bytes& b) { b[0] = 0x78; }, true, false},
      {"three bytes", [](Bytes& b) { b.resize(3); }, false, true},
      {"header cut", [](Bytes& b) { b.resize(20); }, false, true},
      {"payload cut", [](Bytes& b) { b.pop_back(); }, false, true},
      {"total below auxiliary", [](Bytes& b) { putLe32(b, 36, 32); putLe32(b, 40, 16); }, false, false},
      {"auxiliary length 8", [](Bytes& b) { putLe32(b, 36, 8); }, false, false},
      {"sections past length", [](Bytes& b) { putLe32(b, 40, le32At(b, 40) + 100); }, false, false},
      {"length over the cap", [](Bytes& b) { putLe32(b, 12, kDtxMaxMessageLength + 1); }, false, false},
      {"fragment index not below count", [](Bytes& b) { putLe32(b, 8, (2u << 16) | 2); }, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.mutate(b);
    auto d = decodeDtxMessage(b);
    ASSERT_FALSE(d);
    const DtxDecodeError* e = d.error().as<DtxDecodeError>();
    ASSERT_TRUE(e) << d.error().text();
    EXPECT_EQ(e->OutOfSync(), c.outOfSync);
    EXPECT_EQ(e->IsIncomplete(), c.incomplete);
    if (c.outOfSync) {
      auto s = readFrom(b);
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().as<DtxDecodeError>()->OutOfSync());
      // The error quotes the first four bytes as received, with 78 in place of 79.
      EXPECT_NE(s.error().text().find("785b3d1f"), std::string::npos) << s.error().text();
    }
  }
  // The stream reader refuses an oversized section before reading it.
  Bytes huge = good;
  // Adding the 16 header bytes to 0xFFFFFFF0 gives 2^32, which is 0 in 32-bit arithmetic, so the
  // size comparison must not wrap.
  putLe32(huge, 40, 0xFFFFFFF0);
  putLe32(huge, 12, 0xFFFFFFFF);
  EXPECT_FALSE(readFrom(huge));
}

// ---- compressed payloads ----

Bytes lz4Blocks(const Bytes& plain, size_t blockSize) {
  Bytes out;
  // One LZ4 stream serves all blocks, so a later block can refer back to earlier input. That needs
  // the plain bytes to stay in place throughout, and the decoder must keep its earlier output.
  LZ4_stream_t* st = LZ4_createStream();
  for (size_t at = 0; at < plain.size(); at += blockSize) {
    size_t n = std::min(blockSize, plain.size() - at);
    // The bound is LZ4's worst case, so the compression cannot run out of room.
    std::vector<char> buf(LZ4_compressBound(static_cast<int>(n)));
    int c = LZ4_compress_fast_continue(st, reinterpret_cast<const char*>(plain.data() + at), buf.data(),
                                       static_cast<int>(n), static_cast<int>(buf.size()), 1);
    ByteWriter w;
    // A compressed block is its tag, the plain size, the compressed size and the data. No end
    // block is added, so callers append one where they want it.
    w.str("bv41").le32(static_cast<uint32_t>(n)).le32(static_cast<uint32_t>(c));
    w.bytes(ByteView(reinterpret_cast<uint8_t*>(buf.data()), static_cast<size_t>(c)));
    out.insert(out.end(), w.data().begin(), w.data().end());
  }
  LZ4_freeStream(st);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DtxDecompressTest, Blocks) {
  Bytes repeated;
  for (int i = 0; i < 40; ++i) repeated.insert(repeated.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  Bytes end = toBytes("bv4$");
  // A stored block carries one size, not two, followed by the bytes as they are.
  Bytes stored = cat({toBytes("bv4-"), Bytes{3, 0, 0, 0}, toBytes("xyz")});
  // The second and later blocks only repeat the first: they decode from its bytes.
  Bytes chained = lz4Blocks(repeated, 64);
  struct Case {
    const char* name;
    Bytes in;
    std::optional<Bytes> want;  // none: an error
  };
  Bytes badSize = lz4Blocks(toBytes("hello hello hello"), 100);
  // Offset 4 is the plain size, right behind the tag; the text has 17 bytes.
  putLe32(badSize, 4, 18);  // announces one byte more than the block holds
  Bytes cut = lz4Blocks(toBytes("hello"), 100);
  cut.pop_back();
  // Data after the end block is ignored, and a missing end block is accepted. Four unknown bytes
  // before the first block are skipped, but an unknown tag after a block is an error. In the last
  // case one compressed byte announces 0x10000000 plain bytes, 256 MiB, which must be refused on
  // the announced size.
  std::vector<Case> cases = {
      {"stored then end", cat({stored, end, toBytes("ignored")}), toBytes("xyz")},
      {"chained lz4 blocks", cat({chained, end}), repeated},
      {"no end block", chained, repeated},
      {"prefix skipped", cat({Bytes{9, 9, 9, 9}, stored, end}), toBytes("xyz")},
      {"empty", {}, Bytes{}},
      {"unknown tag", cat({stored, toBytes("bv4?....")}), std::nullopt},
      {"stored block cut", cat({toBytes("bv4-"), Bytes{9, 0, 0, 0}, toBytes("ab")}), std::nullopt},
      {"lz4 block cut", cut, std::nullopt},
      {"announced size differs", badSize, std::nullopt},
      {"announced size over the cap", cat({toBytes("bv41"), Bytes{0, 0, 0, 0x10, 1, 0, 0, 0, 0}}), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompressDtxPayload(c.in);
    ASSERT_EQ(bool(r), bool(c.want)) << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    }
  }
}

TEST(DtxDecompressTest, CompressedMessageDecodesItsArchive) {
  Bytes archive = archived(DtxValue(std::string("sample")));
  // Blocks of 16 bytes spread the archive over several, so it decodes only if they are chained
  // correctly.
  Bytes good = cat({lz4Blocks(archive, 16), toBytes("bv4$")});
  auto m = readFrom(encode(p::kTypeCompressed, good)).value();
  ASSERT_EQ(m.payload.size(), 1u);
  EXPECT_EQ(*m.payload[0].asString(), "sample");
  // Broken blocks leave the compressed bytes; a non-archive leaves the decompressed bytes.
  Bytes broken = cat({toBytes("bv4?"), archive});
  EXPECT_EQ(*readFrom(encode(p::kTypeCompressed, broken)).value().payload[0].asBytes(), broken);
  Bytes plain = cat({toBytes("bv4-"), Bytes{2, 0, 0, 0}, toBytes("hi")});
  EXPECT_EQ(*decodeDtxMessage(encode(p::kTypeCompressed, plain)).value().message.payload[0].asBytes(), toBytes("hi"));
}

// ---- fragments ----

struct Fragments {
  // Holds just the 32-byte message header; the body is spread over the other fragments.
  DtxMessage first;
  std::vector<DtxMessage> rest;
  Bytes whole;
};

// Cuts an encoded message the way it travels in fragments. The pieces count the body parts alone,
// so the fragment count is one higher for the header; pieces must not be 0.
Fragments split(const Bytes& whole, size_t pieces, uint32_t id = 3) {
  Fragments f;
  f.whole = whole;
  size_t body = whole.size() - 32;
  f.first.identifier = id;
  f.first.fragmentCount = static_cast<uint16_t>(pieces + 1);
  f.first.length = static_cast<uint32_t>(body);
  f.first.raw.assign(whole.begin(), whole.begin() + 32);
  // Rounded up so that the pieces cover the whole body: 100 bytes in 3 pieces give 34, 34 and 32.
  size_t per = (body + pieces - 1) / pieces;
  for (size_t i = 0; i < pieces; ++i) {
    DtxMessage m;
    m.identifier = id;
    m.fragmentCount = f.first.fragmentCount;
    m.fragmentIndex = static_cast<uint16_t>(i + 1);
    // Both limits keep late pieces inside the body. With 5 bytes in 4 pieces of 2, the last starts
    // at 5 and is empty.
    size_t at = std::min(body, i * per), n = std::min(per, body - at);
    m.raw.assign(whole.begin() + 32 + at, whole.begin() + 32 + at + n);
    m.length = static_cast<uint32_t>(n);
    f.rest.push_back(m);
  }
  return f;
}

TEST(DtxFragmentTest, JoinsOnlyWhenEveryFragmentIsIn) {
  Bytes whole = encode(1, archived(DtxValue(std::string("a fragmented payload"))), {}, 3);
  Fragments f = split(whole, 3);
  DtxFragmentAssembler a(f.first);
  EXPECT_FALSE(a.Extract());
  EXPECT_TRUE(a.AddFragment(f.rest[0]));
  EXPECT_TRUE(a.AddFragment(f.rest[2]));  // the last one, while the middle one is missing
  // Having the last index is not enough; completeness depends on all the fragments being in.
  EXPECT_FALSE(a.HasFinished());
  EXPECT_FALSE(a.IsBroken());
  EXPECT_TRUE(a.AddFragment(f.rest[1]));
  ASSERT_TRUE(a.HasFinished());
  Bytes joined = a.Extract().value();
  auto d = decodeDtxMessage(joined).value();
  EXPECT_TRUE(d.rest.empty());
  EXPECT_EQ(*d.message.payload[0].asString(), "a fragmented payload");
  // The header was copied from the unfragmented message, so the joined bytes decode as a single
  // whole message.
  EXPECT_EQ(d.message.fragmentCount, 1);
}

TEST(DtxFragmentTest, RefusesFragmentsThatDoNotFit) {
  Bytes whole = encode(1, archived(DtxValue(std::string("payload"))), {}, 3);
  Fragments f = split(whole, 2);
  DtxFragmentAssembler a(f.first);
  DtxMessage otherCount = f.rest[0];
  otherCount.fragmentCount = 5;
  DtxMessage otherId = f.rest[0];
  otherId.identifier = 4;
  DtxMessage tooLong = f.rest[0];
  // This body is 32 bytes longer than the first fragment announced.
  tooLong.raw.resize(whole.size());
  EXPECT_FALSE(a.AddFragment(otherCount));
  EXPECT_FALSE(a.AddFragment(otherId));
  EXPECT_FALSE(a.AddFragment(tooLong));
  // The header fragment, index 0, was given to the constructor and is not accepted again.
  EXPECT_FALSE(a.AddFragment(f.first));
  // Every fragment in, but a body short of the announced length: never finished.
  DtxMessage shortLast = f.rest[1];
  shortLast.raw.pop_back();
  // The refused fragments left no trace: the proper one for the same index is still accepted.
  EXPECT_TRUE(a.AddFragment(f.rest[0]));
  EXPECT_TRUE(a.AddFragment(shortLast));
  EXPECT_FALSE(a.HasFinished());
  // Broken means that every fragment has arrived but the lengths do not add up, so waiting longer
  // cannot help.
  EXPECT_TRUE(a.IsBroken());
  EXPECT_FALSE(a.Extract());
}

TEST(DtxMessageTest, TextForms) {
  EXPECT_EQ(toString(DtxMessageType::Ack), "Ack");
  EXPECT_EQ(toString(DtxMessageType::Error), "Error");
  // A type without a name is shown by its number in hex.
  EXPECT_EQ(toString(static_cast<DtxMessageType>(0x99)), "type 0x99");
  DtxAuxiliary aux;
  aux.AddInt32(1);
  auto m = decodeDtxMessage(encode(2, archived(DtxValue(std::string("sel"))), aux, 12, 1, 3)).value().message;
  std::string s = m.String();
  EXPECT_NE(s.find("12"), std::string::npos);
  EXPECT_NE(s.find("MethodInvocation"), std::string::npos);
  std::string dbg = m.StringDebug();
  EXPECT_NE(dbg.find("sel"), std::string::npos);
  // The debug form also lists the auxiliary values with their types.
  EXPECT_NE(dbg.find("int32(1)"), std::string::npos);
}

}  // namespace
}  // namespace tovrax::dtx
