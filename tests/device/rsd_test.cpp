#include "device/rsd.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/rsd/rsd_peer.h"

namespace tovrax::rsd {
namespace {

using fakes::rsdAnswer;
using fakes::rsdService;

TEST(Rsd, HandshakeAgainstScriptedDevice) {
  auto [ours, theirs] = socketPair().value();
  auto answer = rsdAnswer("00008030-TEST", {{"com.apple.mobile.lockdown.remote.trusted", rsdService("58783")},
                                            {"com.apple.afc.shim.remote", rsdService("61000")}});
  std::thread device([&, s = theirs.get()] { EXPECT_TRUE(fakes::serveRsdHandshake(*s, answer)); });
  auto conn = http2::RemoteXpcConnection::connect(std::move(ours));
  ASSERT_TRUE(conn) << conn.error().text();
  auto d = rsdHandshake(**conn);
  device.join();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->deviceId, "00008030-TEST");
  EXPECT_EQ(d->services->GetPort("com.apple.mobile.lockdown.remote.trusted"), std::make_pair(58783, true));
  // Lockdown-era names are found without their suffix.
  EXPECT_EQ(d->services->GetPort("com.apple.afc"), std::make_pair(61000, true));
  EXPECT_EQ(d->services->GetServiceName(61000).first, "com.apple.afc.shim.remote");
}

TEST(Rsd, ServiceEntries) {
  auto answer = rsdAnswer("id", {{"plain", rsdService("100")},
                                 {"both", rsdService("1")},
                                 {"both.shim.remote", rsdService("2")},
                                 {"not a dictionary", xpc::Value("x")},
                                 {"integer port", xpc::Value(xpc::Dict{{"Port", xpc::Value(int64_t{1234})}})},
                                 {"empty port", rsdService("")},
                                 {"negative", rsdService("-5")},
                                 {"too large", rsdService("70000")}});
  auto d = parseRsdServiceMap(answer);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->services->GetPort("both"), std::make_pair(1, true));
  auto all = d->services->Services();
  EXPECT_EQ(all.size(), 3u);  // plain, both, both.shim.remote
  EXPECT_FALSE(d->services->GetPort("integer port").second);
  // Ports outside the TCP range are refused.
  EXPECT_FALSE(d->services->GetPort("negative").second);
  EXPECT_FALSE(d->services->GetPort("too large").second);
  // Services() hands out a copy.
  all["added"] = 9;
  EXPECT_FALSE(d->services->GetPort("added").second);
  EXPECT_EQ(d->services->GetServiceName(4242), std::make_pair(std::string(), false));
}

TEST(Rsd, RefusedAnswers) {
  auto bad = parseRsdServiceMap(rsdAnswer("id", {{"svc", rsdService("12ab")}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("svc"), std::string::npos);
  EXPECT_TRUE(parseRsdServiceMap(std::nullopt).error().is(errNoAnswerBody));
  EXPECT_TRUE(parseRsdServiceMap(rsdAnswer("", {{"svc", rsdService("1")}})).error().is(errNoDeviceId));
  auto noServices = rsdAnswer("id", {});
  noServices.erase("Services");
  EXPECT_TRUE(parseRsdServiceMap(noServices).error().is(errNoServices));
  auto wrongType = rsdAnswer("id", {});
  wrongType["MessageType"] = xpc::Value("Goodbye");
  auto wt = parseRsdServiceMap(wrongType);
  ASSERT_FALSE(wt);
  EXPECT_NE(wt.error().text().find("\"Goodbye\""), std::string::npos);
}

}  // namespace
}  // namespace tovrax::rsd
