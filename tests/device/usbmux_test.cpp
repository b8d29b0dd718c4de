#include "device/usbmux.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "device/framing.h"
#include "device/usbmux_protocol.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"

namespace tovrax {
namespace {

using fakes::FakeDevice;
using fakes::FakeDeviceInfo;
using fakes::FakeUsbmuxd;
using fakes::TempDir;
using plist::Value;

class UsbmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = FakeUsbmuxd::start(dir_ / "usbmuxd").value();
    device_ = std::make_shared<FakeDevice>(FakeDeviceInfo{.udid = "udid-1"});
    id_ = daemon_->addDevice(device_);
  }
  std::unique_ptr<UsbmuxConn> dial() {
    auto s = DialUsbmux(daemon_->address());
    EXPECT_TRUE(s) << s.error().text();
    return std::make_unique<UsbmuxConn>(std::move(*s));
  }
  TempDir dir_;
  std::unique_ptr<FakeUsbmuxd> daemon_;
  std::shared_ptr<FakeDevice> device_;
  uint64_t id_ = 0;
};

TEST_F(UsbmuxTest, TagsCountFromOnePerConnection) {
  auto c = dial();
  ASSERT_TRUE(c->ListDevices());
  ASSERT_TRUE(c->ListDevices());
  auto reqs = daemon_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].tag, 1u);
  EXPECT_EQ(reqs[1].tag, 2u);
  EXPECT_EQ(reqs[0].message->getString("MessageType"), "ListDevices");
  EXPECT_EQ(reqs[0].message->getString("ProgName"), std::string(usbmux::kProgName));
}

TEST_F(UsbmuxTest, ListDevicesReadsEntries) {
  auto list = dial()->ListDevices();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].DeviceID, id_);
  EXPECT_EQ((*list)[0].Properties.SerialNumber, "udid-1");
  EXPECT_EQ((*list)[0].Properties.ConnectionType, "USB");
}

TEST_F(UsbmuxTest, ReplyWithAnotherTagIsAnError) {
  daemon_->setFaults({.replyTagOffset = 5});
  auto list = dial()->ListDevices();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().text().find("tag"), std::string::npos) << list.error().text();
}

TEST_F(UsbmuxTest, ConnectSendsThePortByteSwapped) {
  auto c = dial();
  auto s = c->ConnectDevice(static_cast<uint32_t>(id_), 62078);
  ASSERT_TRUE(s) << s.error().text();
  auto reqs = daemon_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().message->getUint("PortNumber"), 32498u);
  EXPECT_EQ(reqs.back().message->getUint("DeviceID"), id_);
  EXPECT_EQ(reqs.back().message->getUint("kLibUSBMuxVersion"), 3u);
}

TEST_F(UsbmuxTest, ConnectRefusalsNameTheResult) {
  struct Case {
    uint32_t deviceId;
    uint16_t port;
    uint32_t result;
  } cases[] = {{999, 62078, usbmux::kResultBadDevice}, {static_cast<uint32_t>(id_), 1234, usbmux::kResultConnectionRefused}};
  for (const auto& c : cases) {
    auto conn = dial();
    auto s = conn->ConnectDevice(c.deviceId, c.port);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("result " + std::to_string(c.result)), std::string::npos) << s.error().text();
    // The socket stays usable by its owner after a refusal.
    EXPECT_TRUE(conn->ListDevices());
  }
}

TEST_F(UsbmuxTest, PairRecordReadAndMissingRecord) {
  auto c = dial();
  auto rec = c->ReadPairRecord("udid-1");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_FALSE(rec->empty());
  auto missing = c->ReadPairRecord("no-such-device");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errPairRecordDataEmpty));
}

TEST_F(UsbmuxTest, DeletePairRecordChecksTheResult) {
  ASSERT_TRUE(dial()->DeletePairRecord("udid-1"));
  EXPECT_FALSE(daemon_->hasPairRecord("udid-1"));
  daemon_->setFaults({.deleteResult = 2});
  auto st = dial()->DeletePairRecord("udid-1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("result 2"), std::string::npos) << st.error().text();
}

TEST_F(UsbmuxTest, ListenDeliversEventsAndEndsOnCancel) {
  auto c = dial();
  Context ctx = Context::background().withCancel();
  auto l = c->Listen(ctx);
  ASSERT_TRUE(l) << l.error().text();
  auto first = l->events->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->MessageType, "Attached");
  EXPECT_EQ(first->Properties.SerialNumber, "udid-1");
  ASSERT_TRUE(daemon_->detach("udid-1"));
  auto second = l->events->recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->MessageType, "Detached");
  EXPECT_EQ(second->DeviceID, id_);

  ctx.cancel();
  auto err = l->errors->recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errCanceled)) << err->text();
  EXPECT_FALSE(l->errors->recv());
  EXPECT_FALSE(l->events->recv());
}

TEST_F(UsbmuxTest, ListenReportsTheDaemonHangingUp) {
  auto c = dial();
  auto l = c->Listen(Context::background());
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->events->recv());  // the attached device
  daemon_->stop();
  auto err = l->errors->recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errEOF)) << err->text();
  EXPECT_FALSE(l->events->recv());
}

TEST_F(UsbmuxTest, ListenRefusalNamesTheResult) {
  daemon_->setFaults({.listenResult = 6});
  auto l = dial()->Listen(Context::background());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().text().find("result 6"), std::string::npos);
}

TEST(UsbmuxPacket, HeaderLengthChecks) {
  struct Case {
    uint32_t length;
    bool ok;
  } cases[] = {{15, false}, {16, true}, {16 + usbmux::kMaxPayload, true}, {17 + usbmux::kMaxPayload, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto [a, b] = memoryPipe(usbmux::kMaxPayload + 64);
    ByteWriter w;
    w.le32(c.length).le32(1).le32(8).le32(7);
    Bytes pkt = w.take();
    if (c.ok) pkt.resize(c.length, ' ');
    ASSERT_TRUE(a->write(pkt));
    (void)a->close();
    auto p = readUsbmuxPacket(*b);
    if (c.ok) {
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(p->payload.size(), c.length - 16);
      EXPECT_EQ(p->tag, 7u);
    } else {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().text().find(std::to_string(c.length < 16 ? c.length : c.length - 16)), std::string::npos)
          << p.error().text();
    }
  }
}

TEST(UsbmuxPacket, WriteLaysOutTheHeader) {
  auto [a, b] = memoryPipe();
  ASSERT_TRUE(writeUsbmuxPacket(*a, 9, Value::dict({{"MessageType", "ListDevices"}})));
  auto p = readUsbmuxPacket(*b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->length, 16 + p->payload.size());
  EXPECT_EQ(p->version, 1u);
  EXPECT_EQ(p->type, 8u);
  EXPECT_EQ(p->tag, 9u);
  EXPECT_NE(toString(p->payload).find("<?xml"), std::string::npos);
}

TEST(UsbmuxAddress, ParseSocketAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"127.0.0.1:27015", "tcp://127.0.0.1:27015"},
               {"/var/run/usbmuxd", "unix:///var/run/usbmuxd"},
               {"unix:///tmp/x", "unix:///tmp/x"},
               {"tcp://host:1", "tcp://host:1"}};
  for (const auto& c : cases) EXPECT_EQ(parseSocketAddress(c.in), c.out) << c.in;
}

TEST(UsbmuxAddress, DialRefusesUnknownSchemesAndBareText) {
  auto a = dialSocketAddress("udp://127.0.0.1:1");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().text().find("udp"), std::string::npos);
  auto b = dialSocketAddress("/no/scheme");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text().find("/no/scheme"), std::string::npos);
}

TEST(UsbmuxAddress, EnvironmentOverrideAndUnreachableDaemon) {
  TempDir dir;
  std::string missing = dir / "absent.sock";
  ::setenv(usbmux::kSocketAddressEnv, missing.c_str(), 1);
  auto cands = usbmuxSocketAddress();
  auto s = DialUsbmux("");
  ::unsetenv(usbmux::kSocketAddressEnv);
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0], "unix://" + missing);
  ASSERT_FALSE(s);
  const UsbmuxError* ue = s.error().as<UsbmuxError>();
  ASSERT_NE(ue, nullptr);
  ASSERT_EQ(ue->attempts.size(), 1u);
  EXPECT_EQ(errnoOf(ue->attempts[0].error), ENOENT);
  std::string text = s.error().text();
  std::string tail = "unix://" + missing + ")";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(ue->Detail().find("no such file or directory"), std::string::npos) << ue->Detail();
  EXPECT_EQ(usbmuxSocketAddress()[0], std::string(usbmux::kDefaultSocketAddress));
}

}  // namespace
}  // namespace tovrax
