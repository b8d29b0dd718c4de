/*
 * Checks the device info client in two ways: calls made through the simulated device, and the
 * conversion helpers fed with hand-built values. Tests that use the fixture open the service
 * first, then may swap the simulated answer for a selector to see how the client treats odd
 * replies. The recurring question is which irregular input becomes an empty or default result and
 * which becomes an error, and whether the error text quotes the offending value.
 */
#include "dtx/device_info.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dtx/dtx_fixture.h"
#include "fakes/dtx/sim_services.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
const std::string kDi(p::kServiceDeviceInfo);

class DeviceInfoTest : public DtxFixture {
 protected:
  void SetUp() override {
    DtxFixture::SetUp();
    fakes::addSimulatedServices(*device);
  }
  DeviceInfoService& openDi() {
    connect();
    devTools = std::make_unique<DevToolsConnection>(conn);
    auto r = openDeviceInfoService(*devTools);
    EXPECT_TRUE(r) << r.error().text();
    di = std::move(*r);
    return *di;
  }
  // Replaces the handler for one selector of this service. It also takes effect on a connection
  // that is already open, which lets a test change the reply between two calls.
  void answer(std::string_view selector, fakes::DtxCallHandler h) {
    device->onCall(kDi, std::string(selector), std::move(h));
  }
  std::unique_ptr<DevToolsConnection> devTools;
  DeviceInfoServicePtr di;
};

TEST_F(DeviceInfoTest, ProcessListFromSimulatedDevice) {
  auto& c = openDi();
  auto first = c.ProcessList();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].Pid, 1u);
  EXPECT_EQ((*first)[0].Name, "launchd");
  EXPECT_FALSE((*first)[0].IsApplication);
  EXPECT_TRUE((*first)[1].IsApplication);
  EXPECT_EQ((*first)[1].RealAppName, "/System/Library/CoreServices/SpringBoard.app");
  auto second = c.ProcessList();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 4u);  // the device's processes change between listings
}

TEST_F(DeviceInfoTest, ProcessListReplyShapes) {
  auto& c = openDi();
  // A reply without payload counts as a list of no processes, not as a failure.
  answer(p::kSelRunningProcesses, [](fakes::DtxPeerCall& call) { (void)call.replyEmpty(); });
  auto empty = c.ProcessList();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  // A payload that is not a list is an error, and its text must quote the value received.
  answer(p::kSelRunningProcesses, [](fakes::DtxPeerCall& call) { (void)call.reply(DtxValue("busy")); });
  auto bad = c.ProcessList();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("busy"), std::string::npos) << bad.error().text();

  answer(p::kSelRunningProcesses, [](fakes::DtxPeerCall& call) { (void)call.replyError("Device locked"); });
  auto refused = c.ProcessList();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Device locked"), std::string::npos) << refused.error().text();
}

TEST(ProcessInfoListTest, FieldsAndDefaults) {
  plist::ArchivedDate when = plist::archivedDateFromReferenceSeconds(700000000.5);
  // Four values give three entries. The plain text is skipped, while a dictionary is kept even
  // when its fields have the wrong type, and each such field falls back to its default.
  DtxValues values = {
      DtxValue(plist::ArchiveDict{{"pid", DtxValue(int64_t{-1})}, {"name", DtxValue("neg")}}),
      DtxValue("not a process"),
      DtxValue(plist::ArchiveDict{{"pid", DtxValue(812.0)},
                                  {std::string(p::kProcStartDate), DtxValue(when)},
                                  {std::string(p::kProcIsApplication), DtxValue(true)}}),
      DtxValue(plist::ArchiveDict{{"pid", DtxValue("12")},
                                  {"name", DtxValue(int64_t{5})},
                                  {std::string(p::kProcStartDate), DtxValue("yesterday")},
                                  {std::string(p::kProcIsApplication), DtxValue("yes")}}),
  };
  auto list = processInfoList(values);
  ASSERT_EQ(list.size(), 3u);
  // The pid is unsigned, so -1 becomes 0 instead of wrapping to a huge number.
  EXPECT_EQ(list[0].Pid, 0u);
  EXPECT_EQ(list[0].Name, "neg");
  // A pid archived as the floating-point number 812.0 is accepted as 812.
  EXPECT_EQ(list[1].Pid, 812u);
  EXPECT_TRUE(list[1].IsApplication);
  EXPECT_EQ(list[1].StartDate.timestamp, when.timestamp);
  // A missing start date leaves the zero time, the same result as the text "yesterday" in the last
  // entry.
  EXPECT_EQ(list[0].StartDate.timestamp, plist::SysTime{});
  // Text is not parsed: the pid "12" gives 0, just as "yes" does not make the entry an
  // application.
  EXPECT_EQ(list[2].Pid, 0u);
  EXPECT_EQ(list[2].Name, "");
  EXPECT_FALSE(list[2].IsApplication);
  EXPECT_EQ(list[2].StartDate.timestamp, plist::SysTime{});
}

TEST_F(DeviceInfoTest, DictionaryReplies) {
  auto& c = openDi();
  auto hw = c.HardwareInformation();
  ASSERT_TRUE(hw) << hw.error().text();
  EXPECT_EQ(hw->at("numberOfCpus").asInt(), 6);
  auto net = c.NetworkInformation();
  ASSERT_TRUE(net) << net.error().text();
  EXPECT_EQ(*net->at("en0").asString(), "Wi-Fi");

  // A list where a dictionary is expected must fail.
  answer(p::kSelHardwareInformation, [](fakes::DtxPeerCall& call) {
    (void)call.reply(DtxValue(plist::ArchiveList{DtxValue("a"), DtxValue("b")}));
  });
  EXPECT_FALSE(c.HardwareInformation());
}

TEST(ReplyDictionaryTest, CountsAndTypes) {
  DtxMessage two;
  // Exactly one value is expected, so two are refused even though both are dictionaries; the error
  // gives the count.
  two.payload = {DtxValue(plist::ArchiveDict{}), DtxValue(plist::ArchiveDict{})};
  auto r = replyDictionary(two);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("2"), std::string::npos) << r.error().text();
  DtxMessage text;
  text.payload = {DtxValue("oops")};
  auto t = replyDictionary(text);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text().find("oops"), std::string::npos);
  DtxMessage one;
  one.payload = {DtxValue(plist::ArchiveDict{{"k", DtxValue("v")}})};
  ASSERT_TRUE(replyDictionary(one));
}

TEST_F(DeviceInfoTest, AttributesAndListings) {
  auto& c = openDi();
  auto sys = c.SysmonSystemAttributes();
  ASSERT_TRUE(sys) << sys.error().text();
  ASSERT_EQ(sys->size(), std::size(fakes::kSimSystemAttributes));
  EXPECT_EQ(*(*sys)[0].asString(), "vmFreeCount");
  auto proc = c.SysmonProcessAttributes();
  ASSERT_TRUE(proc);
  EXPECT_EQ(*(*proc)[2].asString(), "cpuUsage");

  // An empty reply is an error here, unlike in ProcessList, where it means an empty list.
  answer(p::kSelSysmonSystemAttributes, [](fakes::DtxPeerCall& call) { (void)call.replyEmpty(); });
  EXPECT_FALSE(c.SysmonSystemAttributes());

  auto root = c.DirectoryListingForPath("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->size(), 4u);
  // A path the simulated device does not know gives a successful, empty listing.
  auto missing = c.DirectoryListingForPath("/nowhere");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->empty());

  // Entries that are not text are left out without failing the call: "a", 5, "b" becomes "a", "b".
  answer(p::kSelDirectoryListing, [](fakes::DtxPeerCall& call) {
    (void)call.reply(DtxValue(plist::ArchiveList{DtxValue("a"), DtxValue(int64_t{5}), DtxValue("b")}));
  });
  auto mixed = c.DirectoryListingForPath("/var/mobile");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<std::string>{"a", "b"}));
  // The peer has also recorded the listings of "/" and "/nowhere", so the newest call is the one
  // to look at.
  auto sent = peer->calls(std::string(p::kSelDirectoryListing)).back();
  EXPECT_EQ(*unarchivedArg(sent, 0).asString(), "/var/mobile");
}

TEST(ValueConversionTest, ToUint64AndToFloat64) {
  struct Case {
    const char* name;
    DtxValue v;
    // Empty when the value must be refused as an unsigned integer.
    std::optional<uint64_t> u;
    std::optional<double> f;
  };
  // Fractions are cut off, so 3.9 gives 3, but any negative is refused, even -0.5, which would cut
  // to 0. Booleans and text are not numbers for either helper. The value 1.5 times 2^63 is above
  // the largest int64, so a conversion passing through a signed integer could not produce the
  // expected result.
  const std::vector<Case> cases = {
      {"absent", DtxValue(), std::nullopt, std::nullopt},
      {"int32", DtxValue(int32_t{42}), 42, 42.0},
      {"negative int64", DtxValue(int64_t{-3}), std::nullopt, -3.0},
      {"uint64 max", DtxValue(UINT64_MAX), UINT64_MAX, 18446744073709551615.0},
      {"uint8", DtxValue(uint8_t{7}), 7, 7.0},
      {"float 3.9", DtxValue(3.9f), 3, static_cast<double>(3.9f)},
      {"negative double", DtxValue(-0.5), std::nullopt, -0.5},
      {"double above 2^63", DtxValue(9223372036854775808.0 * 1.5), uint64_t{13835058055282163712u},
       13835058055282163712.0},
      {"bool", DtxValue(true), std::nullopt, std::nullopt},
      {"text", DtxValue("5"), std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(toUint64(tc.v), tc.u);
    EXPECT_EQ(toFloat64(tc.v), tc.f);
  }
}

TEST(ValueConversionTest, RequireHelpersNameKeyAndValue) {
  plist::ArchiveDict d{{"n", DtxValue(int64_t{5})}, {"t", DtxValue("five")}, {"d", DtxValue(plist::ArchiveDict{})}};
  EXPECT_EQ(requireUint64(d, "n").value_or(0), 5u);
  EXPECT_EQ(requireFloat64(d, "n").value_or(0), 5.0);
  ASSERT_TRUE(requireDict(d, "d"));
  struct Case {
    const char* name;
    Status st;
    std::vector<std::string> wants;
  };
  // Drops the value type of a result and keeps success or the error, so that results of different
  // helpers fit in one table.
  auto status = [](auto r) -> Status { return r ? ok() : Status(fail(r.error())); };
  // Each error must name the key that was asked for. A value of the wrong type is quoted as well,
  // and a missing number is reported as absent.
  const std::vector<Case> cases = {
      {"uint from text", status(requireUint64(d, "t")), {"t", "five"}},
      {"float missing", status(requireFloat64(d, "x")), {"x", "absent"}},
      {"dict missing", status(requireDict(d, "x")), {"x"}},
      {"dict from text", status(requireDict(d, "t")), {"t", "five"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(tc.st);
    for (const auto& w : tc.wants) EXPECT_NE(tc.st.error().text().find(w), std::string::npos) << tc.st.error().text();
  }
}

}  // namespace
}  // namespace tovrax::dtx
