#include "dtx/network_monitor.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json.h"
#include "dtx/dtx_fixture.h"
#include "fakes/dtx/sim_services.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
using plist::ArchiveDict;
using plist::ArchiveList;

constexpr int64_t kNow = 1767225600;

// Bytes from hexadecimal digits; spaces are for reading only.
Bytes hex(std::string_view h) {
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// 28-byte IPv6 socket address: length, family 30, port, flow info, the 16 address bytes, scope id.
Bytes sockaddr6(uint16_t port, std::string_view addrHex) {
  ByteWriter w;
  w.u8(28).u8(30).be16(port).be32(0).bytes(hex(addrHex)).be32(0);
  return w.take();
}

DtxValue event(DtxValue kind, ArchiveList args) { return DtxValue(ArchiveList{std::move(kind), DtxValue(std::move(args))}); }
DtxValue event(uint64_t kind, ArchiveList args) { return event(DtxValue(kind), std::move(args)); }

DtxValue interfaceEvent(uint64_t index, const std::string& name) {
  return event(p::kNetworkEventInterface, {DtxValue(index), DtxValue(name)});
}

DtxValue connectionEvent(uint64_t iface, uint64_t serial, DtxValue local = DtxValue(Bytes{}),
                         DtxValue remote = DtxValue(Bytes{}), DtxValue pid = DtxValue(uint64_t{321})) {
  return event(p::kNetworkEventConnection, {std::move(local), std::move(remote), DtxValue(iface), std::move(pid),
                                            DtxValue(uint64_t{0}), DtxValue(uint64_t{0}), DtxValue(serial)});
}

DtxValue updateEvent(uint64_t serial, size_t argCount = 11) {
  ArchiveList args;
  for (size_t i = 0; i < argCount; ++i) args.emplace_back(uint64_t{100 + i});
  if (argCount > 9) args[9] = DtxValue(serial);
  return event(p::kNetworkEventUpdate, std::move(args));
}

std::shared_ptr<NetworkMonitorDispatcher> newDispatcher() {
  return std::make_shared<NetworkMonitorDispatcher>([] { return kNow; });
}

bool updatePasses(NetworkMonitorDispatcher& d, uint64_t serial) {
  auto ev = d.parseNetworkEvent(updateEvent(serial));
  return ev && ev->Update;
}

TEST(FormatSocketAddressTest, Forms) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<std::string> addr;
    uint16_t port = 0;
  };
  const std::string loop = "00000000000000000000000000000001";
  Bytes v6loop = sockaddr6(443, loop);
  const Case cases[] = {
      {"ipv4", hex("10021F90C0A80102 0000000000000000"), "192.168.1.2", 8080},
      {"ipv4 without padding", hex("10021F90C0A80102"), "192.168.1.2", 8080},
      {"ipv4 cut", hex("10021F90C0A801"), std::nullopt},
      {"ipv6 loopback", v6loop, "::1", 443},
      {"ipv6 to the address end", Bytes(v6loop.begin(), v6loop.begin() + 24), "::1", 443},
      {"ipv6 cut to 20 bytes", Bytes(v6loop.begin(), v6loop.begin() + 20), std::nullopt},
      {"ipv4-mapped", sockaddr6(5223, "00000000000000000000FFFF113990 14"), "17.57.144.20", 5223},
      {"ipv4-compatible is not dotted", sockaddr6(1, "00000000000000000000000001020304"), "::102:304", 1},
      {"unspecified", sockaddr6(0, "00000000000000000000000000000000"), "::", 0},
      {"leading zeros dropped, lower case", sockaddr6(80, "20010DB80000000000000000000000AB"), "2001:db8::ab", 80},
      {"first of equal zero runs", sockaddr6(80, "20010DB8000000000001000000000001"), "2001:db8::1:0:0:1", 80},
      {"longer later zero run", sockaddr6(80, "20010000000100000000000000000001"), "2001:0:1::1", 80},
      {"one zero group stays", sockaddr6(80, "20010DB8000000010001000100010001"), "2001:db8:0:1:1:1:1:1", 80},
      {"trailing zero run", sockaddr6(80, "FE800000000000000000000000000000"), "fe80::", 80},
      {"three bytes", hex("10021F"), std::nullopt},
      {"other family", hex("1012000001020304 0506070800000000"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = formatSocketAddress(c.in);
    ASSERT_EQ(got.has_value(), c.addr.has_value());
    if (!got) continue;
    EXPECT_EQ(got->address, *c.addr);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ParseNetworkEventTest, InterfacesAndShapes) {
  auto d = newDispatcher();
  auto ev = d->parseNetworkEvent(interfaceEvent(5, "en0"));
  ASSERT_TRUE(ev && ev->Interface);
  EXPECT_FALSE(ev->Connection || ev->Update);
  EXPECT_EQ(ev->Interface->InterfaceIndex, 5u);
  EXPECT_EQ(ev->Interface->Name, "en0");
  EXPECT_EQ(d->interfaceCount(), 1u);

  // Mistyped arguments become 0 and empty.
  ev = d->parseNetworkEvent(event(p::kNetworkEventInterface, {DtxValue("five"), DtxValue(uint64_t{7})}));
  ASSERT_TRUE(ev && ev->Interface);
  EXPECT_EQ(ev->Interface->InterfaceIndex, 0u);
  EXPECT_EQ(ev->Interface->Name, "");

  const std::pair<const char*, DtxValue> nothing[] = {
      {"interface with one argument", event(p::kNetworkEventInterface, {DtxValue(uint64_t{5})})},
      {"three elements", DtxValue(ArchiveList{DtxValue(uint64_t{0}), DtxValue(ArchiveList{}), DtxValue(uint64_t{1})})},
      {"kind as text", event(DtxValue("0"), {DtxValue(uint64_t{5}), DtxValue("en0")})},
      {"negative kind", event(DtxValue(int64_t{-1}), {DtxValue(uint64_t{5}), DtxValue("en0")})},
      {"arguments not a list", DtxValue(ArchiveList{DtxValue(uint64_t{0}), DtxValue("en0")})},
      {"not a list", DtxValue("en0")},
      {"unknown kind", event(3, {DtxValue(uint64_t{5}), DtxValue("en0")})},
      {"connection with six arguments",
       event(p::kNetworkEventConnection, ArchiveList(6, DtxValue(uint64_t{1})))},
      {"update with ten arguments", updateEvent(77, 10)},
  };
  for (const auto& [name, v] : nothing) EXPECT_FALSE(d->parseNetworkEvent(v)) << name;
  EXPECT_EQ(d->interfaceCount(), 2u);  // 5 and 0
  EXPECT_EQ(d->connectionCount(), 0u);
}

TEST(ParseNetworkEventTest, ConnectionFields) {
  auto d = newDispatcher();
  Bytes local = hex("10021F90C0A80102 0000000000000000");
  Bytes remote = sockaddr6(443, "00000000000000000000000000000001");
  auto ev = d->parseNetworkEvent(connectionEvent(5, 77, DtxValue(local), DtxValue(remote)));
  ASSERT_TRUE(ev && ev->Connection);
  const auto& c = *ev->Connection;
  EXPECT_EQ(c.LocalAddr, "192.168.1.2");
  EXPECT_EQ(c.LocalPort, 8080);
  EXPECT_EQ(c.RemoteAddr, "::1");
  EXPECT_EQ(c.RemotePort, 443);
  EXPECT_EQ(c.InterfaceIndex, 5u);
  EXPECT_EQ(c.Pid, 321);
  EXPECT_EQ(c.SerialNumber, 77u);

  // Archived data objects read like bare bytes; unreadable addresses and mistyped fields stay empty.
  auto wrapped = [](Bytes b) { return DtxValue(ArchiveDict{{"NS.data", DtxValue(std::move(b))}}); };
  ev = d->parseNetworkEvent(connectionEvent(5, 78, wrapped(local), wrapped(Bytes(remote.begin(), remote.begin() + 20)),
                                            DtxValue(int64_t{-1})));
  ASSERT_TRUE(ev && ev->Connection);
  EXPECT_EQ(ev->Connection->LocalAddr, "192.168.1.2");
  EXPECT_EQ(ev->Connection->LocalPort, 8080);
  EXPECT_EQ(ev->Connection->RemoteAddr, "");
  EXPECT_EQ(ev->Connection->RemotePort, 0);
  EXPECT_EQ(ev->Connection->Pid, -1);

  ev = d->parseNetworkEvent(event(p::kNetworkEventConnection,
                                  {DtxValue("addr"), DtxValue(ArchiveDict{{"NS.data", DtxValue("text")}}), DtxValue("5"),
                                   DtxValue("pid"), DtxValue(), DtxValue(), DtxValue(2.5)}));
  ASSERT_TRUE(ev && ev->Connection);
  EXPECT_EQ(ev->Connection->LocalAddr, "");
  EXPECT_EQ(ev->Connection->InterfaceIndex, 0u);
  EXPECT_EQ(ev->Connection->Pid, 0);
  EXPECT_EQ(ev->Connection->SerialNumber, 0u);
}

TEST(ParseNetworkEventTest, UpdatesMatchConnectionsOnCountedInterfaces) {
  auto d = newDispatcher();
  EXPECT_FALSE(updatePasses(*d, 77));  // nothing announced yet
  d->parseNetworkEvent(interfaceEvent(5, "en0"));
  d->parseNetworkEvent(connectionEvent(5, 77));
  auto ev = d->parseNetworkEvent(updateEvent(77));
  ASSERT_TRUE(ev && ev->Update);
  const auto& u = *ev->Update;
  EXPECT_EQ(u.RxPackets, 100u);
  EXPECT_EQ(u.RxBytes, 101u);
  EXPECT_EQ(u.TxPackets, 102u);
  EXPECT_EQ(u.TxBytes, 103u);
  EXPECT_EQ(u.ConnectionSerial, 77u);
  EXPECT_EQ(u.Timestamp, kNow);
  EXPECT_FALSE(updatePasses(*d, 78));

  // A connection on an interface never announced does not count.
  d->parseNetworkEvent(connectionEvent(9, 80));
  EXPECT_FALSE(updatePasses(*d, 80));

  // Mistyped counters become 0.
  ArchiveList args(11, DtxValue("x"));
  args[9] = DtxValue(uint64_t{77});
  ev = d->parseNetworkEvent(event(p::kNetworkEventUpdate, args));
  ASSERT_TRUE(ev && ev->Update);
  EXPECT_EQ(ev->Update->RxBytes, 0u);

  for (const char* tunnel : {"utun3", "anpi0"}) {
    auto t = newDispatcher();
    t->parseNetworkEvent(interfaceEvent(5, tunnel));
    t->parseNetworkEvent(connectionEvent(5, 77));
    EXPECT_FALSE(updatePasses(*t, 77)) << tunnel;
    // The same serial on a counted interface as well lets it through.
    t->parseNetworkEvent(interfaceEvent(6, "pdp_ip0"));
    t->parseNetworkEvent(connectionEvent(6, 77));
    EXPECT_TRUE(updatePasses(*t, 77)) << tunnel;
  }
}

TEST(NetworkMonitorDispatcherTest, AnnouncementsReplaceTheirOlderEntry) {
  auto d = newDispatcher();
  d->parseNetworkEvent(interfaceEvent(5, "en0"));
  d->parseNetworkEvent(connectionEvent(5, 77));
  ASSERT_TRUE(updatePasses(*d, 77));
  // The index now names a tunnel: its connections' updates are dropped.
  d->parseNetworkEvent(interfaceEvent(5, "utun4"));
  EXPECT_EQ(d->interfaceCount(), 1u);
  EXPECT_FALSE(updatePasses(*d, 77));
  d->parseNetworkEvent(interfaceEvent(5, "en0"));
  EXPECT_TRUE(updatePasses(*d, 77));

  for (int i = 0; i < 3; ++i) d->parseNetworkEvent(connectionEvent(5, 77));
  d->parseNetworkEvent(connectionEvent(6, 77));  // same serial, another interface: its own entry
  EXPECT_EQ(d->connectionCount(), 2u);
}

TEST(NetworkMonitorDispatcherTest, FullTablesDropTheOldestAnnounced) {
  auto d = newDispatcher();
  for (uint64_t i = 0; i < kNetworkMaxInterfaces; ++i) d->parseNetworkEvent(interfaceEvent(i, "en" + std::to_string(i)));
  d->parseNetworkEvent(connectionEvent(0, 1000));
  d->parseNetworkEvent(connectionEvent(1, 1001));
  d->parseNetworkEvent(connectionEvent(2, 1002));
  d->parseNetworkEvent(interfaceEvent(0, "en0"));  // announced again: now the newest
  d->parseNetworkEvent(interfaceEvent(kNetworkMaxInterfaces, "en-new"));
  EXPECT_EQ(d->interfaceCount(), kNetworkMaxInterfaces);
  EXPECT_TRUE(updatePasses(*d, 1000));
  EXPECT_FALSE(updatePasses(*d, 1001));  // interface 1 was the oldest
  EXPECT_TRUE(updatePasses(*d, 1002));

  auto c = newDispatcher();
  c->parseNetworkEvent(interfaceEvent(5, "en0"));
  for (uint64_t s = 1; s <= kNetworkMaxConnections; ++s) c->parseNetworkEvent(connectionEvent(5, s));
  c->parseNetworkEvent(connectionEvent(5, 1));  // refreshed
  c->parseNetworkEvent(connectionEvent(5, kNetworkMaxConnections + 1));
  EXPECT_EQ(c->connectionCount(), kNetworkMaxConnections);
  EXPECT_TRUE(updatePasses(*c, 1));
  EXPECT_FALSE(updatePasses(*c, 2));
  EXPECT_TRUE(updatePasses(*c, 3));
  EXPECT_TRUE(updatePasses(*c, kNetworkMaxConnections + 1));
}

DtxMessage interfaceMessage(uint64_t index) {
  DtxMessage m;
  m.payload = {interfaceEvent(index, "en0")};
  return m;
}

TEST(NetworkMonitorQueueTest, SlowReaderLosesOldestOthersGetAll) {
  NetworkMonitor mon;
  mon.dispatcher = newDispatcher();
  auto slowCtx = Context::background().withCancel();
  auto slow = mon.Receive(slowCtx);
  auto fast = mon.Receive(Context::background());
  std::vector<uint64_t> fastGot;
  for (uint64_t i = 0; i < 100; ++i) {
    mon.dispatcher->Dispatch(interfaceMessage(i));
    auto ev = fast->tryRecv();
    ASSERT_TRUE(ev && ev->Interface);
    fastGot.push_back(ev->Interface->InterfaceIndex);
  }
  mon.dispatcher->Dispatch(DtxMessage{});                                 // no payload
  mon.dispatcher->Dispatch([] { DtxMessage m; m.payload = {DtxValue("x")}; return m; }());  // no event
  EXPECT_EQ(fastGot.size(), 100u);
  EXPECT_EQ(fastGot.back(), 99u);
  EXPECT_EQ(fast->size(), 0u);
  ASSERT_EQ(slow->size(), kNetworkEventQueue);
  EXPECT_EQ(slow->tryRecv()->Interface->InterfaceIndex, 100 - kNetworkEventQueue);

  // The end of a context closes its queue and takes it off the list; the other goes on.
  slowCtx.cancel();
  EXPECT_TRUE(slow->closed());
  EXPECT_EQ(mon.dispatcher->subscribers.size(), 1u);
  mon.dispatcher->Dispatch(interfaceMessage(7));
  EXPECT_EQ(fast->size(), 1u);

  // A context already ended gives a closed queue at once.
  auto done = Context::background().withCancel();
  done.cancel();
  EXPECT_TRUE(mon.Receive(done)->closed());
  EXPECT_EQ(mon.dispatcher->subscribers.size(), 1u);
}

TEST(NetworkMonitorQueueTest, DroppedMonitorClosesItsQueues) {
  auto d = newDispatcher();
  std::shared_ptr<Chan<NetworkEvent>> q;
  {
    NetworkMonitor mon;
    mon.dispatcher = d;
    q = mon.Receive(Context::background());
  }
  EXPECT_TRUE(q->closed());
  EXPECT_TRUE(d->subscribers.empty());
  d->Dispatch(interfaceMessage(1));  // the dispatcher lives on, feeding no one
}

TEST(NetworkMonitorQueueTest, SubscribersComeAndGoWhileEventsFlow) {
  NetworkMonitor mon;
  mon.dispatcher = newDispatcher();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (uint64_t i = 0; !stop; ++i) mon.dispatcher->Dispatch(interfaceMessage(i % 300));
  });
  for (int i = 0; i < 200; ++i) {
    auto ctx = Context::background().withCancel();
    auto q = mon.Receive(ctx);
    (void)q->tryRecv();
    ctx.cancel();
    EXPECT_TRUE(q->closed());
  }
  stop = true;
  reader.join();
  EXPECT_TRUE(mon.dispatcher->subscribers.empty());
}

TEST(NetworkEventTest, JsonKeys) {
  NetworkEvent ev;
  ev.Update = std::make_shared<NetworkUpdateEvent>(NetworkUpdateEvent{1, 2, 3, 4, 77, kNow});
  EXPECT_EQ(json::encode(ev).dump(),
            R"({"Interface":null,"Connection":null,"Update":{"rxPackets":1,"rxBytes":2,"txPackets":3,"txBytes":4,)"
            R"("connectionSerial":77,"timestamp":1767225600}})");
  NetworkConnectionEvent c{5, 321, 77, "192.168.1.2", 8080, "::1", 443};
  EXPECT_EQ(json::encode(c).dump(),
            R"({"InterfaceIndex":5,"Pid":321,"SerialNumber":77,"LocalAddr":"192.168.1.2","LocalPort":8080,)"
            R"("RemoteAddr":"::1","RemotePort":443})");
}

// ---------------------------------------------------------------- against the simulated device

class NetworkMonitorTest : public DtxFixture {
 protected:
  void SetUp() override {
    DtxFixture::SetUp();
    fakes::addSimulatedServices(*device);
  }
  void TearDown() override {
    mon.reset();
    devTools.reset();
    DtxFixture::TearDown();
  }
  Result<NetworkMonitorPtr> openMonitor() {
    connect();
    devTools = std::make_unique<DevToolsConnection>(conn);
    return openNetworkMonitor(*devTools, [] { return kNow; });
  }
  std::unique_ptr<DevToolsConnection> devTools;
  NetworkMonitorPtr mon;
};

struct Seen {
  std::map<uint64_t, std::string> interfaces;
  std::map<uint64_t, NetworkConnectionEvent> connections;
  std::map<uint64_t, std::vector<uint64_t>> rxBytes;  // by serial, in arrival order
};

// Reads until every counted connection has had two updates.
Seen collect(Chan<NetworkEvent>& q) {
  Seen s;
  auto ctx = Context::background().withTimeout(std::chrono::seconds(10));
  auto done = [&] {
    if (s.rxBytes.size() < 4) return false;
    for (auto& [serial, v] : s.rxBytes)
      if (v.size() < 2) return false;
    return true;
  };
  while (!done()) {
    auto ev = q.recv(ctx);
    if (!ev) {
      ADD_FAILURE() << ev.error().text();
      break;
    }
    if (ev->Interface) s.interfaces[ev->Interface->InterfaceIndex] = ev->Interface->Name;
    if (ev->Connection) s.connections[ev->Connection->SerialNumber] = *ev->Connection;
    if (ev->Update) {
      EXPECT_EQ(ev->Update->Timestamp, kNow);
      s.rxBytes[ev->Update->ConnectionSerial].push_back(ev->Update->RxBytes);
    }
  }
  return s;
}

TEST_F(NetworkMonitorTest, StreamsToEverySubscriberUntilStopped) {
  auto r = openMonitor();
  ASSERT_TRUE(r) << r.error().text();
  mon = std::move(*r);
  auto a = mon->Receive(Context::background());
  auto b = mon->Receive(Context::background());
  ASSERT_TRUE(mon->Start());

  for (auto* q : {a.get(), b.get()}) {
    Seen s = collect(*q);
    EXPECT_EQ(s.interfaces, (std::map<uint64_t, std::string>{{fakes::kSimNetworkCellular, "pdp_ip0"},
                                                              {fakes::kSimNetworkEn0, "en0"},
                                                              {fakes::kSimNetworkTunnel, "utun3"}}));
    ASSERT_EQ(s.connections.size(), 5u);
    const auto& v4 = s.connections.at(1);
    EXPECT_EQ(v4.LocalAddr + ":" + std::to_string(v4.LocalPort), "192.168.1.23:52344");
    EXPECT_EQ(v4.RemoteAddr + ":" + std::to_string(v4.RemotePort), "17.253.144.10:443");
    EXPECT_EQ(v4.InterfaceIndex, fakes::kSimNetworkEn0);
    EXPECT_EQ(v4.Pid, static_cast<int64_t>(fakes::kSimFirstPid - 5));
    EXPECT_EQ(s.connections.at(2).LocalAddr, "2001:db8::23");  // archived as data objects
    EXPECT_EQ(s.connections.at(2).RemoteAddr, "2606:4700::6810:84e5");
    EXPECT_EQ(s.connections.at(3).LocalAddr, "10.37.12.4");
    EXPECT_EQ(s.connections.at(4).RemoteAddr, "17.57.144.20");  // IPv4-mapped
    EXPECT_EQ(s.connections.at(4).RemotePort, 5223);
    EXPECT_EQ(s.rxBytes.count(5), 0u) << "the tunnel's traffic passed";
    for (auto& [serial, v] : s.rxBytes) EXPECT_LT(v[0], v[1]) << serial;
  }

  ASSERT_TRUE(mon->Stop());
  EXPECT_EQ(peer->calls(std::string(p::kSelNetworkStart)).size(), 1u);
  EXPECT_EQ(peer->calls(std::string(p::kSelNetworkStop)).size(), 1u);
}

TEST_F(NetworkMonitorTest, ChannelErrorsReachTheCaller) {
  const std::string id(p::kServiceNetworking);
  device->onCall(id, std::string(p::kSelNetworkStop), [](fakes::DtxPeerCall& c) { (void)c.replyError("Not monitoring"); });
  auto r = openMonitor();
  ASSERT_TRUE(r) << r.error().text();
  mon = std::move(*r);
  auto st = mon->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errDtxCallFailed)) << st.error().text();
}

TEST_F(NetworkMonitorTest, RefusedChannelFailsTheOpening) {
  device->refuseService(std::string(p::kServiceNetworking), "Permission denied");
  auto r = openMonitor();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("open network monitor"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace tovrax::dtx
