// The tunnel's TCP against the Linux kernel's own TCP: a namespace of the test's own holds a TUN
// device with the kernel's address; our stack runs on the device's other end. Root only.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "device/netstack.h"
#include "device/netstack_link.h"
#include "fakes/netstack/netns.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;
using netstack::errConnRefused;
using netstack::errConnReset;

constexpr uint32_t kMtu = 16000;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void setTimeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, ByteView d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d = d.subspan(size_t(n));
  }
  return true;
}

// Reads until end of stream; -1 on error.
ssize_t recvAll(int fd, Bytes& out) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return -1;
    if (n == 0) return ssize_t(out.size());
    out.insert(out.end(), buf, buf + n);
  }
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = uint8_t(r());
  return b;
}

class KernelTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = fakes::netnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    auto k = fakes::KernelLink::create(kMtu);
    ASSERT_TRUE(k) << k.error().text();
    link_ = std::move(*k);
    auto s = newTunnelNetStack(Context::background(), link_.tun, link_.ourAddr, kMtu);
    ASSERT_TRUE(s) << s.error().text();
    stack_ = s->stack;
  }
  void TearDown() override {
    stack_.reset();  // joins the packet tasks before the namespace goes
  }

  // Dials the kernel listening on `port` and returns both ends.
  std::pair<StreamPtr, Fd> connectPair(uint16_t port) {
    Fd l(link_.listen(port).value());
    auto c = stack_->DialContext(Context::background().withTimeout(10s), "tcp", "[" + link_.kernelAddr + "]:" +
                                                                                   std::to_string(port));
    EXPECT_TRUE(c) << c.error().text();
    auto a = fakes::acceptWithin(l.fd, 10s);
    EXPECT_TRUE(a) << a.error().text();
    Fd k(a ? *a : -1);
    setTimeouts(k.fd);
    return {c ? std::move(*c) : nullptr, std::move(k)};
  }

  fakes::KernelLink link_;
  std::shared_ptr<TunnelNetStack> stack_;
};

TEST_F(KernelTcp, ConnectExchangeAndLargeSegments) {
  auto [ours, k] = connectPair(7000);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->write(asBytes("hello kernel")));
  uint8_t buf[64];
  ssize_t n = ::recv(k.fd, buf, 12, MSG_WAITALL);
  ASSERT_EQ(n, 12);
  EXPECT_EQ(asText(ByteView(buf, 12)), "hello kernel");
  ASSERT_TRUE(sendAll(k.fd, asBytes("hello stack")));
  ASSERT_TRUE(readFull(*ours, std::span(buf, 11)));
  EXPECT_EQ(asText(ByteView(buf, 11)), "hello stack");
  // The kernel took our MSS from the large tunnel MTU.
  int mss = 0;
  socklen_t len = sizeof mss;
  ASSERT_EQ(::getsockopt(k.fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len), 0);
  EXPECT_GT(mss, 8000);
}

TEST_F(KernelTcp, BulkTransferBothWays) {
  auto [ours, k] = connectPair(7001);
  ASSERT_TRUE(ours);
  const Bytes up = pattern(24 << 20, 3), down = pattern((16 << 20) + 5, 4);
  Bytes kernelGot;
  std::thread kernel([&, fd = k.fd] {
    std::thread rx([&] { EXPECT_EQ(recvAll(fd, kernelGot), ssize_t(up.size())); });
    EXPECT_TRUE(sendAll(fd, down));
    ::shutdown(fd, SHUT_WR);
    rx.join();
  });
  std::thread tx([&, s = ours.get()] {
    EXPECT_TRUE(s->write(up));
    EXPECT_TRUE(static_cast<netstack::TcpConn*>(s)->closeWrite());
  });
  auto got = readAll(*ours, 64 << 20);
  tx.join();
  kernel.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == down);
  EXPECT_TRUE(kernelGot == up);
}

TEST_F(KernelTcp, CloseFromEitherSide) {
  {
    auto [ours, k] = connectPair(7002);
    ASSERT_TRUE(ours);
    ASSERT_TRUE(ours->write(asBytes("bye")));
    ASSERT_TRUE(ours->close());
    Bytes got;
    EXPECT_EQ(recvAll(k.fd, got), 3);  // the data, then end of stream
  }
  {
    auto [ours, k] = connectPair(7003);
    ASSERT_TRUE(ours);
    ASSERT_TRUE(sendAll(k.fd, asBytes("bye")));
    ::close(k.fd);
    k.fd = -1;
    auto got = readAll(*ours, 100);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(toString(*got), "bye");
    EXPECT_TRUE(ours->close());
  }
}

TEST_F(KernelTcp, ResetEitherWay) {
  {
    // The kernel aborts (linger 0): our read fails with the reset.
    auto [ours, k] = connectPair(7004);
    ASSERT_TRUE(ours);
    linger lg{1, 0};
    ::setsockopt(k.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(k.fd);
    k.fd = -1;
    ASSERT_TRUE(ours->setReadDeadline(std::chrono::steady_clock::now() + 10s));
    uint8_t b[4];
    auto r = ours->read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errConnReset)) << r.error().text();
  }
  {
    // We abort: the kernel's read fails with ECONNRESET.
    auto [ours, k] = connectPair(7005);
    ASSERT_TRUE(ours);
    static_cast<netstack::TcpConn*>(ours.get())->abort();
    uint8_t b[4];
    errno = 0;
    EXPECT_EQ(::recv(k.fd, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
  // Nobody listens: the kernel refuses.
  auto r = stack_->DialContext(Context::background().withTimeout(10s), "tcp", "[" + link_.kernelAddr + "]:7999");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errConnRefused)) << r.error().text();
}

TEST_F(KernelTcp, KernelConnectsToOurListener) {
  auto l = stack_->stack().ListenTCP(8100).value();
  std::unique_ptr<netstack::TcpConn> ours;
  std::thread acc([&] {
    auto a = l->accept(Context::background().withTimeout(10s));
    ASSERT_TRUE(a) << a.error().text();
    ours = std::move(*a);
  });
  auto kfd = link_.connectTo(8100);
  acc.join();
  ASSERT_TRUE(kfd) << kfd.error().text();
  Fd k(*kfd);
  setTimeouts(k.fd);
  ASSERT_TRUE(ours);
  const Bytes data = pattern(4 << 20, 9);
  std::thread tx([&] {
    EXPECT_TRUE(ours->write(data));
    EXPECT_TRUE(ours->closeWrite());
  });
  Bytes got;
  EXPECT_EQ(recvAll(k.fd, got), ssize_t(data.size()));
  tx.join();
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace tovrax
