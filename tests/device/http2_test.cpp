#include "device/http2.h"

#include <gtest/gtest.h>

#include <thread>

#include "device/http2_protocol.h"

namespace tovrax::http2 {
namespace {

Bytes hex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ' && c != '|') clean.push_back(c);
  return fromHex(clean).value();
}

Bytes frame(uint8_t type, uint8_t flags, uint32_t id, ByteView payload = {}) {
  ByteWriter w;
  w.beN(payload.size(), 3).u8(type).u8(flags).be32(id).bytes(payload);
  return w.data();
}

// The device end of a connection: reads what we wrote, sends frames back.
struct Peer {
  StreamPtr ours, theirs;
  Peer() {
    auto p = socketPair().value();
    ours = std::move(p.first);
    theirs = std::move(p.second);
  }
  Bytes expect(size_t n) { return readExactly(*theirs, n).value(); }
  void send(const Bytes& b) { ASSERT_TRUE(writeAll(*theirs, b)); }
};

std::unique_ptr<RemoteXpcConnection> connectWith(Peer& peer, const Bytes& firstFrame, Bytes* startup = nullptr) {
  peer.send(firstFrame);
  auto c = RemoteXpcConnection::connect(std::move(peer.ours));
  EXPECT_TRUE(c) << c.error().text();
  Bytes got = peer.expect(kConnectionPreface.size() + 21 + 13);
  if (startup) *startup = got;
  return std::move(*c);
}

TEST(Http2, StartupBytesAndSettingsAnswer) {
  Peer peer;
  Bytes startup;
  auto c = connectWith(peer, frame(kTypeSettings, 0, 0), &startup);
  Bytes want = toBytes(kConnectionPreface);
  auto rest = hex("00000C040000000000 | 000300000064000400100000 | 000004080000000000 | 000F0001");
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(toHex(startup), toHex(want));
  EXPECT_EQ(toHex(peer.expect(9)), "000000040100000000");
}

TEST(Http2, FirstDataFrameIsDroppedAndSettingsAckIgnored) {
  Peer peer;
  auto c = connectWith(peer, frame(kTypeData, 0, 1, toBytes("lost")));
  // Nothing was answered: the next bytes we see are the ones we cause now.
  ASSERT_TRUE(c->sendOnStream(toBytes("x"), 1));
  EXPECT_EQ(toHex(peer.expect(9)), "000000010400000001");
}

TEST(Http2, HeadersOncePerStreamThenData) {
  Peer peer;
  auto c = connectWith(peer, frame(kTypeSettings, kFlagAck, 0));
  ASSERT_TRUE(c->sendOnStream(toBytes("ab"), 1));
  EXPECT_EQ(toHex(peer.expect(9 + 11)), toHex(hex("000000010400000001 000002000000000001 6162")));
  ASSERT_TRUE(c->sendOnStream(toBytes("c"), 1));
  EXPECT_EQ(toHex(peer.expect(10)), toHex(hex("000001000000000001 63")));
  // An empty write on stream 3 still sends HEADERS and an empty DATA frame.
  auto n = c->sendOnStream({}, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(toHex(peer.expect(18)), toHex(hex("000000010400000003 000000000000000003")));
  // Other streams cannot carry XPC messages, and nothing is sent for them.
  EXPECT_FALSE(c->sendOnStream(toBytes("z"), 5));
}

TEST(Http2, DataIsBufferedPerStreamAndAcknowledged) {
  Peer peer;
  auto c = connectWith(peer, frame(kTypeSettings, kFlagAck, 0));
  peer.send(frame(kTypeData, 0, 3, toBytes("0123456789")));
  peer.send(frame(kTypeData, 0, 1, toBytes("one")));
  uint8_t buf[16];
  auto n = c->receiveFromStream(buf, 1);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "one");
  // The stream-3 frame read on the way was acknowledged on stream 0 and 3, and the stream-1 one too.
  EXPECT_EQ(toHex(peer.expect(26)), toHex(hex("000004080000000000 0000000A 000004080000000003 0000000A")));
  // Stream 3's bytes come from the buffer, four at a time as asked.
  std::span<uint8_t> four(buf, 4);
  n = c->receiveFromStream(four, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "0123");
  n = c->receiveFromStream(buf, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "456789");
  // An empty DATA frame produces no window update.
  peer.send(frame(kTypeData, 0, 1));
  peer.send(frame(kTypeData, 0, 1, toBytes("z")));
  n = c->receiveFromStream(buf, 1);
  EXPECT_EQ(*n, 1u);
}

TEST(Http2, PaddingPingAndPeerErrors) {
  Peer peer;
  auto c = connectWith(peer, frame(kTypeSettings, kFlagAck, 0));
  // A padded frame gives only its data; the window counts the whole frame.
  peer.send(frame(kTypeData, kFlagPadded, 1, hex("02 6869 0000")));
  uint8_t buf[16];
  auto n = c->receiveFromStream(buf, 1);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hi");
  peer.expect(26);
  // A ping is answered with its payload; a ping acknowledgement is not.
  peer.send(frame(kTypePing, 0, 0, hex("0102030405060708")));
  peer.send(frame(kTypePing, kFlagAck, 0, hex("0000000000000000")));
  peer.send(frame(kTypeData, 0, 1, toBytes("k")));
  n = c->receiveFromStream(buf, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(toHex(peer.expect(17)), toHex(hex("000008060100000000 0102030405060708")));
  peer.expect(26);
  // Padding longer than the frame is a protocol error.
  peer.send(frame(kTypeData, kFlagPadded, 1, hex("05 61")));
  auto bad = c->receiveFromStream(buf, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(errProtocol));
  peer.send(frame(kTypeRstStream, 0, 3, hex("00000000")));
  auto rst = c->receiveFromStream(buf, 1);
  ASSERT_FALSE(rst);
  EXPECT_NE(rst.error().text().find("stream 3"), std::string::npos);
  peer.send(frame(kTypeGoAway, 0, 0, hex("0000000000000000")));
  auto gone = c->receiveFromStream(buf, 1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(errConnectionClosed));
}

TEST(Http2, UnopenedStreamsAreBounded) {
  Peer peer;
  auto c = connectWith(peer, frame(kTypeSettings, kFlagAck, 0));
  std::thread drain([&] {
    Bytes sink(1 << 16);
    while (true) {
      auto r = peer.theirs->read(sink);
      if (!r || *r == 0) break;
    }
  });
  Bytes big(kMaxFramePayload / 4, 'x');
  std::thread feed([&] {
    for (int i = 0; i < 8; ++i)
      if (!writeAll(*peer.theirs, frame(kTypeData, 0, 9, big))) break;
  });
  uint8_t buf[4];
  auto r = c->receiveFromStream(buf, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errProtocol));
  c->close();
  peer.theirs->close();
  feed.join();
  drain.join();
}

TEST(Http2, FileStreams) {
  Peer peer;
  auto c = connectWith(peer, frame(kTypeSettings, kFlagAck, 0));
  EXPECT_FALSE(c->readFileStream(7, 4));  // no buffer yet
  ASSERT_TRUE(c->openFileStream(7));
  EXPECT_EQ(toHex(peer.expect(9)), "000000010400000007");
  auto empty = c->readFileStream(7, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(c->readFileStream(7, -1));
  peer.send(frame(kTypeData, 0, 7, toBytes("abcdef")));
  auto got = c->readFileStream(7, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(toString(*got), "abcd");
  auto restOf = c->readFileStream(7, 2);
  EXPECT_EQ(toString(*restOf), "ef");
}

TEST(Http2, FramerLimits) {
  auto [a, b] = memoryPipe(64);
  Framer f(*a);
  const uint32_t odd[] = {3, 100, 4};
  auto st = f.writeSettings(odd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errOddSettings));
  // A frame whose payload stops short reports the frame-read error with the length.
  auto [c, d] = memoryPipe(64);
  ASSERT_TRUE(writeAll(*c, hex("000010000000000001 6162")));
  c->close();
  Framer reader(*d);
  auto fr = reader.readFrame();
  ASSERT_FALSE(fr);
  EXPECT_TRUE(fr.error().is(errFrameRead));
  EXPECT_NE(fr.error().text().find("16"), std::string::npos);
}

}  // namespace
}  // namespace tovrax::http2
