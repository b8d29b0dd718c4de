// A connection to the simulated developer-tools server over a socket pair, with short time limits.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "dtx/connection.h"
#include "dtx/dtx_protocol.h"
#include "fakes/dtx/fake_dtx.h"

namespace tovrax::dtx {

inline constexpr const char* kTestService = "com.example.test.service";

// Collects what a dispatcher receives.
class RecordingDispatcher : public DtxDispatcher {
 public:
  void Dispatch(DtxMessage m) override {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(m));
    cv_.notify_all();
  }
  std::vector<DtxMessage> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits until n messages have arrived.
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DtxMessage> got_;
};

// A call the simulated device keeps, to answer it later from the test.
class HeldCall {
 public:
  fakes::DtxCallHandler handler() {
    return [this](fakes::DtxPeerCall& c) {
      std::lock_guard lock(mu_);
      call_ = c;
      cv_.notify_all();
    };
  }
  // Waits until the device has the call.
  fakes::DtxPeerCall wait() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return call_.has_value(); }));
    return call_.value_or(fakes::DtxPeerCall{});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<fakes::DtxPeerCall> call_;
};

class DtxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    device = std::make_shared<fakes::FakeDtxDevice>();
    device->addService(kTestService);
  }
  // Connects; call after the device is scripted.
  void connect(DtxOptions opts = shortOptions()) {
    auto pair = socketPair();
    ASSERT_TRUE(pair) << pair.error().text();
    server = std::thread([dev = device, s = std::move(pair->second)]() mutable { dev->serve(std::move(s)); });
    conn = newDtxConnection(std::move(pair->first), opts);
    peer = device->connection(0);
    ASSERT_TRUE(peer);
  }
  void TearDown() override {
    if (conn) (void)conn->Close();
    device->stop();
    if (server.joinable()) server.join();
  }
  static DtxOptions shortOptions() {
    DtxOptions o;
    o.callTimeout = std::chrono::milliseconds(300);
    return o;
  }
  DtxChannelPtr open(const std::string& id = kTestService, DtxDispatcherPtr d = nullptr) {
    auto ch = conn->RequestChannelIdentifier(id, std::move(d));
    EXPECT_TRUE(ch) << ch.error().text();
    return ch ? *ch : nullptr;
  }

  std::shared_ptr<fakes::FakeDtxDevice> device;
  std::thread server;
  DtxConnectionPtr conn;
  std::shared_ptr<fakes::FakeDtxConn> peer;
};

inline std::string selectorOf(const DtxMessage& m) {
  if (m.payload.empty() || !m.payload[0].asString()) return {};
  return *m.payload[0].asString();
}

// The first value of an archived auxiliary argument.
inline DtxValue unarchivedArg(const DtxMessage& m, size_t i) {
  const Bytes* b = m.auxiliary.values.at(i).asBytes();
  if (!b) return {};
  auto v = plist::unarchiveObjects(*b);
  return v && !v->empty() ? (*v)[0] : DtxValue();
}

}  // namespace tovrax::dtx
