/*
 * Checks how connectDevTools picks a service identifier, which dial errors let it go on to the
 * next one, and what it reports when none works. The fixture hands out device handles whose dial
 * function records each name and either fails or connects a socket pair to a simulated server
 * running on its own thread. The last test goes through the full device simulator instead.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/log.h"
#include "device/device_conn.h"
#include "dtx/devtools.h"
#include "dtx/dtx_protocol.h"
#include "fakes/device/device_rig.h"
#include "fakes/dtx/fake_dtx.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;

// A tunnel that is present but useless: each dial reports the service as unavailable, and the
// service list is unknown. It shows that merely having a tunnel changes the error text.
class NoTunnel : public DeviceTunnel {
 public:
  Result<ServiceConnPtr> dialService(const Context&, std::string_view name) override {
    return fail(serviceUnavailableError(name));
  }
  std::optional<std::map<std::string, uint16_t>> services() const override { return std::nullopt; }
};

// A handle whose dial function offers some identifiers of a simulated server and fails others.
class DevToolsDialTest : public ::testing::Test {
 protected:
  // The server is stopped before the joins, since the threads sit in serve. They must be joined
  // here because destroying a joinable std::thread ends the process.
  void TearDown() override {
    server->stop();
    for (auto& t : threads) t.join();
  }
  DeviceHandle handle(std::set<std::string> offered, std::string version = "16.4.1",
                      std::optional<std::string> otherError = std::nullopt) {
    DeviceHandle h;
    h.UDID = "00008030-TESTUDID";
    h.Properties.ProductVersion = version;
    // The function captures the fixture, so the handle must not be used after the test object is
    // gone.
    h.SetDialFunc([this, offered, otherError](const Context&, const DeviceHandle&, std::string_view name,
                                              const DialOptions&) -> Result<ServiceConnPtr> {
      // Recorded before any outcome is decided, so failed attempts count as dials too.
      dialed.emplace_back(name);
      // Takes precedence over the offered set: when given, every dial fails with this error.
      if (otherError) return fail(*otherError);
      if (!offered.count(std::string(name))) return fail(serviceUnavailableError(name));
      auto pair = TRY(socketPair());
      // The thread owns the far end of the pair and shares ownership of the server, so each
      // successful dial is served independently.
      threads.emplace_back([s = server, end = std::move(pair.second)]() mutable { s->serve(std::move(end)); });
      return newDeviceConn(std::move(pair.first));
    });
    return h;
  }
  std::shared_ptr<fakes::FakeDtxDevice> server = std::make_shared<fakes::FakeDtxDevice>();
  std::vector<std::thread> threads;
  std::vector<std::string> dialed;
};

size_t countLines(const log::MemorySink& sink, std::string_view message) {
  size_t n = 0;
  for (auto& r : sink.records()) n += r.message == message;
  return n;
}

TEST_F(DevToolsDialTest, FallsBackOnlyWhenNotFound) {
  std::string second(p::kDevToolsServiceIdentifiers[1]);
  log::ScopedCapture cap;
  auto c = connectDevTools(Context(), handle({second}));
  ASSERT_TRUE(c) << c.error().text();
  // The first identifier is reported as unavailable, which is the failure that allows a second
  // attempt.
  EXPECT_EQ(dialed, (std::vector<std::string>{std::string(p::kDevToolsServiceIdentifiers[0]), second}));
  EXPECT_EQ(countLines(cap.sink(), "dtx: developer tools dial failed"), 1u);
  EXPECT_EQ(countLines(cap.sink(), "dtx: developer tools connected"), 1u);
  EXPECT_TRUE(server->connection(0));
  EXPECT_TRUE((*c)->Close());
}

TEST_F(DevToolsDialTest, FirstIdentifierOfferedIsTheOnlyDial) {
  auto c = connectDevTools(Context(), handle({std::string(p::kDevToolsServiceIdentifiers[0]),
                                              std::string(p::kDevToolsServiceIdentifiers[1])}));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(dialed.size(), 1u);
}

TEST_F(DevToolsDialTest, OtherDialErrorsEndTheSearch) {
  // Any other failure, such as pairing, must stop after one dial and name both the identifier and
  // the cause.
  auto c = connectDevTools(Context(), handle({}, "16.4.1", "lockdown: pairing failed"));
  ASSERT_FALSE(c);
  EXPECT_EQ(dialed.size(), 1u);
  EXPECT_NE(c.error().text().find(p::kDevToolsServiceIdentifiers[0]), std::string::npos) << c.error().text();
  EXPECT_NE(c.error().text().find("pairing failed"), std::string::npos);

  // With no dial function set, the error is the specific errNoServiceDialer.
  DeviceHandle noDialer;
  auto d = connectDevTools(Context(), noDialer);
  EXPECT_TRUE(d.error().is(errNoServiceDialer));
}

TEST_F(DevToolsDialTest, NothingOfferedNamesTheDevice) {
  struct Case {
    std::string version;
    bool tunnel;
    bool versionError;
  };
  // The text mentions iOS for 17.0 without a tunnel. It does not for 16.7.2, for 18.1 with a
  // tunnel, or for versions that are not numbers, where no claim about the version can be made.
  for (const Case& c : std::vector<Case>{{"17.0", false, true},
                                         {"16.7.2", false, false},
                                         {"18.1", true, false},
                                         {"", false, false},
                                         {"beta", false, false}}) {
    SCOPED_TRACE(c.version);
    // The record belongs to the fixture and would otherwise add up over the cases.
    dialed.clear();
    DeviceHandle h = handle({}, c.version);
    if (c.tunnel) h.Tunnel = std::make_shared<NoTunnel>();
    auto r = connectDevTools(Context(), h);
    ASSERT_FALSE(r);
    EXPECT_EQ(dialed.size(), 3u);
    EXPECT_TRUE(r.error().is(errDevToolsUnavailable));
    EXPECT_NE(r.error().text().find(h.UDID), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("iOS") != std::string::npos, c.versionError) << r.error().text();
    if (c.versionError) {
      EXPECT_NE(r.error().text().find(c.version), std::string::npos);
    }
  }
}

// The developer tools of the device simulator, through the daemon, lockdown and TLS.
TEST(DevToolsDeviceTest, SimulatedDeviceServesDeveloperTools) {
  auto rig = fakes::DeviceRig::start();
  ASSERT_TRUE(rig) << rig.error().text();
  auto server = fakes::addDevToolsServices(*(*rig)->device);
  auto c = connectDevTools(Context().withTimeout(std::chrono::seconds(10)), (*rig)->handle);
  ASSERT_TRUE(c) << c.error().text();
  auto ch = (*c)->RequestChannel("com.apple.instruments.server.services.deviceinfo", nullptr);
  ASSERT_TRUE(ch) << ch.error().text();
  // The first channel requested on a new connection gets code 1.
  EXPECT_EQ((*ch)->Code(), 1);
  EXPECT_FALSE((*c)->RequestChannel("com.example.not.offered", nullptr));
  EXPECT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace tovrax::dtx
