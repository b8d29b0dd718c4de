// The user-space IPv6/TCP stack: two stacks joined back to back over a socket pair (one dialling,
// one listening), and one stack against a scripted peer that crafts and checks raw packets.
#include "device/netstack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "base/chan.h"
#include "device/netstack_link.h"

namespace tovrax::netstack {
namespace {

using namespace std::chrono_literals;

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = uint8_t(r());
  return b;
}

// Two stacks on the two ends of a socket pair: the client at fd00::2, the server at fd00::1.
struct StackPair {
  std::shared_ptr<TunnelNetStack> client, server;
  std::shared_ptr<Stream> clientLink, serverLink;
  explicit StackPair(uint32_t mtu = 16000, StackOptions o = {}) {
    auto [a, b] = socketPair().value();
    clientLink = std::shared_ptr<Stream>(std::move(a));
    serverLink = std::shared_ptr<Stream>(std::move(b));
    client = newTunnelNetStack(Context::background(), clientLink, "fd00::2", mtu, o).value().stack;
    server = newTunnelNetStack(Context::background(), serverLink, "fd00::1", mtu, o).value().stack;
  }
};

const Ip6Addr kServer = *parseIp("fd00::1");

TEST(NetStack, ConnectExchangeAndCloseFromEitherSide) {
  for (bool clientCloses : {true, false}) {
    SCOPED_TRACE(clientCloses ? "client closes" : "server closes");
    StackPair p;
    auto l = p.server->stack().ListenTCP(5000).value();
    std::unique_ptr<TcpConn> srv;
    std::thread acc([&] { srv = l->accept().value(); });
    auto cli = p.client->stack().DialTCP(Context::background(), kServer, 5000);
    ASSERT_TRUE(cli) << cli.error().text();
    acc.join();
    EXPECT_EQ((*cli)->remoteAddr(), "[fd00::1]:5000");
    EXPECT_EQ(srv->remoteAddr().substr(0, 10), "[fd00::2]:");

    ASSERT_TRUE((*cli)->write(asBytes("ping")));
    uint8_t buf[16];
    ASSERT_TRUE(readFull(*srv, std::span(buf, 4)));
    EXPECT_EQ(asText(ByteView(buf, 4)), "ping");
    ASSERT_TRUE(srv->write(asBytes("pong!")));
    ASSERT_TRUE(readFull(**cli, std::span(buf, 5)));
    EXPECT_EQ(asText(ByteView(buf, 5)), "pong!");

    Stream& closer = clientCloses ? static_cast<Stream&>(**cli) : *srv;
    Stream& other = clientCloses ? static_cast<Stream&>(*srv) : **cli;
    ASSERT_TRUE(closer.close());
    auto n = other.read(buf);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 0u);  // end of stream
    auto after = closer.read(buf);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(errClosed));
  }
}

TEST(NetStack, BulkBothWaysAtOnce) {
  // Larger than both buffers, so windows fill and reopen; a small MTU gives many segments.
  for (uint32_t mtu : {1280u, 16000u}) {
    SCOPED_TRACE(mtu);
    StackOptions o;
    o.receiveBuffer = 256 << 10;
    o.sendBuffer = 128 << 10;
    StackPair p(mtu, o);
    auto l = p.server->stack().ListenTCP(7).value();
    std::unique_ptr<TcpConn> srv;
    std::thread acc([&] { srv = l->accept().value(); });
    auto cli = std::move(p.client->stack().DialTCP(Context::background(), kServer, 7).value());
    acc.join();
    const Bytes up = pattern(3 << 20, 1), down = pattern((2 << 20) + 77, 2);
    Bytes gotUp(up.size()), gotDown(down.size());
    std::thread t1([&] { EXPECT_TRUE(cli->write(up)); EXPECT_TRUE(cli->closeWrite()); });
    std::thread t2([&] { EXPECT_TRUE(srv->write(down)); EXPECT_TRUE(srv->closeWrite()); });
    std::thread t3([&] { EXPECT_TRUE(readFull(*srv, gotUp)); });
    ASSERT_TRUE(readFull(*cli, gotDown));
    t1.join();
    t2.join();
    t3.join();
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);
    uint8_t b;
    EXPECT_EQ(cli->read(std::span(&b, 1)).value(), 0u);
    EXPECT_EQ(srv->read(std::span(&b, 1)).value(), 0u);
    EXPECT_EQ(p.client->stack().droppedPackets(), 0u);
  }
}

TEST(NetStack, RefusedResetAndDeadlines) {
  StackPair p;
  // Nothing listens: the peer answers the SYN with a reset.
  auto refused = p.client->stack().DialTCP(Context::background(), kServer, 6000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errConnRefused)) << refused.error().text();
  EXPECT_NE(refused.error().text().find("dial tcp [fd00::1]:6000"), std::string::npos);

  auto l = p.server->stack().ListenTCP(5000).value();
  std::unique_ptr<TcpConn> srv;
  std::thread acc([&] { srv = l->accept().value(); });
  auto cli = std::move(p.client->stack().DialTCP(Context::background(), kServer, 5000).value());
  acc.join();

  uint8_t buf[8];
  ASSERT_TRUE(cli->setReadDeadline(std::chrono::steady_clock::now() + 20ms));
  auto r = cli->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().text();
  ASSERT_TRUE(cli->setReadDeadline(noDeadline));

  // A blocked read wakes when its own side closes.
  std::thread reader([&] {
    auto rr = cli->read(buf);
    ASSERT_FALSE(rr);
    EXPECT_TRUE(rr.error().is(errClosed));
  });
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cli->close());
  reader.join();

  // Aborting sends a reset: the peer's read fails with it.
  std::thread acc2([&] { srv = l->accept().value(); });
  auto cli2 = std::move(p.client->stack().DialTCP(Context::background(), kServer, 5000).value());
  acc2.join();
  cli2->abort();
  auto rs = srv->read(buf);
  ASSERT_FALSE(rs);
  EXPECT_TRUE(rs.error().is(errConnReset)) << rs.error().text();
  EXPECT_NE(rs.error().text().find("connection reset by peer"), std::string::npos);
}

TEST(NetStack, UnreadDataAtCloseResetsThePeer) {
  StackPair p;
  auto l = p.server->stack().ListenTCP(5000).value();
  std::unique_ptr<TcpConn> srv;
  std::thread acc([&] { srv = l->accept().value(); });
  auto cli = std::move(p.client->stack().DialTCP(Context::background(), kServer, 5000).value());
  acc.join();
  ASSERT_TRUE(srv->write(asBytes("left unread")));
  // Wait until the bytes have arrived, then close without reading them.
  ASSERT_TRUE(cli->setReadDeadline(std::chrono::steady_clock::now() + 2s));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(cli->close());
  uint8_t buf[4];
  auto r = srv->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errConnReset)) << r.error().text();
}

TEST(NetStack, StackCloseAbortsConnectionsAndDials) {
  StackPair p;
  auto l = p.server->stack().ListenTCP(5000).value();
  std::unique_ptr<TcpConn> srv;
  std::thread acc([&] { srv = l->accept().value(); });
  auto cli = std::move(p.client->stack().DialTCP(Context::background(), kServer, 5000).value());
  acc.join();
  std::thread reader([&] {
    uint8_t b[4];
    auto r = cli->read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errStackClosed)) << r.error().text();
  });
  std::this_thread::sleep_for(10ms);
  p.client->stack().Close();
  reader.join();
  uint8_t b[4];
  auto r = srv->read(b);  // the peer got a reset
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errConnReset));
  auto again = p.client->stack().DialTCP(Context::background(), kServer, 5000);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errStackClosed));
}

TEST(NetStack, DialHonoursContext) {
  // The peer never answers: the dial ends with the context.
  auto [a, b] = socketPair().value();
  std::shared_ptr<Stream> link(std::move(a));
  auto s = newTunnelNetStack(Context::background(), link, "fd00::2", 1500).value().stack;
  for (bool cancel : {true, false}) {
    Context ctx = cancel ? Context::background().withCancel() : Context::background().withTimeout(30ms);
    std::thread canceller([&] {
      if (cancel) {
        std::this_thread::sleep_for(20ms);
        ctx.cancel();
      }
    });
    auto r = s->stack().DialTCP(ctx, kServer, 80);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(cancel ? errCanceled : errDeadlineExceeded)) << r.error().text();
  }
}

}  // namespace
}  // namespace tovrax::netstack
