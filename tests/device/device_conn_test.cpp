#include "device/device_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/device/fake_device.h"
#include "fakes/device/pki.h"

namespace tovrax {
namespace {

using fakes::DevicePki;

PairRecord recordFor(const DevicePki& p) {
  fakes::FakeDevice dev({}, p);
  return dev.pairRecord();
}

TlsConfig deviceServerConfig(const DevicePki& certs, const DevicePki& trust, int maxVersion = 0) {
  TlsOptions o;
  o.certPem = certs.deviceCert;
  o.keyPem = certs.deviceKey;
  o.trustPem = trust.rootCert;
  o.requirePeerCert = true;
  o.maxVersion = maxVersion;
  return makeTlsConfig(o, true).value();
}

// Serves TLS on one end of a socket pair: echoes everything back until the client closes.
struct EchoDevice {
  EchoDevice(StreamPtr s, TlsConfig cfg) : stream(std::move(s)) {
    thread = std::thread([this, cfg] {
      auto t = TlsStream::handshake(*stream, cfg);
      if (!t) {
        error = t.error().text();
        (void)stream->close();
        return;
      }
      version = (*t)->version();
      uint8_t buf[8192];
      for (;;) {
        auto n = (*t)->read(buf);
        if (!n || *n == 0) break;
        if (!(*t)->write(ByteView(buf, *n))) break;
      }
    });
  }
  ~EchoDevice() {
    (void)stream->close();
    thread.join();
  }
  StreamPtr stream;
  std::thread thread;
  std::string error;
  std::atomic<int> version{0};
};

TEST(DeviceConn, EnableTlsOnceThenTheStreamKeepsWorking) {
  auto [client, server] = socketPair().value();
  Stream* raw = client.get();
  EchoDevice dev(std::move(server), deviceServerConfig(DevicePki::shared(), DevicePki::shared()));
  ServiceConnPtr conn = newDeviceConn(std::move(client));
  auto cfg = pairingCertificate(recordFor(DevicePki::shared()));
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_TRUE(conn->EnableTLS(*cfg));
  EXPECT_TRUE(conn->TLSEnabled());
  EXPECT_EQ(&conn->RawConn(), raw) << "RawConn is the plain socket under TLS";

  auto again = conn->EnableTLS(*cfg);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("already"), std::string::npos);

  uint8_t buf[4];
  auto none = conn->readNoWait(buf);  // nothing sent yet: a read would block
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(conn->write(asBytes("ping")));
  // Without waiting, the echo shows up once its record has reached the socket.
  size_t got = 0;
  for (int i = 0; i < 500 && got < 4; ++i) {
    auto n = conn->readNoWait(std::span<uint8_t>(buf + got, 4 - got));
    ASSERT_TRUE(n) << n.error().text();
    if (n->has_value()) {
      ASSERT_GT(**n, 0u);
      got += **n;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(got, 4u);
  EXPECT_EQ(asText(ByteView(buf, 4)), "ping");
}

TEST(DeviceConn, OldDeviceWithOnlyTls10IsAccepted) {
  auto [client, server] = socketPair().value();
  auto dev = std::make_unique<EchoDevice>(std::move(server),
                                          deviceServerConfig(DevicePki::shared(), DevicePki::shared(), kTls10));
  ServiceConnPtr conn = newDeviceConn(std::move(client));
  ASSERT_TRUE(conn->EnableTLS(pairingCertificate(recordFor(DevicePki::shared())).value()));
  ASSERT_TRUE(conn->write(asBytes("x")));
  uint8_t b;
  ASSERT_TRUE(readFull(*conn, std::span<uint8_t>(&b, 1)));
  EXPECT_EQ(dev->version.load(), kTls10);
  (void)conn->close();
  dev.reset();
}

TEST(DeviceConn, DeviceFromAnotherRootIsRefused) {
  auto [client, server] = socketPair().value();
  // The device presents a certificate of an unrelated pairing; the host checks it against its root.
  EchoDevice dev(std::move(server), deviceServerConfig(DevicePki::other(), DevicePki::shared()));
  ServiceConnPtr conn = newDeviceConn(std::move(client));
  auto st = conn->EnableTLS(pairingCertificate(recordFor(DevicePki::shared())).value());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("certificate verify failed"), std::string::npos) << st.error().text();
  EXPECT_FALSE(conn->TLSEnabled());
}

TEST(PairingCertificate, MissingOrBrokenHostCredentials) {
  PairRecord good = recordFor(DevicePki::shared());
  struct Case {
    const char* name;
    std::function<void(PairRecord&)> mutate;
    const char* expect;
  } cases[] = {
      {"empty key", [](PairRecord& r) { r.HostPrivateKey.clear(); }, "no host certificate or key"},
      {"empty certificate", [](PairRecord& r) { r.HostCertificate.clear(); }, "no host certificate or key"},
      {"key of another pairing", [](PairRecord& r) { r.HostPrivateKey = recordFor(DevicePki::other()).HostPrivateKey; },
       "private key"},
      {"garbage certificate", [](PairRecord& r) { r.HostCertificate = toBytes("not a pem"); }, "parse certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairRecord r = good;
    c.mutate(r);
    auto cfg = pairingCertificate(r);
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().text().find(c.expect), std::string::npos) << cfg.error().text();
    // Key material never appears in the error.
    EXPECT_EQ(cfg.error().text().find("PRIVATE KEY"), std::string::npos);
  }
}

// Contexts are kept per pair record: switching between two pairings must never hand one
// device the other pairing's certificate or trust root.
TEST(DeviceConn, EachPairingKeepsItsOwnCertificate) {
  for (const DevicePki* p : {&DevicePki::shared(), &DevicePki::other(), &DevicePki::shared()}) {
    auto [client, server] = socketPair().value();
    EchoDevice dev(std::move(server), deviceServerConfig(*p, *p));
    ServiceConnPtr conn = newDeviceConn(std::move(client));
    auto cfg = pairingCertificate(recordFor(*p));
    ASSERT_TRUE(cfg) << cfg.error().text();
    ASSERT_TRUE(conn->EnableTLS(*cfg)) << dev.error;
    ASSERT_TRUE(conn->write(asBytes(std::string_view("x"))));
    uint8_t b = 0;
    ASSERT_TRUE(readFull(*conn, std::span<uint8_t>(&b, 1)));
    EXPECT_EQ(b, 'x');
  }
}

TEST(TlsStream, ConcurrentReaderAndWriterOnOneConnection) {
  auto [client, server] = socketPair().value();
  EchoDevice dev(std::move(server), deviceServerConfig(DevicePki::shared(), DevicePki::shared()));
  ServiceConnPtr conn = newDeviceConn(std::move(client));
  ASSERT_TRUE(conn->EnableTLS(pairingCertificate(recordFor(DevicePki::shared())).value()));
  // More than the socket buffers hold: the writer blocks unless the reader drains at the same time.
  constexpr size_t kTotal = 4 * 1024 * 1024;
  std::thread writer([&] {
    Bytes chunk(64 * 1024);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) ASSERT_TRUE(conn->write(chunk));
  });
  size_t got = 0;
  bool ordered = true;
  Bytes buf(32 * 1024);
  while (got < kTotal) {
    auto n = conn->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_GT(*n, 0u);
    for (size_t i = 0; i < *n; ++i)
      if (buf[i] != static_cast<uint8_t>(((got + i) % (64 * 1024)) * 7)) ordered = false;
    got += *n;
  }
  writer.join();
  EXPECT_TRUE(ordered);
}

TEST(TlsStream, CloseFromAnotherThreadWakesABlockedRead) {
  auto [client, server] = socketPair().value();
  EchoDevice dev(std::move(server), deviceServerConfig(DevicePki::shared(), DevicePki::shared()));
  ServiceConnPtr conn = newDeviceConn(std::move(client));
  ASSERT_TRUE(conn->EnableTLS(pairingCertificate(recordFor(DevicePki::shared())).value()));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)conn->close();
  });
  uint8_t b;
  auto n = conn->read(std::span<uint8_t>(&b, 1));
  closer.join();
  EXPECT_TRUE(!n || *n == 0);
}

}  // namespace
}  // namespace tovrax
