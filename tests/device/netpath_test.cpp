// The network service path over a scripted tunnel: the map lookup, the connect address, and the
// check-in of compatibility ports, each against a peer on a socket pair.
#include "device/netpath.h"

#include <gtest/gtest.h>

#include <thread>

#include "device/framing.h"
#include "device/manager.h"
#include "device/netpath_protocol.h"
#include "plist/value.h"

namespace tovrax {
namespace {

// A dialler that records what it was asked and hands out one end of a socket pair.
struct RecordingDialer : TunnelDialer {
  std::string network, address;
  StreamPtr next;
  Result<StreamPtr> DialContext(const Context&, std::string_view n, std::string_view a) override {
    network = n;
    address = a;
    if (!next) return fail("dial tcp " + std::string(a) + ": connect: connection refused");
    return std::move(next);
  }
};

struct FakeTunnel : NetworkTunnel {
  std::shared_ptr<const rsd::RsdServices> map;
  RecordingDialer* net = nullptr;
  std::shared_ptr<const rsd::RsdServices> RSD() const override { return map; }
  TunnelDialer* Net() const override { return net; }
  std::string PeerAddr() const override { return "fd00::1"; }
};

class NetPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_.map = std::make_shared<rsd::RsdServiceMap>(
        std::map<std::string, int>{{"com.example.direct", 49152}, {"com.apple.afc.shim.remote", 50000}});
    tunnel_.net = &dialer_;
    auto [a, b] = socketPair().value();
    dialer_.next = std::move(a);
    device_ = std::move(b);
  }
  // The device's end of a check-in: reads the request, answers the two replies.
  void checkInPeer(const std::string& first, const std::string& second, const std::string& error = "") {
    peer_ = std::thread([=, this] {
      auto req = PlistFramer::DecodeMap(*device_);
      ASSERT_TRUE(req);
      request_ = *req;
      for (const std::string& w : {first, second}) {
        auto d = error.empty() ? plist::Value::dict({{netpath::kRequestKey, w}})
                               : plist::Value::dict({{netpath::kRequestKey, w}, {netpath::kErrorKey, error}});
        if (!PlistFramer::EncodeTree(*device_, d)) return;
      }
    });
  }
  void TearDown() override {
    if (peer_.joinable()) peer_.join();
  }
  RecordingDialer dialer_;
  FakeTunnel tunnel_;
  StreamPtr device_;
  std::thread peer_;
  plist::ValuePtr request_;
};

TEST_F(NetPathTest, OwnNameNeedsNoCheckIn) {
  auto s = dialServiceOverNetwork(Context::background(), tunnel_, "com.example.direct");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(dialer_.network, "tcp");
  EXPECT_EQ(dialer_.address, "[fd00::1]:49152");
  EXPECT_FALSE((*s)->TLSEnabled());
  // Nothing was sent: the service's own protocol starts at once.
  ASSERT_TRUE((*s)->write(asBytes("x")));
  uint8_t b;
  ASSERT_TRUE(readFull(*device_, std::span(&b, 1)));
  EXPECT_EQ(b, 'x');
}

TEST_F(NetPathTest, SuffixedNameChecksInFirst) {
  checkInPeer(netpath::kCheckInReply, netpath::kStartServiceReply);
  auto s = dialServiceOverNetwork(Context::background(), tunnel_, "com.apple.afc");
  peer_.join();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(dialer_.address, "[fd00::1]:50000");
  ASSERT_TRUE(request_);
  EXPECT_EQ(request_->get(netpath::kRequestKey)->asString(), std::optional<std::string_view>("RSDCheckin"));
  EXPECT_EQ(request_->get(netpath::kVersionKey)->asString(), std::optional<std::string_view>("2"));
  EXPECT_TRUE(request_->get(netpath::kLabelKey)->asString().has_value());
}

TEST_F(NetPathTest, CheckInFailuresCloseTheStream) {
  struct Case {
    std::string first, second, error, expect;
  } cases[] = {
      {"RSDCheckin", "StartService", "ServiceProhibited", "\"ServiceProhibited\""},
      {"RSDCheckin", "SomethingElse", "", "\"SomethingElse\""},
      {"Nope", "StartService", "", "\"RSDCheckin\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expect);
    SetUp();
    checkInPeer(c.first, c.second, c.error);
    auto s = dialServiceOverNetwork(Context::background(), tunnel_, "com.apple.afc");
    peer_.join();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.expect), std::string::npos) << s.error().text();
    EXPECT_NE(s.error().text().find("com.apple.afc"), std::string::npos) << s.error().text();
    // Our end was closed: the device reads the end of the stream.
    uint8_t b;
    auto n = device_->read(std::span(&b, 1));
    EXPECT_TRUE(!n || *n == 0);
  }
}

TEST_F(NetPathTest, WhatTheTunnelLacks) {
  auto missing = dialServiceOverNetwork(Context::background(), tunnel_, "com.apple.nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errServiceUnavailable));
  EXPECT_EQ(missing.error().text(), "service unavailable: \"com.apple.nothing\"");

  FakeTunnel noNet = tunnel_;
  noNet.net = nullptr;
  EXPECT_TRUE(dialServiceOverNetwork(Context::background(), noNet, "com.example.direct").error().is(errNoServiceDialer));
  FakeTunnel noMap;
  EXPECT_TRUE(dialServiceOverNetwork(Context::background(), noMap, "com.example.direct").error().is(errNoServiceDialer));

  dialer_.next.reset();
  auto refused = dialServiceOverNetwork(Context::background(), tunnel_, "com.example.direct");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is(errServiceUnavailable));  // no lockdown fallback for this one
  EXPECT_NE(refused.error().text().find("\"com.example.direct\" at [fd00::1]:49152"), std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace tovrax
