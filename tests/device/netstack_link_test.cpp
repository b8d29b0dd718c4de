// The tunnel link endpoint on a socket pair, the dialler's address handling, and the stack against
// a scripted peer that crafts raw packets and reads ours, with a fake clock for the timers.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "base/chan.h"
#include "device/netstack.h"
#include "device/netstack_link.h"

namespace tovrax::netstack {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

struct Recorder : PacketDispatcher {
  Chan<Bytes> got{64};
  void deliverPacket(ByteView p) override { (void)got.trySend(Bytes(p.begin(), p.end())); }
};

Bytes ip6(size_t payload, uint8_t first = 0x60) {
  Bytes p(40 + payload, 0xab);
  p[0] = first;
  p[4] = uint8_t(payload >> 8);
  p[5] = uint8_t(payload);
  return p;
}

TEST(TunnelLink, InboundPacketsWholeWhateverTheirSize) {
  auto [ours, theirs] = socketPair().value();
  Recorder rec;
  TunnelLinkEndpoint ep(std::shared_ptr<Stream>(std::move(ours)), 1280);
  ep.Attach(&rec);
  ep.Attach(&rec);  // a second attach starts nothing more
  EXPECT_EQ(ep.tasksRunning(), 2);
  for (size_t n : {size_t(0), size_t(100), size_t(5000)}) {  // empty, small, beyond the MTU
    ASSERT_TRUE(theirs->write(ip6(n)));
    auto p = rec.got.recv(Context::background().withTimeout(5s));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 40 + n);
  }
  // Packets back to back in one write, one larger than the MTU, then one split across writes:
  // each arrives whole and unchanged.
  Bytes burst;
  std::vector<Bytes> want;
  for (size_t n : {size_t(10), size_t(3000), size_t(7), size_t(1240)}) {
    Bytes p = ip6(n);
    for (size_t i = 40; i < p.size(); i++) p[i] = uint8_t(i * 7 + n);
    want.push_back(p);
    burst.insert(burst.end(), p.begin(), p.end());
  }
  ASSERT_TRUE(theirs->write(burst));
  Bytes split = ip6(600);
  ASSERT_TRUE(theirs->write(ByteView(split).first(20)));
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(theirs->write(ByteView(split).subspan(20)));
  want.push_back(split);
  for (const Bytes& w : want) {
    auto p = rec.got.recv(Context::background().withTimeout(5s));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, w);
  }
  // Outbound: each queued packet is written as it is.
  ASSERT_TRUE(ep.queuePacket(ip6(3)));
  auto back = readExactly(*theirs, 43);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ip6(3));
  // The stream's end ends both tasks.
  ASSERT_TRUE(theirs->close());
  ep.Wait();
  EXPECT_EQ(ep.tasksRunning(), 0);
}

TEST(TunnelLink, NonIpv6PacketStopsReadingAtOnce) {
  auto [ours, theirs] = socketPair().value();
  std::shared_ptr<Stream> link(std::move(ours));
  Recorder rec;
  TunnelLinkEndpoint ep(link, 1280);
  ep.Attach(&rec);
  Bytes v4 = ip6(0, 0x45);
  v4.insert(v4.end(), {'t', 'a', 'i', 'l'});
  ASSERT_TRUE(theirs->write(v4));
  ep.Wait();  // both tasks ended, the stream still open
  EXPECT_TRUE(ep.stopped());
  EXPECT_EQ(rec.got.size(), 0u);
  ASSERT_TRUE(theirs->write(asBytes(std::string_view("more"))));  // the stream itself is left open
  uint8_t b[4];
  EXPECT_TRUE(readFull(*link, b));
}

// A link the test drives by hand: our packets come out of `sent`, crafted ones go in through deliver.
struct ScriptLink : LinkEndpoint {
  uint32_t mtu;
  PacketDispatcher* d = nullptr;
  Chan<Bytes> sent{4096};
  explicit ScriptLink(uint32_t m) : mtu(m) {}
  void Attach(PacketDispatcher* x) override { d = x; }
  uint32_t MTU() const override { return mtu; }
  bool queuePacket(Bytes&& p) override { return sent.trySend(std::move(p)); }
  void setOnSpace(std::function<void()>) override {}
};

struct Seg {
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  uint16_t wnd = 0;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> ws;
  Bytes payload;
  Ip6Addr src, dst;
  uint16_t sport = 0, dport = 0;
};

Seg parse(const Bytes& p) {
  Seg s;
  std::memcpy(s.src.b.data(), p.data() + 8, 16);
  std::memcpy(s.dst.b.data(), p.data() + 24, 16);
  const uint8_t* t = p.data() + 40;
  s.sport = uint16_t(t[0] << 8 | t[1]);
  s.dport = uint16_t(t[2] << 8 | t[3]);
  s.seq = uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7];
  s.ack = uint32_t(t[8]) << 24 | uint32_t(t[9]) << 16 | uint32_t(t[10]) << 8 | t[11];
  size_t doff = size_t(t[12] >> 4) * 4;
  s.flags = t[13];
  s.wnd = uint16_t(t[14] << 8 | t[15]);
  for (size_t i = 20; i < doff;) {
    if (t[i] == 0) break;
    if (t[i] == 1) {
      ++i;
      continue;
    }
    if (t[i] == 2) s.mss = uint16_t(t[i + 2] << 8 | t[i + 3]);
    if (t[i] == 3) s.ws = t[i + 2];
    i += t[i + 1];
  }
  s.payload.assign(p.begin() + 40 + doff, p.end());
  return s;
}

Bytes craft(const Seg& s, bool badChecksum = false) {
  Bytes opts;
  if (s.mss) opts.insert(opts.end(), {2, 4, uint8_t(*s.mss >> 8), uint8_t(*s.mss)});
  if (s.ws) opts.insert(opts.end(), {1, 3, 3, *s.ws});
  size_t tcpLen = 20 + opts.size() + s.payload.size();
  Bytes p(40 + tcpLen);
  p[0] = 0x60;
  p[4] = uint8_t(tcpLen >> 8);
  p[5] = uint8_t(tcpLen);
  p[6] = 6;
  p[7] = 64;
  std::memcpy(p.data() + 8, s.src.b.data(), 16);
  std::memcpy(p.data() + 24, s.dst.b.data(), 16);
  uint8_t* t = p.data() + 40;
  auto w32 = [](uint8_t* q, uint32_t v) {
    q[0] = uint8_t(v >> 24);
    q[1] = uint8_t(v >> 16);
    q[2] = uint8_t(v >> 8);
    q[3] = uint8_t(v);
  };
  t[0] = uint8_t(s.sport >> 8);
  t[1] = uint8_t(s.sport);
  t[2] = uint8_t(s.dport >> 8);
  t[3] = uint8_t(s.dport);
  w32(t + 4, s.seq);
  w32(t + 8, s.ack);
  t[12] = uint8_t((20 + opts.size()) / 4 << 4);
  t[13] = s.flags;
  t[14] = uint8_t(s.wnd >> 8);
  t[15] = uint8_t(s.wnd);
  if (!opts.empty()) std::memcpy(t + 20, opts.data(), opts.size());
  if (!s.payload.empty()) std::memcpy(t + 20 + opts.size(), s.payload.data(), s.payload.size());
  uint8_t ph[8] = {uint8_t(tcpLen >> 24), uint8_t(tcpLen >> 16), uint8_t(tcpLen >> 8), uint8_t(tcpLen), 0, 0, 0, 6};
  uint64_t sum = checksumAdd(0, ByteView(p.data() + 8, 32));
  sum = checksumAdd(sum, ByteView(ph, 8));
  sum = checksumAdd(sum, ByteView(t, tcpLen));
  uint16_t ck = uint16_t(~checksumFold(sum));
  if (badChecksum) ck ^= 1;
  std::memcpy(t + 16, &ck, 2);
  return p;
}

// Our stack at fd00::2 with a scripted peer at fd00::1 port 80.
class ScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    StackOptions o;
    o.clock = &clock_;
    o.initialRto = 1s;
    o.maxRetransmits = 3;
    o.receiveBuffer = 1 << 20;
    stack_ = std::make_unique<NetStack>(o);
    ASSERT_TRUE(stack_->CreateNIC(1, &link_));
    ASSERT_TRUE(stack_->AddAddress(1, us_, 64));
    stack_->SetDefaultRoute(1);
  }
  Seg next() {
    auto p = link_.sent.recv(Context::background().withTimeout(5s));
    EXPECT_TRUE(p) << "no packet from the stack";
    return p ? parse(*p) : Seg{};
  }
  bool quiet() { return !link_.sent.tryRecv().has_value(); }
  void deliver(Seg s, bool bad = false) {
    s.src = peer_;
    s.dst = us_;
    s.sport = 80;
    s.dport = lport_;
    link_.d->deliverPacket(craft(s, bad));
  }
  // Dials and completes the handshake with the given SYN-ACK options; returns the connection.
  std::unique_ptr<TcpConn> connect(std::optional<uint16_t> mss, std::optional<uint8_t> ws, uint16_t wnd = 65535) {
    auto f = std::async(std::launch::async, [&] { return stack_->DialTCP(Context::background(), peer_, 80); });
    syn_ = next();
    lport_ = syn_.sport;
    Seg sa{.flags = SYN | ACK, .seq = peerIss_, .ack = syn_.seq + 1, .wnd = wnd, .mss = mss, .ws = ws};
    deliver(sa);
    auto c = f.get();
    EXPECT_TRUE(c) << c.error().text();
    Seg ack = next();
    EXPECT_EQ(ack.flags, ACK);
    EXPECT_EQ(ack.ack, peerIss_ + 1);
    return c ? std::move(*c) : nullptr;
  }

  FakeClock clock_;
  ScriptLink link_{9000};
  std::unique_ptr<NetStack> stack_;
  Ip6Addr us_ = *parseIp("fd00::2"), peer_ = *parseIp("fd00::1");
  uint16_t lport_ = 0;
  uint32_t peerIss_ = 0xfffffff0;  // sequence numbers wrap during the test
  Seg syn_;
};

TEST_F(ScriptedPeer, SynOffersMssFromMtuAndWindowScaleAndIsRetransmitted) {
  auto f = std::async(std::launch::async, [&] { return stack_->DialTCP(Context::background(), peer_, 80); });
  Seg syn = next();
  EXPECT_EQ(syn.flags, SYN);
  EXPECT_EQ(syn.mss, std::optional<uint16_t>(9000 - 60));
  ASSERT_TRUE(syn.ws.has_value());
  EXPECT_GE(uint32_t(65535) << *syn.ws, 1u << 20);  // the scale covers the receive buffer
  ASSERT_TRUE(clock_.waitForPending(1));  // the dialling thread arms the timer after sending
  clock_.advance(999ms);
  EXPECT_TRUE(quiet());
  clock_.advance(1ms);
  Seg again = next();
  EXPECT_EQ(again.flags, SYN);
  EXPECT_EQ(again.seq, syn.seq);
  lport_ = syn.sport;
  deliver({.flags = RST | ACK, .seq = 0, .ack = syn.seq + 1});
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errConnRefused));
}

TEST_F(ScriptedPeer, SegmentsFollowPeerMssAndScaledWindow) {
  // Window field 4 scaled by 2^8: 1024 bytes may be in flight; the peer's MSS is 500.
  auto c = connect(500, 8);
  ASSERT_TRUE(c);
  deliver({.flags = ACK, .seq = peerIss_ + 1, .ack = syn_.seq + 1, .wnd = 4});
  Bytes data(3000, 'd');
  ASSERT_TRUE(c->write(data));
  Seg s1 = next(), s2 = next();
  EXPECT_EQ(s1.payload.size(), 500u);
  EXPECT_EQ(s2.payload.size(), 500u);
  // The 24 bytes left in the window wait: no small segment while data is in flight.
  EXPECT_TRUE(quiet());
  deliver({.flags = ACK, .seq = peerIss_ + 1, .ack = syn_.seq + 1 + 1000, .wnd = 64});
  uint32_t more = 0;
  while (more < 2000) {
    Seg s = next();
    EXPECT_EQ(s.payload.size(), 500u);
    more += uint32_t(s.payload.size());
  }
  EXPECT_TRUE(quiet());
}

TEST_F(ScriptedPeer, RetransmitsOnTimeoutThenGivesUp) {
  auto c = connect(1000, 7);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(asBytes("hello")));
  Seg first = next();
  EXPECT_EQ(asText(first.payload), "hello");
  EXPECT_TRUE(first.flags & PSH);
  clock_.advance(200ms);  // the handshake measured no delay: the minimum RTO applies
  Seg again = next();
  EXPECT_EQ(again.seq, first.seq);
  EXPECT_EQ(asText(again.payload), "hello");
  // An acknowledgement stops the timer.
  deliver({.flags = ACK, .seq = peerIss_ + 1, .ack = first.seq + 5, .wnd = 1000});
  clock_.advance(10s);
  EXPECT_TRUE(quiet());
  // Unacknowledged for good: after the retries the connection times out and resets the peer.
  ASSERT_TRUE(c->write(asBytes("lost")));
  (void)next();
  for (int i = 0; i < 10 && !quiet(); ++i) (void)next();
  for (int i = 0; i < 8; ++i) clock_.advance(60s);
  uint8_t b[4];
  auto r = c->read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errConnTimedOut)) << r.error().text();
}

TEST_F(ScriptedPeer, FastRetransmitAfterThreeDuplicateAcks) {
  auto c = connect(100, 7);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(Bytes(400, 'x')));
  std::vector<Seg> segs;
  for (int i = 0; i < 4; ++i) segs.push_back(next());
  uint32_t base = segs[0].seq;
  // The first only updates the window; three unchanged ones follow.
  for (int i = 0; i < 4; ++i) deliver({.flags = ACK, .seq = peerIss_ + 1, .ack = base, .wnd = 1000});
  Seg re = next();  // no timer needed
  EXPECT_EQ(re.seq, base);
  EXPECT_EQ(re.payload.size(), 100u);
}

TEST_F(ScriptedPeer, InboundDataChecksOrderAndChecksum) {
  auto c = connect(1000, 7);
  ASSERT_TRUE(c);
  uint32_t seq = peerIss_ + 1;
  // A segment with a bad checksum is dropped without an answer.
  uint64_t dropped = stack_->droppedPackets();
  deliver({.flags = ACK | PSH, .seq = seq, .ack = syn_.seq + 1, .wnd = 1000, .payload = toBytes("bad")}, true);
  EXPECT_EQ(stack_->droppedPackets(), dropped + 1);
  EXPECT_TRUE(quiet());
  // Out of order: a duplicate ACK for what is missing; nothing is delivered yet.
  deliver({.flags = ACK, .seq = seq + 5, .ack = syn_.seq + 1, .wnd = 1000, .payload = toBytes("world")});
  EXPECT_EQ(next().ack, seq);
  deliver({.flags = ACK | PSH, .seq = seq, .ack = syn_.seq + 1, .wnd = 1000, .payload = toBytes("hello")});
  EXPECT_EQ(next().ack, seq + 5);
  deliver({.flags = ACK | PSH | FIN, .seq = seq + 5, .ack = syn_.seq + 1, .wnd = 1000, .payload = toBytes("world")});
  EXPECT_EQ(next().ack, seq + 11);  // data and FIN
  auto all = readAll(*c, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(toString(*all), "helloworld");
  // Our FIN follows the close; the peer's ACK of it ends the connection.
  ASSERT_TRUE(c->close());
  Seg fin = next();
  EXPECT_TRUE(fin.flags & FIN);
  deliver({.flags = ACK, .seq = seq + 11, .ack = fin.seq + 1, .wnd = 1000});
  EXPECT_TRUE(quiet());
}

// A burst delivered by a batching link: one ACK at its end for everything, or one as soon as the
// burst grows past the limit; the data is all readable after the flush.
TEST_F(ScriptedPeer, BurstIsAcknowledgedOnceAtItsEnd) {
  auto c = connect(1000, 7);
  ASSERT_TRUE(c);
  uint32_t seq = peerIss_ + 1;
  auto batched = [&](uint32_t at, std::string_view text) {
    Seg s{.flags = ACK | PSH, .seq = at, .ack = syn_.seq + 1, .wnd = 1000, .payload = toBytes(text)};
    s.src = peer_;
    s.dst = us_;
    s.sport = 80;
    s.dport = lport_;
    Bytes p = craft(s, false);
    auto buf = std::unique_ptr<uint8_t[]>(new uint8_t[p.size()]);
    std::memcpy(buf.get(), p.data(), p.size());
    link_.d->deliverBatched(std::move(buf), p.size());
  };
  for (int i = 0; i < 5; ++i) batched(seq + uint32_t(i) * 4, "abcd");
  EXPECT_TRUE(quiet());
  link_.d->flushDeliveries();
  EXPECT_EQ(next().ack, seq + 20);
  EXPECT_TRUE(quiet());
  link_.d->flushDeliveries();  // nothing held: nothing sent
  EXPECT_TRUE(quiet());
  uint8_t buf[64];
  auto n = c->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20u);
  // A long burst is acknowledged before its end, at the limit.
  seq += 20;
  for (int i = 0; i < 16; ++i) batched(seq + uint32_t(i), "x");
  EXPECT_EQ(next().ack, seq + 16);
  link_.d->flushDeliveries();
  EXPECT_TRUE(quiet());
}

TEST_F(ScriptedPeer, UnknownConnectionsAreReset) {
  lport_ = 4444;
  deliver({.flags = ACK, .seq = 7, .ack = 1234, .wnd = 1});
  Seg r = next();
  EXPECT_EQ(r.flags, RST);
  EXPECT_EQ(r.seq, 1234u);
  deliver({.flags = SYN, .seq = 99, .wnd = 1});  // nothing listens on 4444
  Seg r2 = next();
  EXPECT_EQ(r2.flags, RST | ACK);
  EXPECT_EQ(r2.ack, 100u);
  // Packets for another address, or not TCP, are dropped.
  uint64_t dropped = stack_->droppedPackets();
  Seg other{.flags = SYN, .seq = 1};
  other.src = peer_;
  other.dst = *parseIp("fd00::9");
  link_.d->deliverPacket(craft(other));
  link_.d->deliverPacket(ip6(8));
  link_.d->deliverPacket(Bytes(30, 0x60));
  EXPECT_EQ(stack_->droppedPackets(), dropped + 3);
  EXPECT_TRUE(quiet());
}

TEST(TunnelDialer, AddressesAreLiteralAndPortsInRange) {
  auto [ours, theirs] = socketPair().value();
  std::shared_ptr<Stream> link(std::move(ours));
  auto made = newTunnelNetStack(Context::background(), link, "fd00::2", 1280);
  ASSERT_TRUE(made);
  struct Case {
    const char* network;
    const char* address;
    const char* names;
  } cases[] = {
      {"tcp", "localhost:80", "localhost"},    {"udp", "[fd00::1]:80", "udp"},
      {"tcp", "[fd00::1]:8x", "8x"},           {"tcp", "[fd00::1]:0", "\"0\""},
      {"tcp", "[fd00::1]:65536", "65536"},     {"tcp", "fd00::1:80", "too many colons"},
      {"tcp", "[fd00::1]", "missing port"},    {"tcp", "[fd00::1]:", "\"\""},
  };
  for (auto& c : cases) {
    auto r = made->stack->DialContext(Context::background(), c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_NE(r.error().text().find(c.names), std::string::npos) << r.error().text();
  }
  // An IPv4 literal is dialled as its IPv4-mapped IPv6 address.
  std::thread peer([s = theirs.get()] {
    auto head = readExactly(*s, 40);
    ASSERT_TRUE(head);
    Ip6Addr dst;
    std::memcpy(dst.b.data(), head->data() + 24, 16);
    EXPECT_EQ(dst.text(), "::ffff:10.0.0.1");
    (void)s->close();
  });
  auto r = made->stack->DialContext(Context::background().withTimeout(200ms), "tcp4", "10.0.0.1:80");
  peer.join();
  EXPECT_FALSE(r);
}

TEST(TunnelDialer, BadLocalAddressLeavesTheStreamToTheCaller) {
  auto [ours, theirs] = socketPair().value();
  std::shared_ptr<Stream> link(std::move(ours));
  auto made = newTunnelNetStack(Context::background(), link, "fd00::zz", 1280);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("fd00::zz"), std::string::npos);
  ASSERT_TRUE(theirs->write(asBytes("ok")));
  auto got = readExactly(*link, 2);  // nobody else reads it
  ASSERT_TRUE(got);
  EXPECT_EQ(toString(*got), "ok");
}

}  // namespace
}  // namespace tovrax::netstack
