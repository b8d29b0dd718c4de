#include "device/lockdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "device/lockdown_protocol.h"
#include "fakes/device/fake_device.h"
#include "fakes/device/scripted_peer.h"

namespace tovrax {
namespace {

using fakes::ScriptedPeer;
using fakes::Step;
using plist::Value;

struct Pair {
  std::unique_ptr<LockdownClient> client;
  StreamPtr server;
};

Pair makePair() {
  auto [a, b] = socketPair().value();
  return {std::make_unique<LockdownClient>(newDeviceConn(std::move(a))), std::move(b)};
}

TEST(Lockdown, ErrorReplyWinsOverAValue) {
  auto p = makePair();
  ScriptedPeer peer(std::move(p.server),
                    {Step::expect(Value::dict({{"Request", "GetValue"}, {"Label", "tovrax"}})),
                     Step::send(Value::dict({{"Error", "MissingValue"}, {"Value", "ignored"}})), Step::readToEnd()});
  std::string target = "untouched";
  auto st = p.client->GetValue("", "DeviceName", &target);
  ASSERT_FALSE(st);
  const LockdownError* le = st.error().as<LockdownError>();
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->text, "MissingValue");
  EXPECT_EQ(target, "untouched");
  (void)p.client->Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(Lockdown, GetValueLeavesOutEmptyDomainAndKey) {
  auto p = makePair();
  auto noDomainNoKey = [](const plist::ValuePtr& r) { return !r->has("Domain") && !r->has("Key"); };
  ScriptedPeer peer(std::move(p.server),
                    {Step::expect(Value::dict({{"Request", "GetValue"}}), noDomainNoKey),
                     Step::send(Value::dict({{"Value", Value::dict({{"DeviceName", "Phone"}, {"ProductType", "iPhone9,1"}})}})),
                     Step::expect(Value::dict({{"Request", "GetValue"}, {"Domain", "com.apple.disk_usage"}, {"Key", "TotalDiskCapacity"}})),
                     Step::send(Value::dict({{"Value", 64000000000ll}})),
                     Step::readToEnd()});
  auto all = p.client->GetAllValues();
  ASSERT_TRUE(all) << all.error().text();
  std::map<std::string, std::string> asMap;
  ASSERT_TRUE(plist::fromPlist(*all, asMap));
  EXPECT_EQ(asMap["DeviceName"], "Phone");
  int64_t capacity = 0;
  ASSERT_TRUE(p.client->GetValue("com.apple.disk_usage", "TotalDiskCapacity", &capacity));
  EXPECT_EQ(capacity, 64000000000ll);
  (void)p.client->Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(Lockdown, ReplyWithoutValue) {
  auto p = makePair();
  ScriptedPeer peer(std::move(p.server),
                    {Step::expect(nullptr), Step::send(Value::dict({{"Request", "GetValue"}})), Step::expect(nullptr),
                     Step::send(Value::dict({{"Request", "GetValue"}})), Step::readToEnd()});
  std::string target;
  EXPECT_FALSE(p.client->GetValue("", "DeviceName", &target));
  EXPECT_TRUE(p.client->GetValue<std::string>("", "DeviceName", nullptr));
  (void)p.client->Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(Lockdown, SetValueAlwaysSendsTheValue) {
  auto p = makePair();
  auto hasValue = [](const plist::ValuePtr& r) { return r->getString("Value") == "New Name" && !r->has("Domain"); };
  ScriptedPeer peer(std::move(p.server), {Step::expect(Value::dict({{"Request", "SetValue"}, {"Key", "DeviceName"}}), hasValue),
                                          Step::send(Value::dict({{"Request", "SetValue"}})), Step::readToEnd()});
  EXPECT_TRUE(p.client->SetValue("", "DeviceName", Value::string("New Name")));
  (void)p.client->Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(Lockdown, PeerClosingDuringAReplyIsTheClosedError) {
  auto p = makePair();
  ScriptedPeer peer(std::move(p.server), {Step::expect(nullptr), Step::hangUp()});
  auto st = p.client->GetValueTree("", "DeviceName");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errLockdownClosed)) << st.error().text();
  EXPECT_FALSE(st.error().is(errEOF));
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(Lockdown, SessionWithoutTlsStaysPlain) {
  auto p = makePair();
  fakes::FakeDevice dev;
  PairRecord rec = dev.pairRecord();
  auto sessionRequest = [&](const plist::ValuePtr& r) {
    return r->getString("HostID") == rec.HostID && r->getString("SystemBUID") == rec.SystemBUID;
  };
  ScriptedPeer peer(std::move(p.server),
                    {Step::expect(Value::dict({{"Request", "StartSession"}, {"ProtocolVersion", "2"}}), sessionRequest),
                     Step::send(Value::dict({{"Request", "StartSession"}, {"SessionID", "S-1"}, {"EnableSessionSSL", false}})),
                     Step::readToEnd()});
  ASSERT_TRUE(p.client->StartSession(rec));
  EXPECT_EQ(p.client->SessionID(), "S-1");
  EXPECT_FALSE(p.client->Conn().TLSEnabled());
  (void)p.client->Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

// Against the simulated device: session with TLS, values and service start over TLS.
TEST(Lockdown, SessionUpgradesToTlsAndStartsServices) {
  auto dev = std::make_shared<fakes::FakeDevice>();
  dev->addService("com.example.plain", [](StreamPtr) {});
  dev->addService("com.example.secure", [](StreamPtr) {}, {.tls = true});
  auto [a, b] = socketPair().value();
  dev->connect(lockdown::kPort, std::move(b));
  LockdownClient client(newDeviceConn(std::move(a)));

  std::string name;
  ASSERT_TRUE(client.GetValue("", "DeviceName", &name));  // no session needed
  EXPECT_EQ(name, dev->info().name);
  ASSERT_TRUE(client.StartSession(dev->pairRecord()));
  EXPECT_TRUE(client.Conn().TLSEnabled());
  EXPECT_FALSE(client.SessionID().empty());

  auto plain = client.StartService("com.example.plain");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->EnableServiceSSL);
  auto secure = client.StartService("com.example.secure");
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->EnableServiceSSL);
  EXPECT_NE(secure->Port, plain->Port);
  EXPECT_TRUE(dev->accepts(secure->Port));

  auto unknown = client.StartService("com.example.absent");
  ASSERT_FALSE(unknown);
  ASSERT_NE(unknown.error().as<LockdownError>(), nullptr);
  EXPECT_EQ(unknown.error().as<LockdownError>()->text, "InvalidService");

  dev->stop();
}

TEST(Lockdown, DeadlineOnATlsSessionBoundsTheNextRead) {
  auto p = makePair();
  fakes::FakeDevice dev;
  TlsOptions o;
  o.certPem = dev.pki().deviceCert;
  o.keyPem = dev.pki().deviceKey;
  o.trustPem = dev.pki().rootCert;
  ScriptedPeer peer(std::move(p.server),
                    {Step::expect(Value::dict({{"Request", "StartSession"}})),
                     Step::send(Value::dict({{"SessionID", "S"}, {"EnableSessionSSL", true}})),
                     Step::startTls(makeTlsConfig(o, true).value()), Step::expect(nullptr),
                     Step::readToEnd()});  // never answers
  ASSERT_TRUE(p.client->StartSession(dev.pairRecord()));
  ASSERT_TRUE(p.client->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  auto st = p.client->GetValueTree("", "DeviceName");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errTimeout)) << st.error().text();
  // Named as the lockdown request's time-out, whatever the stream under it names.
  EXPECT_TRUE(st.error().text().starts_with(kLockdownTimeoutText)) << st.error().text();
  (void)p.client->Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(Lockdown, HandshakeFailureIsWrappedAndReported) {
  auto dev = std::make_shared<fakes::FakeDevice>();
  dev->setLockdownConfig({.useOtherRoot = true});
  auto [a, b] = socketPair().value();
  dev->connect(lockdown::kPort, std::move(b));
  LockdownClient client(newDeviceConn(std::move(a)));
  auto st = client.StartSession(dev->pairRecord());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("certificate verify failed"), std::string::npos) << st.error().text();
  dev->stop();
}

}  // namespace
}  // namespace tovrax
