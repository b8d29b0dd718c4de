// The device tunnel: the handshake against scripted answers, and the whole opening against a
// simulated newer device whose tunnel service runs the device end of the tunnel.
#include "device/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "device/tunnel_protocol.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"
#include "fakes/tunnel/tunnel_peer.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds; the peers finish on their own threads.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(Tunnel, MajorVersion) {
  struct Case {
    const char* text;
    int major;
  } cases[] = {{"17.4.1", 17}, {"18", 18}, {"", 0}, {"x.y", 0}, {"16.7", 16}, {"+17.0", 17}, {"-1.2", -1}, {"17a.1", 0}};
  for (auto& c : cases) EXPECT_EQ(tunnelMajorVersion(c.text), c.major) << c.text;
}

TEST(Tunnel, HandshakeRequestBytes) {
  std::string body = R"({"mtu":8000,"type":"clientHandshakeRequest"})";
  Bytes want = toBytes(std::string("CDTunnel\0", 9));
  want.push_back(uint8_t(body.size()));
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_EQ(toString(tunnelHandshakeRequest()), toString(want));
}

// Runs the handshake against a device that answers `body` after a 10-byte header whose byte 9 is
// `len` (the body's length unless given).
Result<TunnelParameters> handshakeWith(const std::string& body, int len = -1) {
  auto [ours, theirs] = socketPair().value();
  std::thread device([&, s = theirs.get()] {
    auto req = readExactly(*s, tunnelHandshakeRequest().size());
    ASSERT_TRUE(req);
    Bytes head = toBytes("CDTunnel");
    head.push_back(0);
    head.push_back(uint8_t(len < 0 ? body.size() : size_t(len)));
    ASSERT_TRUE(s->write(head));
    ASSERT_TRUE(s->write(asBytes(body)));
    (void)s->close();
  });
  auto r = tunnelHandshake(*ours);
  device.join();
  return r;
}

TEST(Tunnel, HandshakeAnswers) {
  // The device's own lowerCamel spelling is matched without regard to case; extra members are ignored.
  auto p = handshakeWith(
      R"({"clientParameters":{"address":"fd00::2","mtu":16000,"netmask":"ffff::"},"serverAddress":"fd00::1","serverRSDPort":60000,"type":"serverHandshakeResponse"})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->ServerAddress, "fd00::1");
  EXPECT_EQ(p->ServerRSDPort, 60000u);
  EXPECT_EQ(p->ClientParameters.Address, "fd00::2");
  EXPECT_EQ(p->ClientParameters.Netmask, "ffff::");
  EXPECT_EQ(p->ClientParameters.Mtu, 16000u);

  struct Bad {
    const char* why;
    std::string body;
    int len;
  } bad[] = {
      {"empty body", "", 0},
      {"not JSON", "CDTunnel", -1},
      {"negative port", R"({"ServerAddress":"fd00::1","ServerRSDPort":-1})", -1},
      {"fractional MTU", R"({"ServerAddress":"fd00::1","ClientParameters":{"Mtu":1.5}})", -1},
      {"body cut short", R"({"ServerAddress":"fd00::1"})", 60},
  };
  for (auto& b : bad) {
    auto r = handshakeWith(b.body, b.len);
    EXPECT_FALSE(r) << b.why;
  }
  auto noAddr = handshakeWith(R"({"ClientParameters":{"Address":"fd00::2"}})");
  ASSERT_FALSE(noAddr);
  EXPECT_TRUE(noAddr.error().is(errNoServerAddress));
}

class DeviceTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_ = fakes::FakeUsbmuxd::start(dir_ / "usbmuxd").value(); }

  // A device with the given version whose tunnel service is served with cfg.
  DeviceHandle device(const std::string& version, fakes::TunnelDeviceConfig cfg) {
    cfg_ = cfg;
    auto d = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{.productVersion = version});
    d->addService(tunnel::kTunnelServiceName, [cfg](StreamPtr s) { fakes::serveTunnel(std::move(s), cfg); });
    daemon_->addDevice(d);
    mgr_ = std::make_unique<DeviceManager>(daemon_->address());
    DeviceHandle h = mgr_->GetWithConnection(Context::background(), "", "").value();
    h.Properties.ProductVersion = version;  // filled by the device registry in the program
    return h;
  }
  fakes::TunnelObservations& seen() { return *cfg_.seen; }

  fakes::TempDir dir_;
  std::unique_ptr<fakes::FakeUsbmuxd> daemon_;
  std::unique_ptr<DeviceManager> mgr_;
  fakes::TunnelDeviceConfig cfg_;
};

std::string echo(Stream& s, std::string_view text) {
  if (!s.write(asBytes(text))) return "write failed";
  std::string out(text.size(), '\0');
  auto st = readFull(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return st ? out : st.error().text();
}

TEST_F(DeviceTunnelTest, OpensAndReachesServicesWithAndWithoutCheckIn) {
  DeviceHandle h = device("17.4", fakes::demoTunnelConfig());
  auto t = openDeviceTunnel(Context::background().withTimeout(15s), h);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->PeerAddr(), "fd35:d15d:9fa5::1");
  auto map = (*t)->RSD()->Services();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[fakes::kDemoEchoService], 50001);
  EXPECT_EQ(static_cast<TunnelNetStack*>((*t)->Net())->endpoint().MTU(), 16000u);
  {
    std::lock_guard lock(seen().mu);
    EXPECT_EQ(seen().request, toString(tunnelHandshakeRequest()));
  }

  auto direct = dialServiceOverNetwork(Context::background(), **t, fakes::kDemoEchoService);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(echo(**direct, "direct"), "direct");
  EXPECT_EQ(seen().checkIns.load(), 0);

  auto shim = dialServiceOverNetwork(Context::background(), **t, fakes::kDemoShimService);
  ASSERT_TRUE(shim) << shim.error().text();
  EXPECT_EQ(seen().checkIns.load(), 1);
  EXPECT_EQ(echo(**shim, "after check-in"), "after check-in");

  // Through the handle: the tunnel is tried first, lockdown for what the map lacks.
  h.Tunnel = *t;
  auto viaHandle = h.Dial(Context::background(), fakes::kDemoEchoService);
  ASSERT_TRUE(viaHandle) << viaHandle.error().text();
  EXPECT_EQ(echo(**viaHandle, "handle"), "handle");
  EXPECT_EQ(h.ListServices()->size(), 2u);
  auto missing = h.Dial(Context::background(), "com.apple.not.there");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errServiceUnavailable)) << missing.error().text();

  // Ports outside 1..65535 are refused by the dialler itself.
  for (const char* addr : {"[fd35:d15d:9fa5::1]:0", "[fd35:d15d:9fa5::1]:65536", "[fd35:d15d:9fa5::1]:-1"}) {
    auto r = (*t)->Net()->DialContext(Context::background(), "tcp", addr);
    ASSERT_FALSE(r) << addr;
    EXPECT_NE(r.error().text().find("port"), std::string::npos) << r.error().text();
  }

  EXPECT_TRUE((*t)->Close());
  // Closing ended the tunnel connection: the device side saw it and joined its threads.
  EXPECT_TRUE(eventually([&] { return seen().finished.load() == 1; }));
  auto after = (*direct)->read(std::span<uint8_t>());
  EXPECT_FALSE(after);
  EXPECT_TRUE((*t)->Close());  // a second close does nothing
}

TEST_F(DeviceTunnelTest, VersionGate) {
  struct Case {
    const char* version;
    bool refused;
  } cases[] = {{"16.7", true}, {"abc", true}, {"17.0", false}, {"18", false}, {"", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.version);
    daemon_->stop();
    daemon_ = fakes::FakeUsbmuxd::start(dir_ / ("usbmuxd-" + std::string(c.version))).value();
    DeviceHandle h = device(c.version, fakes::demoTunnelConfig());
    auto t = openDeviceTunnel(Context::background().withTimeout(15s), h);
    EXPECT_EQ(!t, c.refused);
    if (c.refused) {
      EXPECT_TRUE(t.error().is(errDeviceTooOld)) << t.error().text();
      EXPECT_NE(t.error().text().find(c.version), std::string::npos);
      EXPECT_EQ(seen().tunnels.load(), 0);  // the device was not asked
    }
  }
}

TEST_F(DeviceTunnelTest, DefaultsForZeroMtuAndPort) {
  fakes::TunnelDeviceConfig cfg = fakes::demoTunnelConfig();
  cfg.mtu = 0;
  cfg.rsdPort = 0;  // the peer listens on 58783
  DeviceHandle h = device("17.4", cfg);
  auto t = openDeviceTunnel(Context::background().withTimeout(15s), h);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(static_cast<TunnelNetStack*>((*t)->Net())->endpoint().MTU(), 1280u);

  fakes::TunnelDeviceConfig other = fakes::demoTunnelConfig();
  other.rsdPort = 61234;
  auto d2 = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{.udid = "second", .productVersion = "18.0"});
  d2->addService(tunnel::kTunnelServiceName, [other](StreamPtr s) { fakes::serveTunnel(std::move(s), other); });
  daemon_->addDevice(d2);
  DeviceHandle h2 = mgr_->GetWithConnection(Context::background(), "second", "").value();
  auto t2 = openDeviceTunnel(Context::background().withTimeout(15s), h2);
  ASSERT_TRUE(t2) << t2.error().text();
  // Two tunnels at once, each with its own stack.
  auto a = dialServiceOverNetwork(Context::background(), **t, fakes::kDemoEchoService).value();
  auto b = dialServiceOverNetwork(Context::background(), **t2, fakes::kDemoEchoService).value();
  EXPECT_EQ(echo(*a, "one"), "one");
  EXPECT_EQ(echo(*b, "two"), "two");
}

TEST_F(DeviceTunnelTest, FailuresCloseTheTunnelConnection) {
  struct Case {
    const char* why;
    void (*tweak)(fakes::TunnelDeviceConfig&);
    const char* expect;
  } cases[] = {
      {"no answer in time", [](fakes::TunnelDeviceConfig& c) { c.silent = true; }, "i/o timeout"},
      {"bad client address", [](fakes::TunnelDeviceConfig& c) { c.clientAddress = "not-an-ip"; }, "not-an-ip"},
      {"no discovery", [](fakes::TunnelDeviceConfig& c) { c.noDiscovery = true; }, "[fd35:d15d:9fa5::1]:58783"},
      {"answer without address", [](fakes::TunnelDeviceConfig& c) { c.answerBody = R"({"serverRSDPort":1})"; },
       errNoServerAddress.text},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    daemon_->stop();
    daemon_ = fakes::FakeUsbmuxd::start(dir_ / ("d-" + std::to_string(&c - cases))).value();
    fakes::TunnelDeviceConfig cfg = fakes::demoTunnelConfig();
    c.tweak(cfg);
    DeviceHandle h = device("17.4", cfg);
    TunnelOptions o;
    o.handshakeTimeout = 100ms;
    auto t = openDeviceTunnel(Context::background().withTimeout(15s), h, o);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().text().find(c.expect), std::string::npos) << t.error().text();
    EXPECT_TRUE(eventually([&] { return seen().finished.load() == 1; }));
  }
}

TEST_F(DeviceTunnelTest, SimulatorRegistrationOverTls) {
  // The device simulator's registration: over TLS, and only for devices of version 17 and later.
  auto old = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{.udid = "old", .productVersion = "16.4.1"});
  auto sim = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{.udid = "new", .productVersion = "17.5"});
  fakes::addTunnelService(*old);
  fakes::addTunnelService(*sim);
  daemon_->addDevice(old);
  daemon_->addDevice(sim);
  DeviceManager mgr(daemon_->address());
  DeviceHandle h = mgr.GetWithConnection(Context::background(), "new", "").value();
  h.Properties.ProductVersion = "17.5";
  auto t = openDeviceTunnel(Context::background().withTimeout(15s), h);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->RSD()->Services().size(), 2u);
  for (const char* name : {fakes::kDemoEchoService, fakes::kDemoShimService}) {
    auto s = dialServiceOverNetwork(Context::background(), **t, name);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(echo(**s, name), name);
  }
  // A bulk exchange through TLS, the tunnel stream and both stacks.
  auto s = dialServiceOverNetwork(Context::background(), **t, fakes::kDemoEchoService).value();
  Bytes big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  std::thread tx([&] { EXPECT_TRUE(s->write(big)); });
  Bytes back(big.size());
  ASSERT_TRUE(readFull(*s, back));
  tx.join();
  EXPECT_TRUE(back == big);
  EXPECT_TRUE((*t)->Close());

  DeviceHandle oldH = mgr.GetWithConnection(Context::background(), "old", "").value();
  auto none = openDeviceTunnel(Context::background().withTimeout(15s), oldH);  // no version known: tried
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errServiceUnavailable)) << none.error().text();
}

TEST(Tunnel, HandleWithoutDialFunction) {
  DeviceHandle h;
  h.Properties.ProductVersion = "17.1";
  auto t = openDeviceTunnel(Context::background(), h);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(errNoServiceDialer));
}

}  // namespace
}  // namespace tovrax
