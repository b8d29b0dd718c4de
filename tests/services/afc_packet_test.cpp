// Packet framing of the file-service client, against a raw peer on a socket pair: the reply is put
// into the socket before the client asks, and the request is read back afterwards.
#include <gtest/gtest.h>

#include "base/stream.h"
#include "services/afc.h"

namespace tovrax {
namespace {

using namespace afc;

// Takes both length fields from the caller instead of working them out, so the malformed cases can
// announce lengths that disagree with each other or with the bytes that follow. The header is five
// little-endian 64-bit words, 40 bytes in all.
Bytes frameBytes(uint64_t magic, uint64_t entire, uint64_t thisLen, uint64_t number, uint64_t opcode, ByteView rest) {
  ByteWriter w;
  w.le64(magic).le64(entire).le64(thisLen).le64(number).le64(opcode).bytes(rest);
  return w.take();
}

// Builds a well-formed reply: "this length" covers the header and data, "entire length" adds the
// payload. With 8 data bytes and 100 payload bytes the two fields hold 48 and 148.
Bytes reply(uint64_t opcode, ByteView data, ByteView payload = {}) {
  Bytes rest(data.begin(), data.end());
  rest.insert(rest.end(), payload.begin(), payload.end());
  return frameBytes(kMagic, 40 + data.size() + payload.size(), 40 + data.size(), 0, opcode, rest);
}

// The code travels as one 64-bit word in the data part, so both length fields are 48 and the
// payload is empty.
Bytes statusReply(uint64_t code) {
  ByteWriter w;
  w.le64(code);
  return reply(kOpStatus, w.view());
}

// One thread plays both ends, relying on the socket to buffer what the other end has not read yet.
// A client call without a queued reply would have nothing to read, and a request that is not
// drained stays in front of the next one.
class AfcPacketTest : public ::testing::Test {
 protected:
  // Also called directly by the table tests: assigning a new peer and client drops the old pair
  // along with any bytes still in it.
  void SetUp() override {
    auto pair = socketPair();
    ASSERT_TRUE(pair) << pair.error().text();
    peer = std::move(pair->second);
    client = std::make_unique<AfcClient>(std::move(pair->first));
  }
  // A failed ASSERT returns from this helper only, so the calling test carries on after it.
  void peerSends(ByteView b) { ASSERT_TRUE(peer->write(b)); }
  // Takes the oldest unread request off the peer's end. On a read error it records the failure and
  // returns an empty frame, so the caller's comparisons still run instead of dereferencing an
  // error.
  AfcFrame request() {
    auto f = readAfcFrame(*peer);
    EXPECT_TRUE(f) << f.error().text();
    return f ? *f : AfcFrame{};
  }

  StreamPtr peer;
  std::unique_ptr<AfcClient> client;
};

TEST_F(AfcPacketTest, RequestsAreNumberedFromOneWhateverTheRepliesCarry) {
  for (int i = 0; i < 3; i++) {
    Bytes r = statusReply(0);
    // Magic and the two lengths fill bytes 0 to 23, so byte 24 is the lowest byte of the number
    // field.
    r[24] = 77;  // the reply's own number is not looked at
    peerSends(r);
  }
  ASSERT_TRUE(client->MkDir("/a"));
  ASSERT_TRUE(client->Remove("/a"));
  ASSERT_TRUE(client->MkDir("/b"));
  // None of the three requests has been drained yet, so they come out here in the order they were
  // sent.
  for (uint64_t want = 1; want <= 3; want++) EXPECT_EQ(request().number, want);
  EXPECT_EQ(client->packetsSent(), 3u);
}

TEST_F(AfcPacketTest, RequestWithoutDataOrPayloadIsTheHeaderAlone) {
  peerSends(reply(kOpData, {}));
  ASSERT_TRUE(client->DeviceInfo());
  uint8_t header[40];
  // Reads the raw bytes rather than going through readAfcFrame, because the two length fields on
  // the wire are what is being checked.
  ASSERT_TRUE(readFull(*peer, header));
  Cursor c(ByteView(header, 40));
  EXPECT_EQ(c.le64(), kMagic);
  EXPECT_EQ(c.le64(), 40u);  // entire length
  EXPECT_EQ(c.le64(), 40u);  // this length
  EXPECT_EQ(c.le64(), 1u);
  EXPECT_EQ(c.le64(), kOpGetDeviceInfo);
  // Nothing follows the header.
  ASSERT_TRUE(peer->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  uint8_t more;
  // A timeout, unlike an end of stream, shows that the client is still connected and simply sent
  // no more. The deadline keeps this read from waiting forever.
  auto r = peer->read(std::span<uint8_t>(&more, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));
}

TEST_F(AfcPacketTest, RequestEncodings) {
  // Each operation's opcode and data, and the byte layout of the paths (some end in a zero byte,
  // some do not).
  auto le = [](std::initializer_list<uint64_t> vs) {
    ByteWriter w;
    for (uint64_t v : vs) w.le64(v);
    return w.take();
  };
  // Takes a string_view so that the zero bytes inside "sv" literals survive; a plain C string
  // would end at the first one. For Open the result is 8 bytes of mode and then "/f" with its zero
  // byte, 11 in all.
  auto cat = [](Bytes a, std::string_view s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
  };
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::function<void(AfcClient&)> call;
    Bytes reply;
    uint64_t opcode;
    Bytes data;
  };
  Bytes openReply = reply(kOpFileOpenResult, le({9}));
  // Wraps handle 9 without an Open exchange, so the Truncate, Lock and Close cases can expect 9 as
  // their first data word.
  AfcFile f9(client.get(), 9);
  std::vector<Case> cases = {
      {"List", [](AfcClient& c) { (void)c.List("/d"); }, reply(kOpData, {}), kOpReadDir, toBytes("/d")},
      {"Remove", [](AfcClient& c) { (void)c.Remove("/f"); }, statusReply(0), kOpRemovePath, toBytes("/f")},
      {"RemoveAll", [](AfcClient& c) { (void)c.RemoveAll("/f"); }, statusReply(0), kOpRemovePathAndContents,
       toBytes("/f")},
      {"Stat", [](AfcClient& c) { (void)c.Stat("/f"); }, reply(kOpData, {}), kOpGetFileInfo, toBytes("/f")},
      {"MkDir", [](AfcClient& c) { (void)c.MkDir("/d"); }, statusReply(0), kOpMakeDir, toBytes("/d\0"sv)},
      {"Open", [](AfcClient& c) { (void)c.Open("/f", kModeReadWrite); }, openReply, kOpFileOpen,
       cat(le({2}), "/f\0"sv)},
      {"Rename", [](AfcClient& c) { (void)c.Rename("/a", "/b"); }, statusReply(0), kOpRenamePath,
       toBytes("/a\0/b\0"sv)},
      {"MakeLink", [](AfcClient& c) { (void)c.MakeLink(kLinkSymbolic, "t", "/l"); }, statusReply(0), kOpMakeLink,
       cat(le({2}), "t\0/l\0"sv)},
      {"SetFileTime", [](AfcClient& c) { (void)c.SetFileTime("/f", 1234); }, statusReply(0), kOpSetFileTime,
       cat(le({1234}), "/f\0"sv)},
      {"Truncate", [&](AfcClient&) { (void)f9.Truncate(5); }, statusReply(0), kOpFileSetSize, le({9, 5})},
      {"Lock", [&](AfcClient&) { (void)f9.Lock(6); }, statusReply(0), kOpFileLock, le({9, 6})},
      {"Close", [&](AfcClient&) { (void)f9.Close(); }, statusReply(0), kOpFileClose, le({9})},
  };
  // All cases share one connection, so each round has to queue exactly one reply and drain exactly
  // one request. Otherwise the next case would compare its neighbour's bytes.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peerSends(c.reply);
    c.call(*client);
    AfcFrame req = request();
    EXPECT_EQ(req.opcode, c.opcode);
    EXPECT_EQ(req.data, c.data);
    EXPECT_TRUE(req.payload.empty());
  }
}

TEST_F(AfcPacketTest, StatusCodes) {
  struct Case {
    uint64_t code;
    const char* text;  // nullptr: success
  };
  // Codes 24, 29 and 34 have no text of their own and fall back to one that holds the number, so
  // an unfamiliar code still reaches the user.
  Case cases[] = {
      {0, nullptr},
      {1, "afc: unknown"},
      {8, "afc: object not found"},
      {10, "afc: permission denied"},
      {19, "afc: operation would block"},
      {24, "afc: status code 24"},
      {29, "afc: status code 29"},
      {33, "afc: directory not empty"},
      {34, "afc: status code 34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    peerSends(statusReply(c.code));
    Status r = client->MkDir("/d");
    (void)request();
    if (!c.text) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // Has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(r.error().as<AfcError>(), nullptr);
    EXPECT_EQ(r.error().as<AfcError>()->Code, c.code);
    // Still recognised by type and code after callers wrap it.
    EXPECT_TRUE(isAfcCode(wrap("copy", r.error()), c.code));
  }
}

TEST_F(AfcPacketTest, StatusErrorLeavesTheStreamInStep) {
  peerSends(statusReply(kStatusObjectNotFound));
  // The names go in the payload, with the data part empty. The explicit length 4 keeps both zero
  // bytes. If the failed Stat had read too much or too little, List would start in the wrong place
  // and not find this header.
  peerSends(reply(kOpData, {}, asBytes(std::string_view("a\0b\0", 4))));
  EXPECT_FALSE(client->Stat("/missing"));
  auto names = client->List("/");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(AfcPacketTest, MalformedReplies) {
  ByteWriter code;
  code.le64(0);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;  // substring of the error
  };
  // The oversized case leaves kMaxPacketLength + 1 bytes after the 40-byte header, and none of
  // them are sent, so the refusal has to come from the length field alone. The last case has
  // consistent lengths of 44 but only 4 of the 8 bytes a code needs.
  std::vector<Case> cases = {
      {"bad magic", frameBytes(0x1122334455667788ULL, 40, 40, 0, kOpData, {}),
       "bad packet magic 1234605616436508552"},
      {"this length 39", frameBytes(kMagic, 40, 39, 0, kOpData, {}), "this length 39, entire length 40"},
      {"this length above entire", frameBytes(kMagic, 40, 48, 0, kOpStatus, code.view()),
       "this length 48, entire length 40"},
      {"announces more than the cap", frameBytes(kMagic, kMaxPacketLength + 41, 40, 0, kOpData, {}),
       "packet too large"},
      {"status without a code", reply(kOpStatus, Bytes{1, 0, 0, 0}), "status reply without a status code"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rejected reply may leave unread bytes behind, so each case gets a fresh connection.
    SetUp();
    peerSends(c.bytes);
    auto r = client->DeviceInfo();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
}

// The lower bound of the length check: 40 and 40 is accepted, while "this length" 39 is refused in
// MalformedReplies. With no pairs to parse, the fields keep their defaults.
TEST_F(AfcPacketTest, EmptyReplyOfFortyBytesIsValid) {
  peerSends(frameBytes(kMagic, 40, 40, 0, kOpData, {}));
  auto info = client->DeviceInfo();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, AfcDeviceInfo{});
}

TEST_F(AfcPacketTest, ReplyCutShort) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;
  };
  // 148 bytes: 40 of header, 8 of data, 100 of payload. The cuts at 10, 44 and 147 bytes therefore
  // fall inside the header, inside the data and one byte before the end of the payload.
  Bytes full = reply(kOpData, Bytes(8, 1), Bytes(100, 2));
  std::vector<Case> cases = {
      {"no reply at all", {}, "afc: read packet header: EOF"},
      {"part of the header", Bytes(full.begin(), full.begin() + 10), "afc: read packet header: unexpected EOF"},
      {"part of the data", Bytes(full.begin(), full.begin() + 44), "afc: read packet data: unexpected EOF"},
      {"part of the payload", Bytes(full.begin(), full.end() - 1), "afc: read packet payload: unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.bytes.empty()) peerSends(c.bytes);
    // Closes only the sending direction. The client can still write its request, then meets the
    // end of the stream instead of waiting; a full close could make the write fail first, which is
    // a different error.
    ASSERT_TRUE(static_cast<FdStream&>(*peer).closeWrite());
    auto r = client->List("/");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
}

TEST_F(AfcPacketTest, WriteFailureIsReportedAndNothingIsRead) {
  ASSERT_TRUE(peer->close());
  Status r = client->MkDir("/d");
  ASSERT_FALSE(r);
  // rfind with position 0 is a prefix test. The prefix shows that the error came from sending, not
  // from waiting for a reply.
  EXPECT_EQ(r.error().text().rfind("afc: write packet: ", 0), 0u) << r.error().text();
}

TEST(AfcFrameTest, WriterNamesThePartThatFailed) {
  // A stream that accepts `okWrites` writes and then fails.
  struct FailingStream : Stream {
    int okWrites;
    explicit FailingStream(int n) : okWrites(n) {}
    Result<size_t> read(std::span<uint8_t>) override { return size_t(0); }
    // The count is tested before it drops: with okWrites 1 the first write passes and the second
    // fails. As header, data and payload are written one after the other, the count picks the part
    // that breaks.
    Status write(ByteView) override { return okWrites-- > 0 ? ok() : fail("broken pipe"); }
    Status close() override { return ok(); }
    Status setReadDeadline(TimePoint) override { return ok(); }
    Status setWriteDeadline(TimePoint) override { return ok(); }
  };
  // Both parts are non-empty so that each has a write of its own to fail.
  Bytes d{1}, p{2};
  const char* want[] = {"afc: write packet header: broken pipe", "afc: write packet data: broken pipe",
                        "afc: write packet payload: broken pipe"};
  for (int i = 0; i < 3; i++) {
    FailingStream s(i);
    Status r = writeAfcFrame(s, 1, kOpFileWrite, d, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want[i]);
  }
}

TEST_F(AfcPacketTest, OpenReplyWithoutHandleFails) {
  // A handle takes 8 bytes and only 3 arrive.
  peerSends(reply(kOpFileOpenResult, Bytes{1, 2, 3}));
  auto r = client->Open("/f", kModeReadOnly);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "afc: open reply without a file handle");
}

TEST_F(AfcPacketTest, AnyNonStatusReplyCountsAsSuccess) {
  // The reply's opcode is not compared with the request's.
  peerSends(reply(kOpData, {}));
  EXPECT_TRUE(client->MkDir("/d"));
}

TEST(AfcFrameTest, ReaderRoundTripsWhatTheWriterWrote) {
  auto pair = socketPair();
  ASSERT_TRUE(pair);
  // The writer finishes before the reader starts on the same thread, so the whole frame, 40 + 3 +
  // 70000 bytes, has to fit in the socket's buffer. A much larger payload could block the test in
  // the write.
  Bytes data{1, 2, 3}, payload(70000, 7);
  ASSERT_TRUE(writeAfcFrame(*pair->first, 42, kOpFileWrite, data, payload));
  auto f = readAfcFrame(*pair->second);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->number, 42u);
  EXPECT_EQ(f->opcode, kOpFileWrite);
  EXPECT_EQ(f->data, data);
  EXPECT_EQ(f->payload, payload);
}

}  // namespace
}  // namespace tovrax
