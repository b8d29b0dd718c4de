#include "device/manager.h"

#include "base/json.h"
#include "plist/plist.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "device/lockdown_protocol.h"
#include "device/usbmux_protocol.h"
#include "fakes/device/device_rig.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"

namespace tovrax {
namespace {

using fakes::FakeDevice;
using fakes::FakeDeviceInfo;
using fakes::FakeUsbmuxd;
using fakes::TempDir;
using plist::Value;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_ = FakeUsbmuxd::start(dir_ / "usbmuxd").value(); }
  std::shared_ptr<FakeDevice> add(const std::string& udid, const std::string& type = "USB", bool record = true) {
    auto d = std::make_shared<FakeDevice>(FakeDeviceInfo{.udid = udid, .connectionType = type});
    daemon_->addDevice(d, true, record);
    return d;
  }
  DeviceManager manager(std::shared_ptr<PairRecordStoreAPI> store = nullptr) {
    return DeviceManager(daemon_->address(), std::move(store));
  }
  TempDir dir_;
  std::unique_ptr<FakeUsbmuxd> daemon_;
};

std::string roundTrip(Stream& s, std::string_view text) {
  if (!s.write(asBytes(text))) return "write failed";
  std::string out(text.size(), '\0');
  auto st = readFull(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return st ? out : st.error().text();
}

TEST_F(ManagerTest, ListSortsUsbFirstAndNetworkLastKeepingDaemonOrder) {
  add("net-1", "Network");
  add("usb-1", "USB");
  add("net-2", "Network");
  add("other-1", "");
  auto mgr = manager();
  auto list = mgr.List();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> order;
  for (const auto& h : *list) order.push_back(h.UDID);
  EXPECT_EQ(order, (std::vector<std::string>{"usb-1", "other-1", "net-1", "net-2"}));
  EXPECT_EQ((*list)[0].Properties.ConnectionType, "USB");
  EXPECT_TRUE((*list)[0].Properties.Name.empty());
  EXPECT_TRUE((*list)[0].dial);
}

TEST_F(ManagerTest, GetWithConnectionChoosesOrExplains) {
  add("both", "Network");
  add("both", "USB");
  auto mgr = manager();
  Context ctx;
  auto h = mgr.GetWithConnection(ctx, "both", "");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Properties.ConnectionType, "USB");
  auto net = mgr.GetWithConnection(ctx, "both", "Network");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->Properties.ConnectionType, "Network");
  // One USB device among several: that one.
  auto single = mgr.GetWithConnection(ctx, "", "");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Properties.ConnectionType, "USB");

  add("second-usb", "USB");
  auto ambiguous = mgr.GetWithConnection(ctx, "", "");
  ASSERT_FALSE(ambiguous);
  EXPECT_NE(ambiguous.error().text().find("3 devices"), std::string::npos) << ambiguous.error().text();
  EXPECT_NE(ambiguous.error().text().find("second-usb (USB)"), std::string::npos);
  auto usbOnly = mgr.GetWithConnection(ctx, "", "USB");
  ASSERT_FALSE(usbOnly);
  EXPECT_NE(usbOnly.error().text().find("2 devices"), std::string::npos);

  EXPECT_TRUE(mgr.GetWithConnection(ctx, "missing", "").error().is(errDeviceNotFound));
  daemon_->detach("both");
  EXPECT_TRUE(mgr.GetWithConnection(ctx, "", "Network").error().is(errDeviceNotFound));
}

TEST_F(ManagerTest, SubscribeMapsEventsAndIgnoresOtherWords) {
  auto dev = add("udid-1");
  auto mgr = manager();
  Context ctx = Context::background().withCancel();
  auto sub = mgr.Subscribe(ctx);
  ASSERT_TRUE(sub) << sub.error().text();
  auto& events = (*sub)->events();
  auto first = events.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kind, DeviceEventKind::DeviceAttached);
  EXPECT_EQ(first->Device.UDID, "udid-1");
  EXPECT_TRUE(first->Device.dial);

  // A notice that is neither attach nor detach is not an attach.
  daemon_->sendEvent(Value::dict({{"MessageType", "Paired"}, {"DeviceID", 1}}));
  daemon_->detach("udid-1");
  auto second = events.recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Kind, DeviceEventKind::DeviceDetached);
  EXPECT_EQ(second->Device.UDID, "udid-1") << "detach notices carry only the number; the UDID is remembered";

  ctx.cancel();
  EXPECT_FALSE(events.recv());
  EXPECT_TRUE((*sub)->Wait()) << "an ended context is a normal end";
  (*sub)->Stop();
  (*sub)->Stop();
}

TEST_F(ManagerTest, SubscriptionFailureIsNotANormalClose) {
  add("udid-1");
  auto mgr = manager();
  auto sub = mgr.Subscribe(Context::background());
  ASSERT_TRUE(sub);
  ASSERT_TRUE((*sub)->events().recv());
  daemon_->stop();  // the daemon goes away
  EXPECT_FALSE((*sub)->events().recv());
  auto st = (*sub)->Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errEOF)) << st.error().text();

  auto stopped = manager().Subscribe(Context::background());
  EXPECT_FALSE(stopped) << "no daemon to subscribe to";
}

TEST_F(ManagerTest, StopEndsTheSubscriptionCleanly) {
  add("udid-1");
  auto mgr = manager();
  auto sub = mgr.Subscribe(Context::background());
  ASSERT_TRUE(sub);
  (*sub)->Stop();
  while ((*sub)->events().recv()) {
  }
  EXPECT_TRUE((*sub)->Wait());
  EXPECT_TRUE((*sub)->Err());
  (*sub)->Stop();
}

class FailingDeleteStore : public PairRecordStoreAPI {
 public:
  Status Delete(const std::string&) override { return fail("disk on fire"); }
  Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }
  Result<PairRecord> Load(const std::string&) override { return fail(errPairRecordNotFound); }
  Status Save(const PairRecord&) override { return ok(); }
};

TEST_F(ManagerTest, DeletePairRecordAttemptsBothAndReportsTheRightFailure) {
  add("udid-1");
  auto failing = std::make_shared<FailingDeleteStore>();
  auto mgr = manager(failing);
  auto st = mgr.DeletePairRecord("udid-1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("disk on fire"), std::string::npos);
  EXPECT_FALSE(daemon_->hasPairRecord("udid-1")) << "the daemon deletion still ran";

  add("udid-2");
  daemon_->setFaults({.deleteResult = 2});
  auto daemonFails = manager().DeletePairRecord("udid-2");
  ASSERT_FALSE(daemonFails);
  EXPECT_NE(daemonFails.error().text().find("result 2"), std::string::npos);
  EXPECT_FALSE(manager().DeletePairRecord(""));
}

TEST_F(ManagerTest, PairRecordComesFromTheStoreFirstThenTheDaemon) {
  auto inStore = add("in-store", "USB", false);
  add("at-daemon");
  add("nowhere", "USB", false);
  auto store = openPairRecordStore(dir_ / "records").value();
  ASSERT_TRUE(store->Save(inStore->pairRecord()));
  auto mgr = manager(store);
  auto a = mgr.loadPairRecord("in-store");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->UDID, "in-store");
  auto b = mgr.loadPairRecord("at-daemon");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->HostCertificate.empty());
  EXPECT_FALSE(store->Load("at-daemon")) << "records from the daemon are not copied into the store";
  auto c = mgr.loadPairRecord("nowhere");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errPairRecordDataEmpty));
}

TEST_F(ManagerTest, OpenLockdownAndTcpAndSerialNumber) {
  auto dev = add("udid-1");
  auto mgr = manager();
  auto h = mgr.GetWithConnection(Context(), "udid-1", "").value();
  auto ld = mgr.OpenLockdown(Context(), h);
  ASSERT_TRUE(ld) << ld.error().text();
  EXPECT_TRUE((*ld)->Conn().TLSEnabled());
  std::string version;
  ASSERT_TRUE((*ld)->GetValue("", lockdown::kValueProductVersion, &version));
  EXPECT_EQ(version, dev->info().productVersion);
  (void)(*ld)->Close();

  auto tcp = mgr.OpenTCP(Context::background().withTimeout(std::chrono::seconds(5)), h, lockdown::kPort);
  ASSERT_TRUE(tcp) << tcp.error().text();
  LockdownClient plain(newDeviceConn(std::move(*tcp)));
  std::string name;
  ASSERT_TRUE(plain.GetValue("", lockdown::kValueDeviceName, &name));
  EXPECT_EQ(name, dev->info().name);

  auto refused = mgr.OpenTCP(Context(), h, 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("port 1"), std::string::npos);

  mgr.FillSerialNumber(Context(), h);
  EXPECT_EQ(h.Properties.SerialNumber, dev->info().serialNumber);
}

TEST_F(ManagerTest, TlsFailureKeepsThePairRecord) {
  auto dev = add("udid-1");
  dev->setLockdownConfig({.useOtherRoot = true});
  auto store = openPairRecordStore(dir_ / "records").value();
  ASSERT_TRUE(store->Save(dev->pairRecord()));
  auto mgr = manager(store);
  auto h = mgr.GetWithConnection(Context(), "udid-1", "").value();
  auto ld = mgr.OpenLockdown(Context(), h);
  ASSERT_FALSE(ld);
  auto svc = h.Dial(Context(), "com.example.echo");
  ASSERT_FALSE(svc);
  EXPECT_TRUE(store->Load("udid-1")) << "a failed handshake must not delete the record";
  EXPECT_TRUE(daemon_->hasPairRecord("udid-1"));
}

TEST_F(ManagerTest, ServicesOpenPlainOrTls) {
  auto dev = add("udid-1");
  dev->addService("com.example.plain", fakes::echoService());
  dev->addService("com.example.secure", fakes::echoService(), {.tls = true});
  auto mgr = manager();
  auto h = mgr.GetWithConnection(Context(), "udid-1", "").value();
  for (const char* name : {"com.example.plain", "com.example.secure"}) {
    SCOPED_TRACE(name);
    auto c = h.Dial(Context::background().withTimeout(std::chrono::seconds(10)), name);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ((*c)->TLSEnabled(), std::string(name) == "com.example.secure");
    EXPECT_EQ(roundTrip(**c, "hello"), "hello");
  }
}

TEST_F(ManagerTest, UnknownServiceIsServiceUnavailableNamingIt) {
  add("udid-1");
  auto mgr = manager();
  auto h = mgr.GetWithConnection(Context(), "udid-1", "").value();
  auto c = h.Dial(Context(), "com.example.\"odd\\name");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errServiceUnavailable));
  EXPECT_EQ(c.error().text(), std::string("service unavailable: \"com.example.\\\"odd\\\\name\""));
}

TEST_F(ManagerTest, OtherLockdownFailuresPassThrough) {
  auto dev = add("udid-1");
  dev->addService("com.example.echo", fakes::echoService());
  dev->failNext(std::string(lockdown::kStartService), "PasswordProtected");
  auto mgr = manager();
  auto h = mgr.GetWithConnection(Context(), "udid-1", "").value();
  auto c = h.Dial(Context(), "com.example.echo");
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().is(errServiceUnavailable));
  ASSERT_NE(c.error().as<LockdownError>(), nullptr);
  EXPECT_EQ(c.error().as<LockdownError>()->text, "PasswordProtected");
}

class FakeTunnel : public DeviceTunnel {
 public:
  explicit FakeTunnel(Error e) : err(std::move(e)) {}
  Result<ServiceConnPtr> dialService(const Context&, std::string_view) override {
    ++calls;
    return fail(err);
  }
  std::optional<std::map<std::string, uint16_t>> services() const override {
    return std::map<std::string, uint16_t>{{"com.apple.other", 50000}};
  }
  Error err;
  int calls = 0;
};

TEST_F(ManagerTest, TunnelFirstThenLockdown) {
  auto dev = add("udid-1");
  dev->addService("com.example.echo", fakes::echoService());
  auto mgr = manager();
  auto h = mgr.GetWithConnection(Context(), "udid-1", "").value();

  // The tunnel lacks the service and lockdown refuses it too: unavailable, naming the service.
  auto lacking = std::make_shared<FakeTunnel>(serviceUnavailableError("com.example.none"));
  h.Tunnel = lacking;
  auto none = h.Dial(Context(), "com.example.none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errServiceUnavailable));
  EXPECT_NE(none.error().text().find("\"com.example.none\""), std::string::npos);
  // Lacking in the tunnel but offered by lockdown: the lockdown path serves it.
  auto viaLockdown = h.Dial(Context(), "com.example.echo");
  ASSERT_TRUE(viaLockdown) << viaLockdown.error().text();
  EXPECT_EQ(lacking->calls, 2);
  ASSERT_TRUE(h.ListServices());
  EXPECT_EQ(h.ListServices()->count("com.apple.other"), 1u);

  // Any other tunnel failure is returned as it is.
  auto broken = std::make_shared<FakeTunnel>(Error("tunnel connect failed"));
  h.Tunnel = broken;
  auto b = h.Dial(Context(), "com.example.echo");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "tunnel connect failed");

  // DialDirect skips the tunnel and leaves the handle as it was.
  auto direct = h.DialDirect(Context(), "com.example.echo");
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(broken->calls, 1);
  EXPECT_EQ(h.Tunnel, broken);
}

TEST(DeviceRig, HandleReachesTheDevice) {
  auto rig = fakes::DeviceRig::start({.udid = "rig-1"});
  ASSERT_TRUE(rig) << rig.error().text();
  (*rig)->device->addService("com.example.echo", fakes::echoService(), {.tls = true});
  auto c = (*rig)->handle.Dial(Context(), "com.example.echo");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(roundTrip(**c, "rig"), "rig");
}

TEST(DeviceHandle, WithoutDialFunction) {
  DeviceHandle h;
  EXPECT_TRUE(h.Dial(Context(), "x").error().is(errNoServiceDialer));
  EXPECT_TRUE(h.DialDirect(Context(), "x").error().is(errNoServiceDialer));
  EXPECT_FALSE(h.ListServices());
}

TEST(DeviceHandle, SerialisedNames) {
  DeviceHandle h;
  h.UDID = "u";
  h.DeviceID = 7;
  h.Properties.ConnectionType = "USB";
  h.Properties.ProductVersion = "17.0";
  std::string text = json::encodeText(h);
  EXPECT_NE(text.find("\"UDID\":\"u\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"DeviceID\":7"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ConnectionType\":\"USB\""), std::string::npos) << text;
  auto tree = plist::toPlist(h);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)->getPath({"Properties", "ProductVersion"})->str(), "17.0");
}

TEST(DeviceProperties, MajorVersion) {
  struct Case {
    const char* version;
    int major;
  } cases[] = {{"17.4.1", 17}, {"9", 9}, {"", 0}, {"beta", 0}, {"16b", 16}};
  for (const auto& c : cases) {
    DeviceProperties p;
    p.ProductVersion = c.version;
    EXPECT_EQ(p.MajorVersion(), c.major) << c.version;
  }
}

}  // namespace
}  // namespace tovrax
